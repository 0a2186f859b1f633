// InputInjector on SendInput: pointer moves in absolute virtual-desktop coordinates, buttons,
// the wheel, named keys as virtual keys and typed text as Unicode key events.
#include <windows.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "adhoc_session/desktop/input_injector.hpp"
#include "core/platform/port_unavailable.hpp"
#include "adhoc_session/desktop/win/sendinput_coords.hpp"
#include "adhoc_session/desktop/win/win_dpi.hpp"
#include "adhoc_session/desktop/win/win_text.hpp"
#include "core/text/utf16.hpp"

namespace quorvel::session {
namespace {

struct VirtualKey {
  WORD vk;
  bool extended;  // sits in the extended block: arrows, navigation, right-hand modifiers
};

// No default: the compiler points out a named key without a virtual key.
VirtualKey virtual_key(NamedKey key) {
  switch (key) {
    case NamedKey::enter:
      return {VK_RETURN, false};
    case NamedKey::backspace:
      return {VK_BACK, false};
    case NamedKey::del:
      return {VK_DELETE, true};
    case NamedKey::tab:
      return {VK_TAB, false};
    case NamedKey::esc:
      return {VK_ESCAPE, false};
    case NamedKey::up:
      return {VK_UP, true};
    case NamedKey::down:
      return {VK_DOWN, true};
    case NamedKey::left:
      return {VK_LEFT, true};
    case NamedKey::right:
      return {VK_RIGHT, true};
    case NamedKey::home:
      return {VK_HOME, true};
    case NamedKey::end:
      return {VK_END, true};
    case NamedKey::pageup:
      return {VK_PRIOR, true};
    case NamedKey::pagedown:
      return {VK_NEXT, true};
    case NamedKey::insert:
      return {VK_INSERT, true};
    case NamedKey::ctrl:
      return {VK_LCONTROL, false};
    case NamedKey::alt:
      return {VK_LMENU, false};
    case NamedKey::shift:
      return {VK_LSHIFT, false};
    case NamedKey::win:
      return {VK_LWIN, true};
    case NamedKey::capslock:
      return {VK_CAPITAL, false};
    case NamedKey::space:
      return {VK_SPACE, false};
    case NamedKey::f1:
    case NamedKey::f2:
    case NamedKey::f3:
    case NamedKey::f4:
    case NamedKey::f5:
    case NamedKey::f6:
    case NamedKey::f7:
    case NamedKey::f8:
    case NamedKey::f9:
    case NamedKey::f10:
    case NamedKey::f11:
    case NamedKey::f12:
    case NamedKey::f13:
    case NamedKey::f14:
    case NamedKey::f15:
    case NamedKey::f16:
    case NamedKey::f17:
    case NamedKey::f18:
    case NamedKey::f19:
    case NamedKey::f20:
    case NamedKey::f21:
    case NamedKey::f22:
    case NamedKey::f23:
    case NamedKey::f24:
      return {static_cast<WORD>(VK_F1 + (static_cast<int>(key) - static_cast<int>(NamedKey::f1))),
              false};
    case NamedKey::numlock:
      return {VK_NUMLOCK, true};
    case NamedKey::scrolllock:
      return {VK_SCROLL, false};
    case NamedKey::pause:
      return {VK_PAUSE, false};
    case NamedKey::printscreen:
      return {VK_SNAPSHOT, true};
    case NamedKey::menu:
      return {VK_APPS, true};
    case NamedKey::rctrl:
      return {VK_RCONTROL, true};
    case NamedKey::ralt:
      return {VK_RMENU, true};
    case NamedKey::rshift:
      return {VK_RSHIFT, false};
    case NamedKey::rwin:
      return {VK_RWIN, true};
    // AltGr is the right Alt key; layouts that have AltGr make it Ctrl+Alt themselves.
    case NamedKey::altgr:
      return {VK_RMENU, true};
    case NamedKey::clear:
      return {VK_CLEAR, false};
    case NamedKey::help:
      return {VK_HELP, false};
    case NamedKey::cancel:
      return {VK_CANCEL, true};
    case NamedKey::volumemute:
      return {VK_VOLUME_MUTE, true};
    case NamedKey::volumedown:
      return {VK_VOLUME_DOWN, true};
    case NamedKey::volumeup:
      return {VK_VOLUME_UP, true};
    case NamedKey::nexttrack:
      return {VK_MEDIA_NEXT_TRACK, true};
    case NamedKey::prevtrack:
      return {VK_MEDIA_PREV_TRACK, true};
    case NamedKey::mediastop:
      return {VK_MEDIA_STOP, true};
    case NamedKey::playpause:
      return {VK_MEDIA_PLAY_PAUSE, true};
    case NamedKey::browserback:
      return {VK_BROWSER_BACK, true};
    case NamedKey::browserforward:
      return {VK_BROWSER_FORWARD, true};
    case NamedKey::browserrefresh:
      return {VK_BROWSER_REFRESH, true};
    case NamedKey::browserstop:
      return {VK_BROWSER_STOP, true};
    case NamedKey::browsersearch:
      return {VK_BROWSER_SEARCH, true};
    case NamedKey::browserfavorites:
      return {VK_BROWSER_FAVORITES, true};
    case NamedKey::browserhome:
      return {VK_BROWSER_HOME, true};
    case NamedKey::launchmail:
      return {VK_LAUNCH_MAIL, true};
    case NamedKey::launchmedia:
      return {VK_LAUNCH_MEDIA_SELECT, true};
    case NamedKey::launchapp1:
      return {VK_LAUNCH_APP1, true};
    case NamedKey::launchapp2:
      return {VK_LAUNCH_APP2, true};
    case NamedKey::convert:
      return {VK_CONVERT, false};
    case NamedKey::nonconvert:
      return {VK_NONCONVERT, false};
    // NOLINTNEXTLINE(bugprone-branch-clone): VK_KANA is VK_HANGUL, and VK_HANJA is VK_KANJI
    case NamedKey::kana:
      return {VK_KANA, false};
    case NamedKey::hangul:
      return {VK_HANGUL, false};
    // NOLINTNEXTLINE(bugprone-branch-clone): as above
    case NamedKey::hanja:
      return {VK_HANJA, false};
    case NamedKey::kanji:
      return {VK_KANJI, false};
  }
  throw std::invalid_argument("no virtual key for " + std::string(key_name(key)));
}

// The layout of the window the customer is typing into. Each thread has its own layout and
// ours never changes; the foreground window's thread holds the one the customer chose.
// With no foreground window (a locked or switching desktop) this is our own thread's.
// Under Wine every thread reports the same layout and VkKeyScanExW ignores the one it is
// given, following the X server's keyboard map instead; on Windows the argument decides.
HKL target_layout() {
  return GetKeyboardLayout(GetWindowThreadProcessId(GetForegroundWindow(), nullptr));
}

INPUT key_input(WORD vk, bool extended, bool up, HKL layout) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, layout));
  in.ki.dwFlags = (extended ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0);
  return in;
}

