// Font discovery, fallback and text drawing for the FLTK renderer (see font_fltk.hpp).
#include "adhoc/toolkit/fltk/font_fltk.hpp"

#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "adhoc/toolkit/text_render.hpp"

namespace quorvel::adhoc::fltk {

Fl_Color colour(Rgb c) { return fl_rgb_color(c.r, c.g, c.b); }

int pt_to_px(int pt) { return static_cast<int>(std::lround(pt * 96.0 / 72.0)); }

bool FontSet::has(int i, char32_t cp) const {
  return faces[i].charset && FcCharSetHasChar(faces[i].charset, static_cast<FcChar32>(cp));
}
int FontSet::pick(char32_t cp) const { return text::pick_face(*this, cp); }
std::u32string FontSet::prepare(std::u32string s) const {
  return text::with_plain_symbols(*this, std::move(s));
}
int FontSet::width(std::u32string_view s) const {
  int w = 0;
  for (const auto& run : text::split_runs(s, [this](char32_t c) { return pick(c); })) {
    fl_font(faces[run.font].id, px);
    std::string u = text::encode_utf8(run.text);
    w += static_cast<int>(std::ceil(fl_width(u.c_str(), static_cast<int>(u.size()))));
  }
  return w;
}
int FontSet::line_height() const {
  const Face& f = faces[0];
  if (f.units_per_em > 0) return scaled(f.win_ascent) + scaled(f.win_descent);
  fl_font(f.id, px);
  return fl_height();
}
int FontSet::ascent() const {
  const Face& f = faces[0];
  if (f.units_per_em > 0) return scaled(f.win_ascent);
  fl_font(f.id, px);
  return fl_height() - fl_descent();
}
int FontSet::scaled(int units) const {
  return static_cast<int>((static_cast<long long>(units) * px * 2 + faces[0].units_per_em) /
                          (2LL * faces[0].units_per_em));
}

namespace {

// Line metrics as GDI computes them (the Windows ascent and descent of the OS/2 table,
// each scaled and rounded), so both renderers give text the same height and the two
// windows lay out alike. Xft's own figures round both up and come out 1-2 px taller.
void read_metrics(FcPattern* match, Face& f) {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    return FT_Init_FreeType(&l) == 0 ? l : nullptr;
  }();
  FcChar8* file = nullptr;
  int index = 0;
  if (!lib || FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch || !file) return;
  FcPatternGetInteger(match, FC_INDEX, 0, &index);
  FT_Face face = nullptr;
  if (FT_New_Face(lib, reinterpret_cast<const char*>(file), index, &face) != 0) return;
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  if (face->units_per_EM > 0 && os2 && os2->usWinAscent + os2->usWinDescent > 0) {
    f.units_per_em = face->units_per_EM;
    f.win_ascent = os2->usWinAscent;
    f.win_descent = os2->usWinDescent;
  } else if (face->units_per_EM > 0 && face->ascender - face->descender > 0) {
    f.units_per_em = face->units_per_EM;
    f.win_ascent = face->ascender;
    f.win_descent = -face->descender;
  }
  FT_Done_Face(face);
}

bool same_family(FcPattern* match, const std::string& family) {
  FcChar8* got = nullptr;
  if (FcPatternGetString(match, FC_FAMILY, 0, &got) != FcResultMatch || !got) return false;
  return strcasecmp(reinterpret_cast<const char*>(got), family.c_str()) == 0;
}

// Looks `family` up in fontconfig; empty when it is not installed (fontconfig substitutes
// a different family for an unknown name, so the match's family is compared).
std::optional<Face> open_face(const std::string& family, bool bold, bool exact) {
  static std::map<std::pair<std::string, bool>, std::optional<Face>> cache;
  static std::deque<std::string> names;  // Fl::set_font keeps the pointer
  static int next_id = FL_FREE_FONT;
  auto key = std::make_pair(family, bold);
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  std::optional<Face> face;
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_MEDIUM);
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pat, &res);
  if (match && (!exact || same_family(match, family))) {
    FcCharSet* cs = nullptr;
    Face f;
    if (FcPatternGetCharSet(match, FC_CHARSET, 0, &cs) == FcResultMatch && cs)
      f.charset = FcCharSetCopy(cs);
    read_metrics(match, f);
    // FLTK's Xft names carry the style in their first character.
    names.push_back(std::string(bold ? "B" : " ") + family);
    f.id = static_cast<Fl_Font>(next_id++);
    Fl::set_font(f.id, names.back().c_str());
    face = f;
  }
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pat);
  cache[key] = face;
  return face;
}

}  // namespace

