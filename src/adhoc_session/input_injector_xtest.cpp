#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "adhoc_session/input_injector.hpp"
#include "adhoc_session/x11_display.hpp"
#include "core/text/utf8.hpp"

namespace quorvel::session {
namespace {

const std::map<std::string, KeySym>& named_keys() {
  static const std::map<std::string, KeySym> table = [] {
    std::map<std::string, KeySym> t = {
        {"enter", XK_Return},     {"backspace", XK_BackSpace}, {"delete", XK_Delete},
        {"tab", XK_Tab},          {"esc", XK_Escape},          {"up", XK_Up},
        {"down", XK_Down},        {"left", XK_Left},           {"right", XK_Right},
        {"home", XK_Home},        {"end", XK_End},             {"pageup", XK_Prior},
        {"pagedown", XK_Next},    {"insert", XK_Insert},       {"ctrl", XK_Control_L},
        {"alt", XK_Alt_L},        {"shift", XK_Shift_L},       {"win", XK_Super_L},
        {"capslock", XK_Caps_Lock}, {"space", XK_space},       {"numlock", XK_Num_Lock},
        {"scrolllock", XK_Scroll_Lock}, {"pause", XK_Pause},   {"printscreen", XK_Print},
        {"menu", XK_Menu},        {"rctrl", XK_Control_R},     {"ralt", XK_Alt_R},
        {"rshift", XK_Shift_R},   {"rwin", XK_Super_R},
    };
    for (int i = 1; i <= 24; ++i) {
      std::string name = "f";
      name += std::to_string(i);
      t[name] = XK_F1 + (i - 1);
    }
    return t;
  }();
  return table;
}

// Latin-1 code points are their own keysyms; everything else has the Unicode keysym form.
KeySym keysym_for(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    default: break;
  }
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    throw std::invalid_argument("not a Unicode character");
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0))
    throw std::invalid_argument("no key for control character " + std::to_string(cp));
  if (cp < 0x100) return cp;
  return 0x01000000 + cp;
}

KeySym keysym_for(const std::string& name) {
  auto it = named_keys().find(name);
  if (it != named_keys().end()) return it->second;
  char32_t cp;
  if (utf8::single_code_point(name, cp)) return keysym_for(cp);
  throw std::invalid_argument("unknown key name \"" + name + "\"");
}

unsigned button_number(const std::string& button) {
  if (button == "left") return 1;
  if (button == "middle") return 2;
  if (button == "right") return 3;
  throw std::invalid_argument("unknown mouse button \"" + button + "\"");
}

class XTestInjector final : public InputInjector {
 public:
  explicit XTestInjector(x11::DisplayPtr display) : display_(std::move(display)) {
    Display* d = display_.get();
    XTestGrabControl(d, True);  // keep working while another client grabs the server
    find_spare_keycodes();
  }

