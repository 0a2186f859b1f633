// Font discovery and fallback for the Win32 renderer (see font_win32.hpp).
#include "adhoc/toolkit/win32/font_win32.hpp"

#include <algorithm>

#include "core/text/utf16.hpp"
#include "core/text/utf16_win32.hpp"

namespace quorvel::adhoc::win32 {

using utf16::widen;

std::wstring to_utf16(std::u32string_view s) { return utf16::encode<std::wstring>(s); }

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

// Reads from whichever font is selected in dc, so add() selects it first. On failure groups stays
// empty and glyph() answers 0, meaning no such character.
WideCmap WideCmap::read(HDC dc) {
  WideCmap m;
  const DWORD tag = 'c' | ('m' << 8) | ('a' << 16) | (static_cast<DWORD>('p') << 24);
  DWORD n = GetFontData(dc, tag, 0, nullptr, 0);
  if (n == GDI_ERROR || n < 4) return m;
  std::vector<std::uint8_t> b(n);
  if (GetFontData(dc, tag, 0, b.data(), n) != n) return m;
  std::uint16_t tables = be16(&b[2]);
  // Table records are 8 bytes each, after a 4-byte header.
  for (std::uint16_t i = 0; i < tables && 4 + 8u * i + 8 <= n; ++i) {
    const std::uint8_t* rec = &b[4 + 8u * i];
    std::uint32_t off = be32(rec + 4);
    if (off + 16 > n || be16(&b[off]) != 12) continue;
    std::uint32_t count = be32(&b[off + 12]);
    if (off + 16 + 12ull * count > n) continue;
    for (std::uint32_t g = 0; g < count; ++g) {
      const std::uint8_t* q = &b[off + 16 + 12 * g];
      // A group maps a run of code points to consecutive glyphs: with first 0x1F600 and glyph 500,
      // 0x1F602 is glyph 502.
      m.groups.push_back(Group{be32(q), be32(q + 4), be32(q + 8)});
    }
    break;
  }
  return m;
}

FontSet::FontSet(HDC dc, const Font& font, UINT dpi) : dc_(dc) {
  // Negative asks GDI for character height instead of cell height: 9 pt at 96 DPI gives -12, at
  // 144 DPI -18.
  int px = -MulDiv(font.size_pt, static_cast<int>(dpi), 72);
  bool mono = _wcsicmp(widen(font.family).c_str(), L"Consolas") == 0 ||
              font.family.find("Mono") != std::string::npos;
  std::vector<std::wstring> names{widen(font.family)};
  if (mono) {
    names.insert(names.end(), {L"DejaVu Sans Mono", L"Courier New"});
  } else {
    names.insert(names.end(), {L"Tahoma", L"DejaVu Sans", L"Arial"});
  }
  for (const auto& n : names) {
    HFONT f = make(n, px, font.bold);
    // GDI substitutes another face for a missing name, so the name it really chose is compared.
    // The last candidate is taken regardless, so faces_[0] exists for primary() and the metrics
    // below.
    if (actual_face(f) == n || &n == &names.back()) {
      add(f);
      break;
    }
    DeleteObject(f);
  }
  // Order matters: pick_face() takes the first face that has the glyph. Those not installed are
  // left out.
  for (const wchar_t* n : {L"Segoe UI Emoji", L"Segoe UI Symbol", L"Symbola"}) {
    HFONT f = make(n, px, false);
    if (_wcsicmp(actual_face(f).c_str(), n) == 0) {
      add(f);
      faces_.back().last_resort = _wcsicmp(n, L"Symbola") == 0;
    } else {
      DeleteObject(f);
    }
  }
  // Line height and ascent come from the text face alone, even for lines that include symbol
  // faces.
  HGDIOBJ old = SelectObject(dc_, faces_[0].font);
  GetTextMetricsW(dc_, &tm_);
  SelectObject(dc_, old);
}

HFONT FontSet::make(const std::wstring& face, int px, bool bold) {
  LOGFONTW lf{};
  lf.lfHeight = px;
  lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfOutPrecision = OUT_TT_PRECIS;
  lf.lfQuality = CLEARTYPE_QUALITY;
  lstrcpynW(lf.lfFaceName, face.c_str(), LF_FACESIZE);
  return CreateFontIndirectW(&lf);
}
// The previous font is selected back before returning, because the caller may delete f and GDI
// objects must not be deleted while selected.
std::wstring FontSet::actual_face(HFONT f) const {
  HGDIOBJ old = SelectObject(dc_, f);
  wchar_t name[LF_FACESIZE] = {};
  GetTextFaceW(dc_, LF_FACESIZE, name);
  SelectObject(dc_, old);
  return name;
}
// Takes ownership of f; the destructor deletes it.
void FontSet::add(HFONT f) {
  Face face;
  face.font = f;
  HGDIOBJ old = SelectObject(dc_, f);
  face.wide = WideCmap::read(dc_);
  SelectObject(dc_, old);
  faces_.push_back(std::move(face));
}

TextLayout lay_out_text(const FontSet& fs, const std::string& utf8, int wrap_device_px) {
  TextLayout t;
  // Symbols are replaced before wrapping, so the widths measured are those of the characters
  // drawn. Empty text still yields one empty line, giving w 0 and h of one line height.
  std::u32string s = fs.prepare(text::decode_utf8(utf8));
  t.lines =
      text::wrap_lines(s, wrap_device_px, [&fs](std::u32string_view v) { return fs.width(v); });
  for (const auto& l : t.lines) {
    t.widths.push_back(fs.width(l));
    t.w = std::max(t.w, t.widths.back());
  }
  t.h = static_cast<int>(t.lines.size()) * fs.line_height();
  return t;
}

}  // namespace quorvel::adhoc::win32