const FontSet& font_set(const Font& font) {
  static std::map<std::tuple<std::string, int, bool>, FontSet> cache;
  auto key = std::make_tuple(font.family, font.size_pt, font.bold);
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  std::vector<std::string> candidates{font.family};
  bool mono = strcasecmp(font.family.c_str(), FONT_MONO) == 0 ||
              font.family.find("Mono") != std::string::npos;
  if (mono) {
    candidates.insert(candidates.end(), {"DejaVu Sans Mono", "Liberation Mono"});
  } else {
    candidates.insert(candidates.end(), {"DejaVu Sans", "Liberation Sans"});
  }
  FontSet set;
  set.px = pt_to_px(font.size_pt);
  for (const auto& c : candidates) {
    if (auto f = open_face(c, font.bold, true)) {
      set.faces.push_back(*f);
      break;
    }
  }
  if (set.faces.empty())
    set.faces.push_back(*open_face(mono ? "monospace" : "sans-serif", font.bold, false));
  // Colour emoji first: Xft draws them, and they look like what Windows shows.
  for (const char* sym : {"Noto Color Emoji", "DejaVu Sans", "Symbola"}) {
    if (auto f = open_face(sym, false, true)) {
      f->last_resort = std::string(sym) == "Symbola";
      set.faces.push_back(*f);
    }
  }
  return cache.emplace(key, std::move(set)).first->second;
}

namespace {

struct TextLayout {
  std::vector<std::u32string> lines;
  std::vector<int> widths;
  Size size;
};

TextLayout lay_out_text(const FontSet& fs, const std::string& utf8, int wrap_px) {
  TextLayout t;
  std::u32string s = fs.prepare(text::decode_utf8(utf8));
  auto width = [&fs](std::u32string_view v) { return fs.width(v); };
  t.lines = text::wrap_lines(s, wrap_px, width);
  for (const auto& l : t.lines) {
    t.widths.push_back(fs.width(l));
    t.size.w = std::max(t.size.w, t.widths.back());
  }
  t.size.h = static_cast<int>(t.lines.size()) * fs.line_height();
  return t;
}

}  // namespace

Size measure_text(const Font& font, const std::string& utf8, int wrap_px) {
  return lay_out_text(font_set(font), utf8, wrap_px).size;
}

void draw_text(const Font& font, const std::string& utf8, int wrap_px, Justify justify, Rgb fg,
               Rect area) {
  const FontSet& fs = font_set(font);
  TextLayout t = lay_out_text(fs, utf8, wrap_px);
  int lh = fs.line_height();
  int asc = fs.ascent();
  int bx = area.x + (area.w - t.size.w) / 2;
  int y = area.y + (area.h - t.size.h) / 2;
  fl_push_clip(area.x, area.y, area.w, area.h);
  fl_color(colour(fg));
  for (std::size_t i = 0; i < t.lines.size(); ++i, y += lh) {
    int x = justify == Justify::Center ? bx + (t.size.w - t.widths[i]) / 2 : bx;
    for (const auto& run : text::split_runs(t.lines[i], [&fs](char32_t c) { return fs.pick(c); })) {
      fl_font(fs.faces[run.font].id, fs.px);
      std::string u = text::encode_utf8(run.text);
      fl_draw(u.c_str(), static_cast<int>(u.size()), x, y + asc);
      x += fs.width(run.text);
    }
  }
  fl_pop_clip();
}

}  // namespace quorvel::adhoc::fltk
