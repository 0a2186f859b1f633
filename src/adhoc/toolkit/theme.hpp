// Colours and fonts shared by every screen of the support window.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quorvel::adhoc {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend constexpr bool operator==(const Rgb&, const Rgb&) = default;
};

// "#rrggbb", lower case.
inline std::string to_hex(Rgb c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

inline constexpr Rgb BRAND_BLUE{0x0d, 0x6e, 0xfd};
inline constexpr Rgb BG_DARK{0x1a, 0x1a, 0x2e};
inline constexpr Rgb BG_MID{0x0f, 0x34, 0x60};
inline constexpr Rgb FG_LIGHT{0xad, 0xb5, 0xbd};
inline constexpr Rgb FG_WHITE{0xff, 0xff, 0xff};
inline constexpr Rgb DANGER_RED{0xdc, 0x35, 0x45};
inline constexpr Rgb WAIT_AMBER{0xff, 0xc1, 0x07};
inline constexpr Rgb MUTED_GREY{0x49, 0x50, 0x57};
inline constexpr Rgb BTN_SECONDARY{0x2d, 0x2d, 0x44};
// Plain "white": the default text colour of buttons.
inline constexpr Rgb WHITE{0xff, 0xff, 0xff};

inline constexpr const char* FONT_UI = "Segoe UI";
inline constexpr const char* FONT_MONO = "Consolas";

// Size in points. Layout units are pixels at 96 DPI, so one point is 4/3 px there;
// a toolkit that scales for the monitor's DPI scales both alike.
struct Font {
  std::string family = FONT_UI;
  int size_pt = 9;
  bool bold = false;
  friend bool operator==(const Font&, const Font&) = default;
};

inline Font ui_font(int size_pt, bool bold = false) { return Font{FONT_UI, size_pt, bold}; }
inline Font mono_font(int size_pt, bool bold = false) { return Font{FONT_MONO, size_pt, bold}; }

}  // namespace quorvel::adhoc