  ~XTestInjector() override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    // Nothing stays pressed after the session: a lost key_up must not leave Ctrl held.
    for (auto& [name, code] : held_keys_) XTestFakeKeyEvent(d, code, False, CurrentTime);
    for (unsigned b : held_buttons_) XTestFakeButtonEvent(d, b, False, CurrentTime);
    XSync(d, False);
    for (auto& [sym, code] : mapped_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, code, 2, none, 1);
    }
    XSync(d, False);
  }

  void move_to(int x, int y) override {
    act("pointer move", [&] { XTestFakeMotionEvent(display_.get(), -1, x, y, CurrentTime); });
  }

  void button_down(const std::string& button) override {
    unsigned b = button_number(button);
    act("button press", [&] {
      XTestFakeButtonEvent(display_.get(), b, True, CurrentTime);
      held_buttons_.insert(b);
    });
  }

  void button_up(const std::string& button) override {
    unsigned b = button_number(button);
    act("button release", [&] {
      XTestFakeButtonEvent(display_.get(), b, False, CurrentTime);
      held_buttons_.erase(b);
    });
  }

  void click(const std::string& button, int count) override {
    unsigned b = button_number(button);
    if (count < 1) throw std::invalid_argument("click count must be at least 1");
    act("click", [&] {
      for (int i = 0; i < count; ++i) {
        XTestFakeButtonEvent(display_.get(), b, True, CurrentTime);
        XTestFakeButtonEvent(display_.get(), b, False, CurrentTime);
      }
    });
  }

  void scroll(int steps) override {
    // A wheel message carries steps, not pixels; bound it so one message cannot stall the loop.
    steps = std::clamp(steps, -1000, 1000);
    unsigned b = steps > 0 ? 4 : 5;
    act("wheel", [&] {
      for (int i = 0; i < std::abs(steps); ++i) {
        XTestFakeButtonEvent(display_.get(), b, True, CurrentTime);
        XTestFakeButtonEvent(display_.get(), b, False, CurrentTime);
      }
    });
  }

  void key_down(const std::string& key) override {
    KeySym sym = keysym_for(key);
    act("key press", [&] {
      refresh_mapping();
      auto held = held_keys_.find(key);
      if (held != held_keys_.end()) {  // autorepeat: press the same key again
        XTestFakeKeyEvent(display_.get(), held->second, True, CurrentTime);
        return;
      }
      held_keys_[key] = press(sym);
    });
  }

  void key_up(const std::string& key) override {
    KeySym sym = keysym_for(key);
    act("key release", [&] {
      refresh_mapping();
      KeyCode code;
      auto held = held_keys_.find(key);
      if (held != held_keys_.end()) {
        code = held->second;
        held_keys_.erase(held);
      } else {
        // Released without our press (e.g. pressed before the session): release its key if any.
        code = locate(sym).first;
        if (!code) return;
      }
      XTestFakeKeyEvent(display_.get(), code, False, CurrentTime);
    });
  }

  void type_char(char32_t ch) override {
    KeySym sym = keysym_for(ch);
    act("typing", [&] {
      // "\r\n" is one line break, not two.
      const bool after_cr = last_was_cr_;
      last_was_cr_ = ch == U'\r';
      if (ch == U'\n' && after_cr) return;
      refresh_mapping();
      KeyCode code = press(sym);
      XTestFakeKeyEvent(display_.get(), code, False, CurrentTime);
    });
  }

 private:
  // Presses the key for sym, with Shift around the press when the layout needs it, or on a
  // spare keycode mapped to sym when the layout has no key for it. Returns the keycode.
  KeyCode press(KeySym sym) {
    Display* d = display_.get();
    auto [code, column] = locate(sym);
    KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    if (code && column == 1 && !shift_held() && !shift) code = 0;  // no Shift key: use a spare
    if (code && column == 1 && !shift_held()) {
      XTestFakeKeyEvent(d, shift, True, CurrentTime);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, shift, False, CurrentTime);
      return code;
    }
    if (!code) code = map_spare(sym);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    return code;
  }

  bool shift_held() const {
    for (auto& [name, code] : held_keys_)
      if (name == "shift" || name == "rshift") return true;
    return false;
  }

  // The layout's keycode for sym and the column it sits in (0 plain, 1 shifted); keys that
  // need another group or level count as missing, as do spares we mapped for other symbols.
  std::pair<KeyCode, int> locate(KeySym sym) {
    auto mapped = mapped_.find(sym);
    if (mapped != mapped_.end()) return {mapped->second, 0};
    Display* d = display_.get();
    KeyCode code = XKeysymToKeycode(d, sym);
    if (!code || spare_set_.count(code)) return {0, -1};
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, code, 1, &per);
    int column = -1;
    for (int i = 0; syms && i < per && i < 2; ++i) {
      if (syms[i] == sym) { column = i; break; }
    }
    // A lone lower-case column also yields its upper case with Shift (XConvertCase).
    if (column < 0 && syms && per >= 1 && (per < 2 || syms[1] == NoSymbol)) {
      KeySym lower, upper;
      XConvertCase(syms[0], &lower, &upper);
      if (upper == sym && lower != upper) column = 1;
    }
    if (syms) XFree(syms);
    if (column < 0) return {0, -1};
    return {code, column};
  }

  // Maps sym onto the least recently used spare keycode. Spares stay mapped until reused or
  // until the injector goes away, so clients that read the mapping late still see sym.
  KeyCode map_spare(KeySym sym) {
    Display* d = display_.get();
    for (std::size_t tries = 0; tries < spare_lru_.size(); ++tries) {
      KeyCode code = spare_lru_.front();
      spare_lru_.pop_front();
      spare_lru_.push_back(code);
      bool pressed = std::any_of(held_keys_.begin(), held_keys_.end(),
                                 [&](auto& h) { return h.second == code; });
      if (pressed) continue;
      for (auto it = mapped_.begin(); it != mapped_.end(); ++it) {
        if (it->second == code) { mapped_.erase(it); break; }
      }
      KeySym syms[2] = {sym, sym};
      x11::ErrorTrap trap(d);
      XChangeKeyboardMapping(d, code, 2, syms, 1);
      if (trap.failed()) throw std::runtime_error("cannot map a spare key: " + trap.message());
      mapped_[sym] = code;
      return code;
    }
    throw std::runtime_error("no spare keycode to type this character");
  }

  void find_spare_keycodes() {
    Display* d = display_.get();
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code),
                                       max_code - min_code + 1, &per);
    if (!syms) return;
    // From the top: the highest codes are the least likely to be real keys.
    for (int code = max_code; code >= min_code && spare_lru_.size() < 16; --code) {
      bool empty = true;
      for (int i = 0; i < per; ++i)
        if (syms[(code - min_code) * per + i] != NoSymbol) { empty = false; break; }
      if (empty) {
        spare_lru_.push_back(static_cast<KeyCode>(code));
        spare_set_.insert(static_cast<KeyCode>(code));
      }
    }
    XFree(syms);
  }

  // Keeps Xlib's copy of the keyboard mapping current after layout changes.
  void refresh_mapping() {
    Display* d = display_.get();
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
  }

  // Runs one action under the lock with X errors trapped, and syncs so the action has
  // reached the server before the next message is handled.
  template <typename F>
  void act(const char* what, F&& body) {
    std::lock_guard lock(mutex_);
    x11::ErrorTrap trap(display_.get());
    body();
    if (trap.failed()) throw std::runtime_error(std::string(what) + " failed: " + trap.message());
  }

  std::mutex mutex_;
  x11::DisplayPtr display_;
  std::deque<KeyCode> spare_lru_;
  std::set<KeyCode> spare_set_;
  std::map<KeySym, KeyCode> mapped_;
  std::map<std::string, KeyCode> held_keys_;
  std::set<unsigned> held_buttons_;
  bool last_was_cr_ = false;
};

}  // namespace

std::unique_ptr<InputInjector> InputInjector::Create() {
  auto display = x11::open_display();
  if (!display) return nullptr;
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
    return nullptr;
  return std::make_unique<XTestInjector>(std::move(display));
}

}  // namespace quorvel::session