INPUT unicode_input(char16_t unit, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wScan = unit;
  in.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
  return in;
}

void send(std::vector<INPUT> inputs, const char* what) {
  if (inputs.empty()) return;
  UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size()) throw std::runtime_error(win::last_error(what));
}

struct ButtonFlags {
  DWORD down, up;
};

ButtonFlags button_flags(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP};
    case MouseButton::right:
      return {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP};
    case MouseButton::middle:
      return {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP};
  }
  throw std::invalid_argument("unknown mouse button");
}

INPUT mouse_input(DWORD flags, DWORD data = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = flags;
  in.mi.mouseData = data;
  return in;
}

// What a key turns into: a virtual key (with the modifiers the layout needs for a
// character) or, for characters the layout cannot type, Unicode key events.
struct Resolved {
  bool unicode = false;
  char32_t cp = 0;
  WORD vk = 0;
  bool extended = false;
  BYTE shift_state = 0;  // VkKeyScan's high byte: 1 shift, 2 ctrl, 4 alt
  HKL layout = nullptr;  // the layout the virtual key was chosen on
};

Resolved resolve_char(char32_t cp, bool shortcut, HKL layout) {
  switch (cp) {
    case U'\n':
    case U'\r':
      return {false, 0, VK_RETURN, false, 0, layout};
    case U'\t':
      return {false, 0, VK_TAB, false, 0, layout};
    case U'\b':
      return {false, 0, VK_BACK, false, 0, layout};
    default:
      break;
  }
  if (!is_typeable(cp))
    throw std::invalid_argument("no key for control character " + std::to_string(cp));
  // Virtual keys 'A'..'Z' and '0'..'9' name the keys of the Latin letters and digits on
  // every layout, Cyrillic and Greek ones included: Ctrl+C stays Ctrl+C.
  if (shortcut && is_shortcut_character(cp)) {
    const WORD vk = static_cast<WORD>(cp >= U'a' && cp <= U'z' ? cp - 32 : cp);
    return {false, cp, vk, false, 0, layout};
  }
  if (cp < 0x10000) {
    SHORT scan = VkKeyScanExW(static_cast<wchar_t>(cp), layout);
    if (scan != -1 && LOBYTE(scan) != 0xff && (HIBYTE(scan) & ~7) == 0)
      return {false, cp, LOBYTE(scan), false, HIBYTE(scan), layout};
  }
  return {true, cp, 0, false, 0, layout};
}

