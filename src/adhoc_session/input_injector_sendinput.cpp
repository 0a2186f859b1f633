#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "adhoc_session/input_injector.hpp"
#include "adhoc_session/sendinput_coords.hpp"
#include "adhoc_session/win_dpi.hpp"
#include "adhoc_session/win_text.hpp"
#include "core/text/utf8.hpp"

namespace quorvel::session {
namespace {

struct NamedKey {
  WORD vk;
  bool extended;  // sits in the extended block: arrows, navigation, right-hand modifiers
};

const std::map<std::string, NamedKey>& named_keys() {
  static const std::map<std::string, NamedKey> table = [] {
    std::map<std::string, NamedKey> t = {
        {"enter", {VK_RETURN, false}},   {"backspace", {VK_BACK, false}},
        {"delete", {VK_DELETE, true}},   {"tab", {VK_TAB, false}},
        {"esc", {VK_ESCAPE, false}},     {"up", {VK_UP, true}},
        {"down", {VK_DOWN, true}},       {"left", {VK_LEFT, true}},
        {"right", {VK_RIGHT, true}},     {"home", {VK_HOME, true}},
        {"end", {VK_END, true}},         {"pageup", {VK_PRIOR, true}},
        {"pagedown", {VK_NEXT, true}},   {"insert", {VK_INSERT, true}},
        {"ctrl", {VK_LCONTROL, false}},  {"alt", {VK_LMENU, false}},
        {"shift", {VK_LSHIFT, false}},   {"win", {VK_LWIN, true}},
        {"capslock", {VK_CAPITAL, false}}, {"space", {VK_SPACE, false}},
        {"numlock", {VK_NUMLOCK, true}}, {"scrolllock", {VK_SCROLL, false}},
        {"pause", {VK_PAUSE, false}},    {"printscreen", {VK_SNAPSHOT, true}},
        {"menu", {VK_APPS, true}},       {"rctrl", {VK_RCONTROL, true}},
        {"ralt", {VK_RMENU, true}},      {"rshift", {VK_RSHIFT, false}},
        {"rwin", {VK_RWIN, true}},
    };
    for (int i = 1; i <= 24; ++i) {
      std::string name = "f";
      name += std::to_string(i);
      t[name] = {static_cast<WORD>(VK_F1 + i - 1), false};
    }
    return t;
  }();
  return table;
}

INPUT key_input(WORD vk, bool extended, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = (extended ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0);
  return in;
}

INPUT unicode_input(wchar_t unit, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wScan = unit;
  in.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
  return in;
}

std::vector<wchar_t> utf16_units(char32_t cp) {
  if (cp < 0x10000) return {static_cast<wchar_t>(cp)};
  cp -= 0x10000;
  return {static_cast<wchar_t>(0xd800 + (cp >> 10)), static_cast<wchar_t>(0xdc00 + (cp & 0x3ff))};
}

void send(std::vector<INPUT> inputs, const char* what) {
  if (inputs.empty()) return;
  UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size()) throw std::runtime_error(win::last_error(what));
}

struct ButtonFlags {
  DWORD down, up;
};

ButtonFlags button_flags(const std::string& button) {
  if (button == "left") return {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP};
  if (button == "right") return {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP};
  if (button == "middle") return {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP};
  throw std::invalid_argument("unknown mouse button \"" + button + "\"");
}

INPUT mouse_input(DWORD flags, DWORD data = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = flags;
  in.mi.mouseData = data;
  return in;
}

// What a key name turns into: a virtual key (with the modifiers the layout needs for a
// character) or, for characters the layout cannot type, Unicode key events.
struct Resolved {
  bool unicode = false;
  char32_t cp = 0;
  WORD vk = 0;
  bool extended = false;
  BYTE shift_state = 0;  // VkKeyScan's high byte: 1 shift, 2 ctrl, 4 alt
};

Resolved resolve_char(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r': return {false, 0, VK_RETURN, false, 0};
    case U'\t': return {false, 0, VK_TAB, false, 0};
    case U'\b': return {false, 0, VK_BACK, false, 0};
    default: break;
  }
  if (cp < 0x20 || cp == 0x7f)
    throw std::invalid_argument("no key for control character " + std::to_string(cp));
  if (cp < 0x10000) {
    SHORT scan = VkKeyScanExW(static_cast<wchar_t>(cp), GetKeyboardLayout(0));
    if (scan != -1 && LOBYTE(scan) != 0xff && (HIBYTE(scan) & ~7) == 0)
      return {false, cp, LOBYTE(scan), false, HIBYTE(scan)};
  }
  return {true, cp, 0, false, 0};
}

Resolved resolve(const std::string& name) {
  auto it = named_keys().find(name);
  if (it != named_keys().end()) return {false, 0, it->second.vk, it->second.extended, 0};
  char32_t cp;
  if (utf8::single_code_point(name, cp)) return resolve_char(cp);
  throw std::invalid_argument("unknown key name \"" + name + "\"");
}

