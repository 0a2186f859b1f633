// Fonts for the FLTK renderer: fontconfig finds each Font's face (or a stand-in of the
// same kind) and the faces that carry symbols it lacks; text is measured and drawn run by
// run with Xft, with GDI's line metrics so both renderers lay out alike.
#pragma once

#include <FL/Enumerations.H>

#include <string>
#include <vector>

#include "adhoc/toolkit/layout.hpp"
#include "adhoc/toolkit/theme.hpp"
#include "adhoc/toolkit/widgets.hpp"

typedef struct _FcCharSet FcCharSet;  // NOLINT(bugprone-reserved-identifier): fontconfig's tag

namespace quorvel::adhoc::fltk {

Fl_Color colour(Rgb c);
int pt_to_px(int pt);

// One face as fontconfig resolves it, with the characters it has and its vertical
// metrics in design units.
struct Face {
  Fl_Font id = FL_HELVETICA;
  FcCharSet* charset = nullptr;  // owned by the cache, lives for the process
  bool last_resort = false;      // draws coloured symbols as hatched outlines
  int units_per_em = 0;          // 0: metrics unknown, use Xft's
  int win_ascent = 0;
  int win_descent = 0;
};

// The fonts one Font draws with: its own face (or a stand-in of the same kind), then
// faces that carry symbols it lacks.
struct FontSet {
  int px = 12;
  std::vector<Face> faces;  // [0] = the text face

  bool has(int i, char32_t cp) const;
  int face_count() const { return static_cast<int>(faces.size()); }
  bool last_resort(int i) const { return faces[i].last_resort; }
  int pick(char32_t cp) const;
  std::u32string prepare(std::u32string s) const;
  int width(std::u32string_view s) const;
  int line_height() const;
  int ascent() const;
  int scaled(int units) const;
};

// Cached for the process.
const FontSet& font_set(const Font& font);

// Natural size of `utf8` in `font`, wrapped at wrap_px when it is > 0.
Size measure_text(const Font& font, const std::string& utf8, int wrap_px);

// Draws `utf8` as measure_text() laid it out: the block centred in `area`, lines centred
// or flush left within it.
void draw_text(const Font& font, const std::string& utf8, int wrap_px, Justify justify, Rgb fg,
               Rect area);

}  // namespace quorvel::adhoc::fltk