class SendInputInjector final : public InputInjector {
 public:
  ~SendInputInjector() override {
    // Nothing stays pressed after the session: a lost key_up must not leave Ctrl held.
    std::vector<INPUT> ups;
    for (auto& [key, r] : held_) append_release(ups, r);
    for (DWORD up : held_buttons_) ups.push_back(mouse_input(up));
    if (!ups.empty()) SendInput(static_cast<UINT>(ups.size()), ups.data(), sizeof(INPUT));
  }

  void move_to(int x, int y) override {
    const int vleft = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int vtop = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int vwidth = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int vheight = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    INPUT in = mouse_input(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK);
    in.mi.dx = normalise_absolute(x, vleft, vwidth);
    in.mi.dy = normalise_absolute(y, vtop, vheight);
    send({in}, "SendInput (pointer move)");
  }

  void button_down(MouseButton button) override {
    auto flags = button_flags(button);
    send({mouse_input(flags.down)}, "SendInput (button press)");
    held_buttons_.insert(flags.up);
  }

  void button_up(MouseButton button) override {
    auto flags = button_flags(button);
    send({mouse_input(flags.up)}, "SendInput (button release)");
    held_buttons_.erase(flags.up);
  }

  void click(MouseButton button, int count) override {
    auto flags = button_flags(button);
    if (count < 1) throw std::invalid_argument("click count must be at least 1");
    std::vector<INPUT> inputs;
    for (int i = 0; i < count; ++i) {
      inputs.push_back(mouse_input(flags.down));
      inputs.push_back(mouse_input(flags.up));
    }
    send(inputs, "SendInput (click)");
  }

  void scroll(int steps) override {
    // A wheel message carries steps, not pixels; bound it so one message cannot overflow.
    steps = std::clamp(steps, -1000, 1000);
    if (steps == 0) return;
    // A negative delta goes as its two's complement, as mouseData takes it (no widening).
    // NOLINTNEXTLINE(bugprone-misplaced-widening-cast)
    send({mouse_input(MOUSEEVENTF_WHEEL, static_cast<DWORD>(steps * WHEEL_DELTA))},
         "SendInput (wheel)");
  }

