// Screen capture and synthetic input for the window screenshot checks: X11 (XGetImage,
// XTest) on Linux, GDI and SendInput on Windows. Coordinates are device pixels of the
// primary screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adhoc/toolkit/theme.hpp"

namespace quorvel::testing {

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom

  adhoc::Rgb at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return adhoc::Rgb{1, 2, 3};
    const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return adhoc::Rgb{p[0], p[1], p[2]};
  }
  Pixels crop(int x, int y, int w, int h) const;
};

// False when there is plainly no screen to draw on: no X display, or Wine started
// without one (Wine then "draws" to nothing, and every check would fail for that).
bool display_available();

// The whole primary screen; empty on failure.
Pixels grab_screen();
bool save_png(const Pixels& pixels, const std::string& path);

void synth_move(int x, int y);
void synth_click(int x, int y);
// Printable ASCII, one key press each.
void synth_type(const std::string& ascii);
enum class Key { Return, BackSpace, End, Escape, Paste /* Ctrl+V */, Tab, ShiftTab, Space };
void synth_key(Key key);

}  // namespace quorvel::testing
