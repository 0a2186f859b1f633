#include "adhoc_session/desktop/input_keys.hpp"

#include <array>

#include "core/text/utf8.hpp"

namespace quorvel::session {
namespace {

constexpr std::string_view kNames[] = {
#define QUORVEL_KEY_NAME(id, name) name,
    QUORVEL_NAMED_KEYS(QUORVEL_KEY_NAME)
#undef QUORVEL_KEY_NAME
};
static_assert(std::size(kNames) == kNamedKeyCount);

using K = NamedKey;

// What a browser reports (KeyboardEvent.key) for physical keys that the viewer's key table
// leaves unchanged. Keys that would power the customer's machine down or put it to sleep
// ("Power", "Sleep", "WakeUp", "Eject") are deliberately absent.
constexpr KeyAlias kBrowserNames[] = {
    {"F13", K::f13},
    {"F14", K::f14},
    {"F15", K::f15},
    {"F16", K::f16},
    {"F17", K::f17},
    {"F18", K::f18},
    {"F19", K::f19},
    {"F20", K::f20},
    {"F21", K::f21},
    {"F22", K::f22},
    {"F23", K::f23},
    {"F24", K::f24},
    {"NumLock", K::numlock},
    {"ScrollLock", K::scrolllock},
    {"Pause", K::pause},
    {"PrintScreen", K::printscreen},
    {"ContextMenu", K::menu},
    {"AltGraph", K::altgr},
    // The Windows key under older Firefox ("OS") and some Linux browsers ("Super").
    {"OS", K::win},
    {"Super", K::win},
    {"Clear", K::clear},  // keypad 5 with Num Lock off
    {"Help", K::help},
    {"Cancel", K::cancel},  // Ctrl+Pause
    {"AudioVolumeMute", K::volumemute},
    {"AudioVolumeDown", K::volumedown},
    {"AudioVolumeUp", K::volumeup},
    {"MediaTrackNext", K::nexttrack},
    {"MediaTrackPrevious", K::prevtrack},
    {"MediaStop", K::mediastop},
    {"MediaPlayPause", K::playpause},
    {"BrowserBack", K::browserback},
    {"BrowserForward", K::browserforward},
    {"BrowserRefresh", K::browserrefresh},
    {"BrowserStop", K::browserstop},
    {"BrowserSearch", K::browsersearch},
    {"BrowserFavorites", K::browserfavorites},
    {"BrowserHome", K::browserhome},
    {"LaunchMail", K::launchmail},
    {"LaunchMediaPlayer", K::launchmedia},
    {"LaunchApplication1", K::launchapp1},
    {"LaunchApplication2", K::launchapp2},
    {"Convert", K::convert},
    {"NonConvert", K::nonconvert},
    {"KanaMode", K::kana},
    {"HangulMode", K::hangul},
    {"HanjaMode", K::hanja},
    {"KanjiMode", K::kanji},
};

constexpr auto make_aliases() {
  std::array<KeyAlias, kNamedKeyCount + std::size(kBrowserNames)> out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kNamedKeyCount; ++i) out[n++] = {kNames[i], static_cast<NamedKey>(i)};
  for (const auto& a : kBrowserNames) out[n++] = a;
  return out;
}

constexpr auto kAliases = make_aliases();

}  // namespace

std::optional<MouseButton> parse_button(std::string_view name) {
  if (name == "left") return MouseButton::left;
  if (name == "middle") return MouseButton::middle;
  if (name == "right") return MouseButton::right;
  return std::nullopt;
}

std::string_view button_name(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return "left";
    case MouseButton::middle:
      return "middle";
    case MouseButton::right:
      return "right";
  }
  return "?";
}

std::string_view key_name(NamedKey key) {
  const auto i = static_cast<std::size_t>(key);
  return i < kNamedKeyCount ? kNames[i] : std::string_view("?");
}

std::span<const KeyAlias> key_aliases() { return kAliases; }

std::optional<Key> parse_key(std::string_view name) {
  for (const auto& a : kAliases) {
    if (a.name == name) return Key::named(a.key);
  }
  char32_t cp = 0;
  if (utf8::single_code_point(name, cp) && is_typeable(cp)) return Key::character(cp);
  return std::nullopt;
}

std::string key_name(Key key) {
  if (key.is_named()) return std::string(key_name(key.named_key()));
  return utf8::encode(key.character());
}

}  // namespace quorvel::session
