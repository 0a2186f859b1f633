// The viewer's key names and pointer positions mapped to what the injector is asked for.
#include <limits>
#include <set>
#include <string_view>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "adhoc_session/desktop/input_keys.hpp"
#include "adhoc_session/session/key_map.hpp"
#include "adhoc_session/session/pointer_map.hpp"
#include "core/text/utf16.hpp"

namespace {

using quorvel::session::_map_key;
using quorvel::session::map_pointer;
using quorvel::session::MonitorRect;
namespace qs = quorvel::session;

TEST(MapKey, EveryNamedKeyAndTheFallbacks) {
  const struct {
    const char* viewer;
    const char* synth;
  } cases[] = {
      {"Enter", "enter"},
      {"Backspace", "backspace"},
      {"Delete", "delete"},
      {"Tab", "tab"},
      {"Escape", "esc"},
      {"ArrowUp", "up"},
      {"ArrowDown", "down"},
      {"ArrowLeft", "left"},
      {"ArrowRight", "right"},
      {"Home", "home"},
      {"End", "end"},
      {"PageUp", "pageup"},
      {"PageDown", "pagedown"},
      {"Insert", "insert"},
      {"Control", "ctrl"},
      {"Alt", "alt"},
      {"Shift", "shift"},
      {"Meta", "win"},
      {"CapsLock", "capslock"},
      {" ", "space"},
      {"F1", "f1"},
      {"F2", "f2"},
      {"F3", "f3"},
      {"F4", "f4"},
      {"F5", "f5"},
      {"F6", "f6"},
      {"F7", "f7"},
      {"F8", "f8"},
      {"F9", "f9"},
      {"F10", "f10"},
      {"F11", "f11"},
      {"F12", "f12"},
      // Single characters are lower-cased; the shift state travels separately.
      {"A", "a"},
      {"z", "z"},
      {"!", "!"},
      {"1", "1"},
      {"@", "@"},
      {"\xc3\x84", "\xc3\xa4"},          // Ä -> ä
      {"\xc3\xa9", "\xc3\xa9"},          // é stays
      {"\xd0\x96", "\xd0\xb6"},          // Ж -> ж
      {"\xce\xa3", "\xcf\x83"},          // Σ -> σ
      {"\xc5\x81", "\xc5\x82"},          // Ł -> ł
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // € stays
      // Anything else passes unchanged, matching is exact and case-sensitive.
      {"F13", "F13"},
      {"NumLock", "NumLock"},
      {"enter", "enter"},
      {"ENTER", "ENTER"},
      {"escape", "escape"},
      {"f1", "f1"},
      {"Dead", "Dead"},
      {"  ", "  "},
      {"", ""},
      {"AB", "AB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_map_key(c.viewer), c.synth) << "key \"" << c.viewer << "\"";
}

// Every name the viewer's key table emits for a named key, and every browser name it passes
// on unchanged, is a key of the vocabulary (which each injector's walk of all named keys
// then presses).
TEST(InputVocabulary, EveryNameTheKeyTableCanEmitIsAKey) {
  const char* const table[] = {"Enter",     "Backspace", "Delete",     "Tab",  "Escape", "ArrowUp",
                               "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End",    "PageUp",
                               "PageDown",  "Insert",    "Control",    "Alt",  "Shift",  "Meta",
                               "CapsLock",  " ",         "F1",         "F2",   "F3",     "F4",
                               "F5",        "F6",        "F7",         "F8",   "F9",     "F10",
                               "F11",       "F12"};
  for (const char* viewer : table) {
    const auto key = qs::parse_key(_map_key(viewer));
    ASSERT_TRUE(key && key->is_named()) << viewer;
    EXPECT_EQ(qs::key_name(*key), _map_key(viewer)) << viewer;
    EXPECT_EQ(qs::viewer_key(viewer), *key) << viewer;
  }
  for (const auto& alias : qs::key_aliases()) {
    const std::string name(alias.name);
    EXPECT_EQ(qs::viewer_key(name), qs::Key::named(alias.key)) << name;
  }
}

TEST(InputVocabulary, ViewerKeysByBrowserName) {
  using NK = qs::NamedKey;
  const struct {
    const char* viewer;
    qs::Key key;
  } cases[] = {
      {"NumLock", qs::Key::named(NK::numlock)},
      {"ScrollLock", qs::Key::named(NK::scrolllock)},
      {"Pause", qs::Key::named(NK::pause)},
      {"PrintScreen", qs::Key::named(NK::printscreen)},
      {"ContextMenu", qs::Key::named(NK::menu)},
      {"Insert", qs::Key::named(NK::insert)},
      {"F13", qs::Key::named(NK::f13)},
      {"F24", qs::Key::named(NK::f24)},
      {"AltGraph", qs::Key::named(NK::altgr)},
      {"OS", qs::Key::named(NK::win)},
      {"Meta", qs::Key::named(NK::win)},
      {"Clear", qs::Key::named(NK::clear)},
      {"AudioVolumeUp", qs::Key::named(NK::volumeup)},
      {"BrowserBack", qs::Key::named(NK::browserback)},
      {"KanaMode", qs::Key::named(NK::kana)},
      {"Escape", qs::Key::named(NK::esc)},
      // The synthesiser's own names still work, as they did.
      {"numlock", qs::Key::named(NK::numlock)},
      {"f13", qs::Key::named(NK::f13)},
      {"esc", qs::Key::named(NK::esc)},
      {"delete", qs::Key::named(NK::del)},
      // Single characters, lower-cased by the key table.
      {"A", qs::Key::character(U'a')},
      {"!", qs::Key::character(U'!')},
      {"\xd0\x96", qs::Key::character(U'\u0436')},
      {"\xf0\x9f\x98\x80", qs::Key::character(U'\U0001F600')},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::viewer_key(c.viewer), c.key) << c.viewer;

  // Not keys: names no browser gives a physical key, wrong case, several characters,
  // control characters, keys that would switch the customer's machine off.
  for (const char* name :
       {"Dead",     "Unidentified", "Process", "Fn",    "FnLock", "ENTER", "NUMLOCK",
        "F25",      "F0",           "ab",      "",      "  ",     "\x01",  "\x7f",
        "\xc2\x85", "\xff",         "Power",   "Sleep", "WakeUp", "Eject"}) {
    EXPECT_THROW(qs::viewer_key(name), std::invalid_argument) << name;
  }
}

TEST(InputVocabulary, EachNamedKeyHasOneNameThatParsesBack) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < qs::kNamedKeyCount; ++i) {
    const auto key = static_cast<qs::NamedKey>(i);
    EXPECT_TRUE(names.insert(qs::key_name(key)).second) << qs::key_name(key);
    EXPECT_EQ(qs::parse_key(qs::key_name(key)), qs::Key::named(key)) << qs::key_name(key);
  }
  // No alias is also a single character or another key's name.
  std::set<std::string_view> aliases;
  for (const auto& a : qs::key_aliases()) EXPECT_TRUE(aliases.insert(a.name).second) << a.name;
  // Named keys and characters never compare equal, even for the same code.
  EXPECT_NE(qs::Key::named(qs::NamedKey::enter), qs::Key::character(0));
  EXPECT_EQ(qs::key_name(qs::Key::character(U'\u00e9')), "\xc3\xa9");
}

TEST(InputVocabulary, ButtonsAndShortcutRules) {
  EXPECT_EQ(qs::viewer_button("left"), qs::MouseButton::left);
  EXPECT_EQ(qs::viewer_button("middle"), qs::MouseButton::middle);
  EXPECT_EQ(qs::viewer_button("right"), qs::MouseButton::right);
  for (const char* b : {"Left", "x1", "", "back", "left "})
    EXPECT_THROW(qs::viewer_button(b), std::invalid_argument) << b;

  for (char32_t c : {U'a', U'z', U'A', U'Z', U'0', U'9'}) EXPECT_TRUE(qs::is_shortcut_character(c));
  for (char32_t c : {U'!', U' ', U'\u0441', U'\u00e9', U'[', U'`'})
    EXPECT_FALSE(qs::is_shortcut_character(c));
  using NK = qs::NamedKey;
  for (auto k : {NK::ctrl, NK::rctrl, NK::alt, NK::ralt, NK::win, NK::rwin})
    EXPECT_TRUE(qs::is_shortcut_modifier(k));
  for (auto k : {NK::shift, NK::rshift, NK::altgr, NK::capslock, NK::enter})
    EXPECT_FALSE(qs::is_shortcut_modifier(k));

  for (char32_t c : {U'a', U'\n', U'\r', U'\t', U'\b', U' ', U'\u00a0', U'\U0010FFFF'})
    EXPECT_TRUE(qs::is_typeable(c)) << unsigned(c);
  for (char32_t c :
       {U'\0', U'\x01', U'\x1b', U'\x7f', U'\x85', U'\x9f', char32_t{0xD800}, char32_t{0x110000}})
    EXPECT_FALSE(qs::is_typeable(c)) << unsigned(c);
}

TEST(Utf16Units, SurrogatePairsAboveTheBasicPlane) {
  const struct {
    char32_t cp;
    std::u16string units;
  } cases[] = {
      {U'a', u"a"},
      {0xFFFF, std::u16string(1, char16_t{0xFFFF})},
      {0x10000, u"\xD800\xDC00"},
      {0x1F4DE, u"\xD83D\xDCDE"},
      {0x10FFFF, u"\xDBFF\xDFFF"},
      {0xD800, u"\xFFFD"},    // a lone surrogate is no character
      {0x110000, u"\xFFFD"},  // past the last code point
  };
  for (const auto& c : cases) {
    const auto u = quorvel::utf16::units(c.cp);
    EXPECT_EQ(std::u16string(u.begin(), u.end()), c.units) << unsigned(c.cp);
  }
  EXPECT_EQ(quorvel::utf16::encode(U"a\U0001F4DEb"),
            u"a\xD83D\xDCDE"
            u"b");
}

TEST(ShownInLog, ViewerTextIsEscapedAndShortened) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"NumLockx", "NumLockx"},
      {"a\nb", "a\\u000Ab"},
      {"q\"\\", "q\\\"\\\\"},
      {"\xff\xfe", "\\xFF\\xFE"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {std::string(41, 'x'), std::string(40, 'x') + "..."},
      {std::string(40, 'x'), std::string(40, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::shown_in_log(c.text), c.shown) << c.text;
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
      {"negative sum truncates towards zero",
       {-1920, -1080, 1920, 1080},
       0.0001,
       0.0001,
       -1919,
       -1079},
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

TEST(MapPointer, PositionsOutsideTheIntRangeFail) {
  const MonitorRect m{0, 0, 1920, 1080};
  EXPECT_THROW(map_pointer(m, 1e12, 0.5), std::out_of_range);
  EXPECT_THROW(map_pointer(m, 0.5, -1e12), std::out_of_range);
  EXPECT_THROW(map_pointer(m, std::numeric_limits<double>::infinity(), 0.5), std::out_of_range);
}

}  // namespace
