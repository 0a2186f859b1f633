// The technician's input vocabulary: mouse buttons, named keys and single characters.
// The session parses the viewer's names into these values once; the injectors only ever
// see values, so a name either injector would not know is refused before anything is
// pressed, and both injectors accept exactly the same keys.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::session {

enum class MouseButton : std::uint8_t { left, middle, right };

// "left", "middle", "right"; anything else is no button.
std::optional<MouseButton> parse_button(std::string_view name);
std::string_view button_name(MouseButton button);

// Keys that are not characters. The name after each is the synthesiser's own name for it,
// the one key_name() gives back and the recording fake writes.
#define QUORVEL_NAMED_KEYS(X)             \
  X(enter, "enter")                       \
  X(backspace, "backspace")               \
  X(del, "delete")                        \
  X(tab, "tab")                           \
  X(esc, "esc")                           \
  X(up, "up")                             \
  X(down, "down")                         \
  X(left, "left")                         \
  X(right, "right")                       \
  X(home, "home")                         \
  X(end, "end")                           \
  X(pageup, "pageup")                     \
  X(pagedown, "pagedown")                 \
  X(insert, "insert")                     \
  X(ctrl, "ctrl")                         \
  X(alt, "alt")                           \
  X(shift, "shift")                       \
  X(win, "win")                           \
  X(capslock, "capslock")                 \
  X(space, "space")                       \
  X(f1, "f1")                             \
  X(f2, "f2")                             \
  X(f3, "f3")                             \
  X(f4, "f4")                             \
  X(f5, "f5")                             \
  X(f6, "f6")                             \
  X(f7, "f7")                             \
  X(f8, "f8")                             \
  X(f9, "f9")                             \
  X(f10, "f10")                           \
  X(f11, "f11")                           \
  X(f12, "f12")                           \
  X(f13, "f13")                           \
  X(f14, "f14")                           \
  X(f15, "f15")                           \
  X(f16, "f16")                           \
  X(f17, "f17")                           \
  X(f18, "f18")                           \
  X(f19, "f19")                           \
  X(f20, "f20")                           \
  X(f21, "f21")                           \
  X(f22, "f22")                           \
  X(f23, "f23")                           \
  X(f24, "f24")                           \
  X(numlock, "numlock")                   \
  X(scrolllock, "scrolllock")             \
  X(pause, "pause")                       \
  X(printscreen, "printscreen")           \
  X(menu, "menu")                         \
  X(rctrl, "rctrl")                       \
  X(ralt, "ralt")                         \
  X(rshift, "rshift")                     \
  X(rwin, "rwin")                         \
  X(altgr, "altgr")                       \
  X(clear, "clear")                       \
  X(help, "help")                         \
  X(cancel, "cancel")                     \
  X(volumemute, "volumemute")             \
  X(volumedown, "volumedown")             \
  X(volumeup, "volumeup")                 \
  X(nexttrack, "nexttrack")               \
  X(prevtrack, "prevtrack")               \
  X(mediastop, "mediastop")               \
  X(playpause, "playpause")               \
  X(browserback, "browserback")           \
  X(browserforward, "browserforward")     \
  X(browserrefresh, "browserrefresh")     \
  X(browserstop, "browserstop")           \
  X(browsersearch, "browsersearch")       \
  X(browserfavorites, "browserfavorites") \
  X(browserhome, "browserhome")           \
  X(launchmail, "launchmail")             \
  X(launchmedia, "launchmedia")           \
  X(launchapp1, "launchapp1")             \
  X(launchapp2, "launchapp2")             \
  X(convert, "convert")                   \
  X(nonconvert, "nonconvert")             \
  X(kana, "kana")                         \
  X(hangul, "hangul")                     \
  X(hanja, "hanja")                       \
  X(kanji, "kanji")

enum class NamedKey : std::uint8_t {
#define QUORVEL_KEY_ENUM(id, name) id,
  QUORVEL_NAMED_KEYS(QUORVEL_KEY_ENUM)
#undef QUORVEL_KEY_ENUM
};

inline constexpr std::size_t kNamedKeyCount = 0
#define QUORVEL_KEY_COUNT(id, name) +1  // NOLINT(bugprone-macro-parentheses): a term of the sum
    QUORVEL_NAMED_KEYS(QUORVEL_KEY_COUNT)
#undef QUORVEL_KEY_COUNT
    ;

// The synthesiser's name of a named key ("enter", "f13", "menu").
std::string_view key_name(NamedKey key);

// One name that parses to a named key.
struct KeyAlias {
  std::string_view name;
  NamedKey key;
};

// Every name parse_key turns into a named key: each key's synthesiser name, and the names a
// browser gives keys that the viewer's key table passes through unchanged ("NumLock",
// "F13", "ContextMenu", "AltGraph", "AudioVolumeUp", ...).
std::span<const KeyAlias> key_aliases();

// A key press: a named key, or the key that gives one character ("a", "!", "é").
class Key {
 public:
  static constexpr Key named(NamedKey k) { return Key(kNamedBit | static_cast<std::uint32_t>(k)); }
  static constexpr Key character(char32_t c) { return Key(static_cast<std::uint32_t>(c)); }

  constexpr bool is_named() const { return (code_ & kNamedBit) != 0; }
  constexpr NamedKey named_key() const { return static_cast<NamedKey>(code_ & 0xff); }
  constexpr char32_t character() const { return is_named() ? 0 : static_cast<char32_t>(code_); }

  friend constexpr auto operator<=>(const Key&, const Key&) = default;

 private:
  static constexpr std::uint32_t kNamedBit = 0x80000000u;
  constexpr explicit Key(std::uint32_t code) : code_(code) {}
  std::uint32_t code_;
};

// Characters a key or the typing can produce: any Unicode scalar value except the control
// characters, of which line breaks, tab and backspace are kept (they have keys of their own).
constexpr bool is_typeable(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  if (c == U'\n' || c == U'\r' || c == U'\t' || c == U'\b') return true;
  return !(c < 0x20 || (c >= 0x7F && c < 0xA0));
}

// A key name from the viewer's key table: a named key by any of its names (exact,
// case-sensitive), or exactly one typeable character. Anything else is no key.
std::optional<Key> parse_key(std::string_view name);

// The synthesiser's name of a named key, or the character as UTF-8.
std::string key_name(Key key);

// Keys that make a shortcut of the next key (Ctrl+C, Alt+F, Win+R), as opposed to Shift
// and AltGr, which choose among a key's characters.
constexpr bool is_shortcut_modifier(NamedKey k) {
  return k == NamedKey::ctrl || k == NamedKey::rctrl || k == NamedKey::alt || k == NamedKey::ralt ||
         k == NamedKey::win || k == NamedKey::rwin;
}

// ASCII letters and digits: under a shortcut modifier these go as the key that carries
// them on a Latin layout, whatever the customer's layout is, as a physical keyboard would.
constexpr bool is_shortcut_character(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

}  // namespace quorvel::session
