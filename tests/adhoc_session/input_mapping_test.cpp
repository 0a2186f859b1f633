#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "adhoc_session/key_map.hpp"
#include "adhoc_session/pointer_map.hpp"

namespace {

using quorvel::session::_map_key;
using quorvel::session::map_pointer;
using quorvel::session::MonitorRect;

TEST(MapKey, EveryNamedKeyAndTheFallbacks) {
  const struct {
    const char* viewer;
    const char* synth;
  } cases[] = {
      {"Enter", "enter"}, {"Backspace", "backspace"}, {"Delete", "delete"}, {"Tab", "tab"},
      {"Escape", "esc"}, {"ArrowUp", "up"}, {"ArrowDown", "down"}, {"ArrowLeft", "left"},
      {"ArrowRight", "right"}, {"Home", "home"}, {"End", "end"}, {"PageUp", "pageup"},
      {"PageDown", "pagedown"}, {"Insert", "insert"}, {"Control", "ctrl"}, {"Alt", "alt"},
      {"Shift", "shift"}, {"Meta", "win"}, {"CapsLock", "capslock"}, {" ", "space"},
      {"F1", "f1"}, {"F2", "f2"}, {"F3", "f3"}, {"F4", "f4"}, {"F5", "f5"}, {"F6", "f6"},
      {"F7", "f7"}, {"F8", "f8"}, {"F9", "f9"}, {"F10", "f10"}, {"F11", "f11"}, {"F12", "f12"},
      // Single characters are lower-cased; the shift state travels separately.
      {"A", "a"}, {"z", "z"}, {"!", "!"}, {"1", "1"}, {"@", "@"},
      {"\xc3\x84", "\xc3\xa4"},          // Ä -> ä
      {"\xc3\xa9", "\xc3\xa9"},          // é stays
      {"\xd0\x96", "\xd0\xb6"},          // Ж -> ж
      {"\xce\xa3", "\xcf\x83"},          // Σ -> σ
      {"\xc5\x81", "\xc5\x82"},          // Ł -> ł
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // € stays
      // Anything else passes unchanged, matching is exact and case-sensitive.
      {"F13", "F13"}, {"NumLock", "NumLock"}, {"enter", "enter"}, {"ENTER", "ENTER"},
      {"escape", "escape"}, {"f1", "f1"}, {"Dead", "Dead"}, {"  ", "  "}, {"", ""},
      {"AB", "AB"},
  };
  for (const auto& c : cases) EXPECT_EQ(_map_key(c.viewer), c.synth) << "key \"" << c.viewer << "\"";
}

TEST(MapPointer, FractionsOfTheMonitorToDesktopPixels) {
  const struct {
    const char* what;
    MonitorRect monitor;
    double x, y;
    int px, py;
  } cases[] = {
      {"centre of a monitor left of the origin", {-1920, 0, 1920, 1080}, 0.5, 0.5, -960, 540},
      {"x 1.0 is one pixel beyond the last column", {0, 0, 1920, 1080}, 1.0, 1.0, 1920, 1080},
      {"origin", {0, 0, 1920, 1080}, 0.0, 0.0, 0, 0},
      {"fractions truncate", {0, 0, 1920, 1080}, 0.99999, 0.3333, 1919, 359},
      {"negative fraction truncates towards zero", {0, 0, 1920, 1080}, -0.0005, -0.0009, 0, 0},
      {"negative sum truncates towards zero", {-1920, -1080, 1920, 1080}, 0.0001, 0.0001, -1919, -1079},
      {"beyond the edge, not clamped", {0, 0, 1920, 1080}, 1.5, -0.5, 2880, -540},
      {"offset monitor", {1920, 200, 2560, 1440}, 0.25, 0.75, 2560, 1280},
      {"bounding box of two monitors", {-1920, 0, 4480, 1440}, 0.5, 0.5, 320, 720},
  };
  for (const auto& c : cases) {
    const auto [px, py] = map_pointer(c.monitor, c.x, c.y);
    EXPECT_EQ(px, c.px) << c.what;
    EXPECT_EQ(py, c.py) << c.what;
  }
}

// Converting a double that does not fit into an int is undefined in C++, so the range has to be
// checked before the cast. Each axis is checked by itself: 1e12 * 1920 fails on x with a valid y,
// and the second case fails on y alone.
TEST(MapPointer, PositionsOutsideTheIntRangeFail) {
  const MonitorRect m{0, 0, 1920, 1080};
  EXPECT_THROW(map_pointer(m, 1e12, 0.5), std::out_of_range);
  EXPECT_THROW(map_pointer(m, 0.5, -1e12), std::out_of_range);
  EXPECT_THROW(map_pointer(m, std::numeric_limits<double>::infinity(), 0.5), std::out_of_range);
}

}  // namespace
