// Fonts for the Win32 renderer: for each Font at one DPI, GDI's face of that name or a
// stand-in of the same kind, then the faces that carry the symbols it lacks (found by
// glyph, including those past U+FFFF from the font's own 'cmap' table).
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adhoc/toolkit/text_render.hpp"
#include "adhoc/toolkit/theme.hpp"

namespace quorvel::adhoc::win32 {

std::wstring to_utf16(std::u32string_view s);

// The font's own glyphs outside the Basic Multilingual Plane, from its 'cmap' table
// (format 12). GDI's GetGlyphIndicesW only takes UTF-16 units one at a time, and drawing
// a surrogate pair as text shows two boxes under Wine.
struct WideCmap {
  struct Group {
    std::uint32_t first, last, glyph;
  };
  std::vector<Group> groups;

  static WideCmap read(HDC dc);
  WORD glyph(char32_t cp) const {
    for (const auto& g : groups)
      if (cp >= g.first && cp <= g.last) return static_cast<WORD>(g.glyph + (cp - g.first));
    return 0;
  }
};

struct Face {
  HFONT font = nullptr;
  WideCmap wide;
  bool last_resort = false;  // draws coloured symbols as hatched outlines
};

// The fonts one Font draws with at one DPI: [0] the text face, then faces carrying the
// symbols it lacks.
class FontSet {
 public:
  FontSet(HDC dc, const Font& font, UINT dpi);
  ~FontSet() {
    for (auto& f : faces_) DeleteObject(f.font);
  }
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;

  HFONT primary() const { return faces_[0].font; }
  int line_height() const { return tm_.tmHeight; }
  int ascent() const { return tm_.tmAscent; }

  bool has(int i, char32_t cp) const {
    auto key = std::make_pair(i, cp);
    if (auto it = has_cache_.find(key); it != has_cache_.end()) return it->second;
    bool r;
    if (cp >= 0x10000) {
      r = faces_[i].wide.glyph(cp) != 0;
    } else {
      HGDIOBJ old = SelectObject(dc_, faces_[i].font);
      wchar_t ch = static_cast<wchar_t>(cp);
      WORD g = 0xFFFF;
      r = GetGlyphIndicesW(dc_, &ch, 1, &g, GGI_MARK_NONEXISTING_GLYPHS) == 1 && g != 0xFFFF;
      SelectObject(dc_, old);
    }
    has_cache_[key] = r;
    return r;
  }
  int face_count() const { return static_cast<int>(faces_.size()); }
  bool last_resort(int i) const { return faces_[i].last_resort; }
  int pick(char32_t cp) const { return text::pick_face(*this, cp); }
  std::u32string prepare(std::u32string s) const {
    return text::with_plain_symbols(*this, std::move(s));
  }

  // Symbol faces are drawn by glyph index, so characters past U+FFFF work too.
  std::vector<WORD> glyphs(int i, std::u32string_view s) const {
    std::vector<WORD> out;
    HGDIOBJ old = SelectObject(dc_, faces_[i].font);
    for (char32_t c : s) {
      WORD g = 0;
      if (c >= 0x10000) {
        g = faces_[i].wide.glyph(c);
      } else {
        wchar_t ch = static_cast<wchar_t>(c);
        GetGlyphIndicesW(dc_, &ch, 1, &g, 0);
      }
      out.push_back(g);
    }
    SelectObject(dc_, old);
    return out;
  }

  int run_width(HDC dc, int i, std::u32string_view s) const {
    HGDIOBJ old = SelectObject(dc, faces_[i].font);
    SIZE sz{};
    if (i == 0) {
      std::wstring w = to_utf16(s);
      GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &sz);
    } else {
      auto g = glyphs(i, s);
      GetTextExtentPointI(dc, g.data(), static_cast<int>(g.size()), &sz);
    }
    SelectObject(dc, old);
    return sz.cx;
  }
  int width(std::u32string_view s) const {
    int w = 0;
    for (const auto& run : text::split_runs(s, [this](char32_t c) { return pick(c); }))
      w += run_width(dc_, run.font, run.text);
    return w;
  }
  void draw_run(HDC dc, int i, std::u32string_view s, int x, int baseline) const {
    HGDIOBJ old = SelectObject(dc, faces_[i].font);
    if (i == 0) {
      std::wstring w = to_utf16(s);
      ExtTextOutW(dc, x, baseline, 0, nullptr, w.c_str(), static_cast<UINT>(w.size()), nullptr);
    } else {
      auto g = glyphs(i, s);
      ExtTextOutW(dc, x, baseline, ETO_GLYPH_INDEX, nullptr, reinterpret_cast<LPCWSTR>(g.data()),
                  static_cast<UINT>(g.size()), nullptr);
    }
    SelectObject(dc, old);
  }

 private:
  static HFONT make(const std::wstring& face, int px, bool bold);
  std::wstring actual_face(HFONT f) const;
  void add(HFONT f);

  HDC dc_;
  std::vector<Face> faces_;
  TEXTMETRICW tm_{};
  mutable std::map<std::pair<int, char32_t>, bool> has_cache_;
};

struct TextLayout {
  std::vector<std::u32string> lines;
  std::vector<int> widths;
  int w = 0, h = 0;  // device pixels
};

TextLayout lay_out_text(const FontSet& fs, const std::string& utf8, int wrap_device_px);

}  // namespace quorvel::adhoc::win32