class SendInputInjector final : public InputInjector {
 public:
  ~SendInputInjector() override {
    // Nothing stays pressed after the session: a lost key_up must not leave Ctrl held.
    std::vector<INPUT> ups;
    for (auto& [name, r] : held_) {
      if (r.unicode) {
        for (wchar_t u : utf16_units(r.cp)) ups.push_back(unicode_input(u, true));
      } else {
        ups.push_back(key_input(r.vk, r.extended, true));
      }
    }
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

  void button_down(const std::string& button) override {
    auto flags = button_flags(button);
    send({mouse_input(flags.down)}, "SendInput (button press)");
    held_buttons_.insert(flags.up);
  }

  void button_up(const std::string& button) override {
    auto flags = button_flags(button);
    send({mouse_input(flags.up)}, "SendInput (button release)");
    held_buttons_.erase(flags.up);
  }

  void click(const std::string& button, int count) override {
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
    send({mouse_input(MOUSEEVENTF_WHEEL, static_cast<DWORD>(steps * WHEEL_DELTA))},
         "SendInput (wheel)");
  }

  void key_down(const std::string& key) override {
    Resolved r = resolve(key);
    std::vector<INPUT> inputs;
    if (r.unicode) {
      for (wchar_t u : utf16_units(r.cp)) inputs.push_back(unicode_input(u, false));
    } else {
      // Modifiers the layout needs for this character, only around the press and only
      // those the viewer is not already holding.
      std::vector<WORD> extra;
      if ((r.shift_state & 1) && !holding(VK_LSHIFT, VK_RSHIFT)) extra.push_back(VK_LSHIFT);
      if ((r.shift_state & 2) && !holding(VK_LCONTROL, VK_RCONTROL)) extra.push_back(VK_LCONTROL);
      if ((r.shift_state & 4) && !holding(VK_LMENU, VK_RMENU)) extra.push_back(VK_LMENU);
      for (WORD m : extra) inputs.push_back(key_input(m, false, false));
      inputs.push_back(key_input(r.vk, r.extended, false));
      for (auto m = extra.rbegin(); m != extra.rend(); ++m) inputs.push_back(key_input(*m, false, true));
    }
    send(inputs, "SendInput (key press)");
    held_[key] = r;
  }

  void key_up(const std::string& key) override {
    Resolved r = resolve(key);
    auto held = held_.find(key);
    if (held != held_.end()) {
      r = held->second;  // release what was pressed, even if the layout changed meanwhile
      held_.erase(held);
    }
    std::vector<INPUT> inputs;
    if (r.unicode) {
      for (wchar_t u : utf16_units(r.cp)) inputs.push_back(unicode_input(u, true));
    } else {
      inputs.push_back(key_input(r.vk, r.extended, true));
    }
    send(inputs, "SendInput (key release)");
  }

  void type_char(char32_t ch) override {
    if (ch > 0x10ffff || (ch >= 0xd800 && ch <= 0xdfff))
      throw std::invalid_argument("not a Unicode character");
    const bool control = (ch < 0x20 && ch != U'\n' && ch != U'\r' && ch != U'\t' && ch != U'\b') ||
                         (ch >= 0x7f && ch < 0xa0);
    if (control) throw std::invalid_argument("no key for control character " + std::to_string(ch));
    // "\r\n" is one line break, not two.
    const bool after_cr = last_was_cr_;
    last_was_cr_ = ch == U'\r';
    if (ch == U'\n' && after_cr) return;
    std::vector<INPUT> inputs;
    if (ch == U'\n' || ch == U'\r' || ch == U'\t' || ch == U'\b') {
      // Editors expect the key itself for line breaks and tabs.
      Resolved r = resolve_char(ch);
      inputs = {key_input(r.vk, false, false), key_input(r.vk, false, true)};
    } else {
      auto units = utf16_units(ch);
      for (wchar_t u : units) inputs.push_back(unicode_input(u, false));
      for (wchar_t u : units) inputs.push_back(unicode_input(u, true));
    }
    send(inputs, "SendInput (typing)");
  }

 private:
  bool holding(WORD a, WORD b) const {
    return std::any_of(held_.begin(), held_.end(), [&](auto& h) {
      return !h.second.unicode && (h.second.vk == a || h.second.vk == b);
    });
  }

  std::map<std::string, Resolved> held_;
  std::set<DWORD> held_buttons_;
  bool last_was_cr_ = false;
};

}  // namespace

std::unique_ptr<InputInjector> InputInjector::Create() {
  ensure_per_monitor_dpi_awareness();
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32 || !GetProcAddress(user32, "SendInput")) return nullptr;
  return std::make_unique<SendInputInjector>();
}

}  // namespace quorvel::session