  void key_down(Key key) override {
    Resolved r = resolve(key);
    std::vector<INPUT> inputs;
    if (r.unicode) {
      for (char16_t u : utf16::units(r.cp)) inputs.push_back(unicode_input(u, false));
    } else {
      // Modifiers the layout needs for this character, only around the press and only
      // those the viewer is not already holding.
      std::vector<WORD> extra;
      if ((r.shift_state & 1) && !holding(VK_LSHIFT, VK_RSHIFT)) extra.push_back(VK_LSHIFT);
      if ((r.shift_state & 2) && !holding(VK_LCONTROL, VK_RCONTROL)) extra.push_back(VK_LCONTROL);
      if ((r.shift_state & 4) && !holding(VK_LMENU, VK_RMENU)) extra.push_back(VK_LMENU);
      for (WORD m : extra) inputs.push_back(key_input(m, false, false, r.layout));
      inputs.push_back(key_input(r.vk, r.extended, false, r.layout));
      for (auto m = extra.rbegin(); m != extra.rend(); ++m)
        inputs.push_back(key_input(*m, false, true, r.layout));
    }
    send(inputs, "SendInput (key press)");
    held_[key] = r;
  }

  void key_up(Key key) override {
    Resolved r;
    auto held = held_.find(key);
    if (held != held_.end()) {
      r = held->second;  // release what was pressed, even if the layout changed meanwhile
      held_.erase(held);
    } else {
      r = resolve(key);
    }
    std::vector<INPUT> inputs;
    append_release(inputs, r);
    send(inputs, "SendInput (key release)");
  }

  void type_char(char32_t ch) override {
    if (!is_typeable(ch)) {
      if (ch > 0x10ffff || (ch >= 0xd800 && ch <= 0xdfff))
        throw std::invalid_argument("not a Unicode character");
      throw std::invalid_argument("no key for control character " + std::to_string(ch));
    }
    // "\r\n" is one line break, not two.
    const bool after_cr = last_was_cr_;
    last_was_cr_ = ch == U'\r';
    if (ch == U'\n' && after_cr) return;
    std::vector<INPUT> inputs;
    if (ch == U'\n' || ch == U'\r' || ch == U'\t' || ch == U'\b') {
      // Editors expect the key itself for line breaks and tabs.
      const HKL layout = target_layout();
      Resolved r = resolve_char(ch, false, layout);
      inputs = {key_input(r.vk, false, false, layout), key_input(r.vk, false, true, layout)};
    } else {
      const auto units = utf16::units(ch);
      for (char16_t u : units) inputs.push_back(unicode_input(u, false));
      for (char16_t u : units) inputs.push_back(unicode_input(u, true));
    }
    send(inputs, "SendInput (typing)");
  }

 private:
  Resolved resolve(Key key) const {
    const HKL layout = target_layout();
    if (key.is_named()) {
      const VirtualKey v = virtual_key(key.named_key());
      return {false, 0, v.vk, v.extended, 0, layout};
    }
    return resolve_char(key.character(), holding_shortcut_modifier(), layout);
  }

  static void append_release(std::vector<INPUT>& out, const Resolved& r) {
    if (r.unicode) {
      for (char16_t u : utf16::units(r.cp)) out.push_back(unicode_input(u, true));
    } else {
      out.push_back(key_input(r.vk, r.extended, true, r.layout));
    }
  }

  bool holding(WORD a, WORD b) const {
    return std::any_of(held_.begin(), held_.end(), [&](auto& h) {
      return !h.second.unicode && (h.second.vk == a || h.second.vk == b);
    });
  }

  bool holding_shortcut_modifier() const {
    return std::any_of(held_.begin(), held_.end(), [](auto& h) {
      return h.first.is_named() && is_shortcut_modifier(h.first.named_key());
    });
  }

  std::map<Key, Resolved> held_;
  std::set<DWORD> held_buttons_;
  bool last_was_cr_ = false;
};

}  // namespace

std::unique_ptr<InputInjector> InputInjector::Create() {
  ensure_per_monitor_dpi_awareness();
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32 || !GetProcAddress(user32, "SendInput"))
    throw PortUnavailable("SendInput is not available");
  return std::make_unique<SendInputInjector>();
}

}  // namespace quorvel::session
