// InputInjector on the XTest extension: pointer moves on the root window, buttons and the
// wheel as button events, named keys through their keysyms and typed text through keysyms
// bound for the moment to a spare keycode when the keyboard map has none.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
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

#include "adhoc_session/desktop/input_injector.hpp"
#include "core/platform/port_unavailable.hpp"
#include "adhoc_session/desktop/x11/x11_display.hpp"

namespace quorvel::session {
namespace {

// No default: the compiler points out a named key without a keysym.
KeySym keysym_for(NamedKey key) {
  switch (key) {
    case NamedKey::enter:
      return XK_Return;
    case NamedKey::backspace:
      return XK_BackSpace;
    case NamedKey::del:
      return XK_Delete;
    case NamedKey::tab:
      return XK_Tab;
    case NamedKey::esc:
      return XK_Escape;
    case NamedKey::up:
      return XK_Up;
    case NamedKey::down:
      return XK_Down;
    case NamedKey::left:
      return XK_Left;
    case NamedKey::right:
      return XK_Right;
    case NamedKey::home:
      return XK_Home;
    case NamedKey::end:
      return XK_End;
    case NamedKey::pageup:
      return XK_Prior;
    case NamedKey::pagedown:
      return XK_Next;
    case NamedKey::insert:
      return XK_Insert;
    case NamedKey::ctrl:
      return XK_Control_L;
    case NamedKey::alt:
      return XK_Alt_L;
    case NamedKey::shift:
      return XK_Shift_L;
    case NamedKey::win:
      return XK_Super_L;
    case NamedKey::capslock:
      return XK_Caps_Lock;
    case NamedKey::space:
      return XK_space;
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
      return XK_F1 + (static_cast<int>(key) - static_cast<int>(NamedKey::f1));
    case NamedKey::numlock:
      return XK_Num_Lock;
    case NamedKey::scrolllock:
      return XK_Scroll_Lock;
    case NamedKey::pause:
      return XK_Pause;
    case NamedKey::printscreen:
      return XK_Print;
    case NamedKey::menu:
      return XK_Menu;
    case NamedKey::rctrl:
      return XK_Control_R;
    case NamedKey::ralt:
      return XK_Alt_R;
    case NamedKey::rshift:
      return XK_Shift_R;
    case NamedKey::rwin:
      return XK_Super_R;
    case NamedKey::altgr:
      return XK_ISO_Level3_Shift;
    case NamedKey::clear:
      return XK_Clear;
    case NamedKey::help:
      return XK_Help;
    case NamedKey::cancel:
      return XK_Break;  // what Ctrl+Pause gives on X layouts
    case NamedKey::volumemute:
      return XF86XK_AudioMute;
    case NamedKey::volumedown:
      return XF86XK_AudioLowerVolume;
    case NamedKey::volumeup:
      return XF86XK_AudioRaiseVolume;
    case NamedKey::nexttrack:
      return XF86XK_AudioNext;
    case NamedKey::prevtrack:
      return XF86XK_AudioPrev;
    case NamedKey::mediastop:
      return XF86XK_AudioStop;
    case NamedKey::playpause:
      return XF86XK_AudioPlay;
    case NamedKey::browserback:
      return XF86XK_Back;
    case NamedKey::browserforward:
      return XF86XK_Forward;
    case NamedKey::browserrefresh:
      return XF86XK_Refresh;
    case NamedKey::browserstop:
      return XF86XK_Stop;
    case NamedKey::browsersearch:
      return XF86XK_Search;
    case NamedKey::browserfavorites:
      return XF86XK_Favorites;
    case NamedKey::browserhome:
      return XF86XK_HomePage;
    case NamedKey::launchmail:
      return XF86XK_Mail;
    case NamedKey::launchmedia:
      return XF86XK_AudioMedia;
    case NamedKey::launchapp1:
      return XF86XK_MyComputer;
    case NamedKey::launchapp2:
      return XF86XK_Calculator;
    case NamedKey::convert:
      return XK_Henkan;
    case NamedKey::nonconvert:
      return XK_Muhenkan;
    case NamedKey::kana:
      return XK_Hiragana_Katakana;
    case NamedKey::hangul:
      return XK_Hangul;
    case NamedKey::hanja:
      return XK_Hangul_Hanja;
    case NamedKey::kanji:
      return XK_Kanji;
  }
  throw std::invalid_argument("no keysym for " + std::string(key_name(key)));
}

// Latin-1 code points are their own keysyms; everything else has the Unicode keysym form.
KeySym keysym_for(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    default:
      break;
  }
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    throw std::invalid_argument("not a Unicode character");
  if (!is_typeable(cp))
    throw std::invalid_argument("no key for control character " + std::to_string(cp));
  if (cp < 0x100) return cp;
  return 0x01000000 + cp;
}

unsigned button_number(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return 1;
    case MouseButton::middle:
      return 2;
    case MouseButton::right:
      return 3;
  }
  throw std::invalid_argument("unknown mouse button");
}

// The server's keyboard map as XKB sees it: per key, its groups (layouts) and in each the
// symbols by shift level. Read afresh for every action, so layout switches count at once.
class KeyboardMap {
 public:
  explicit KeyboardMap(Display* d) : d_(d) {
    xkb_ = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    XkbStateRec state{};
    if (xkb_ && XkbGetState(d, XkbUseCoreKbd, &state) == Success) group_ = state.group;
  }
  ~KeyboardMap() {
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  }
  KeyboardMap(const KeyboardMap&) = delete;
  KeyboardMap& operator=(const KeyboardMap&) = delete;

  int active_group() const { return group_; }

  // A key giving sym in `group` (the active one when -1) at level 0 (plain) or 1 (Shift),
  // skipping the codes in `skip`: {code, level}, or {0, -1}.
  std::pair<KeyCode, int> find(KeySym sym, int group, const std::set<KeyCode>& skip) const {
    if (!xkb_) return find_core(sym, skip);
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      const auto kc = static_cast<KeyCode>(code);
      if (skip.count(kc)) continue;
      const int g = effective_group(kc, group < 0 ? group_ : group, group >= 0);
      if (g < 0) continue;
      const int width = XkbKeyGroupWidth(xkb_, kc, g);
      for (int level = 0; level < width && level < 2; ++level) {
        if (XkbKeySymEntry(xkb_, kc, level, g) != sym) continue;
        if (level == 0 || shift_gives_level_1(kc, g)) return {kc, level};
      }
      // A lone lower-case symbol also yields its upper case with Shift (XConvertCase).
      if (width == 1) {
        KeySym lower, upper;
        XConvertCase(XkbKeySymEntry(xkb_, kc, 0, g), &lower, &upper);
        if (upper == sym && lower != upper) return {kc, 1};
      }
    }
    return {0, -1};
  }

 private:
  // The group a key uses while `group` is active, by the key's own rule for groups it lacks.
  // With `exact`, only a key that really has that group counts.
  int effective_group(KeyCode kc, int group, bool exact) const {
    const int n = XkbKeyNumGroups(xkb_, kc);
    if (n <= 0) return -1;
    if (group < n) return group;
    if (exact) return -1;
    const unsigned char info = XkbKeyGroupInfo(xkb_, kc);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbClampIntoRange:
        return n - 1;
      case XkbRedirectIntoRange: {
        const int target = XkbOutOfRangeGroupNumber(info);
        return target < n ? target : 0;
      }
      default:
        return group % n;
    }
  }

  bool shift_gives_level_1(KeyCode kc, int g) const {
    const XkbKeyTypePtr type = XkbKeyKeyType(xkb_, kc, g);
    if (!type) return false;
    for (int i = 0; i < type->map_count; ++i) {
      const XkbKTMapEntryRec& e = type->map[i];
      if (e.active && e.level == 1 && e.mods.mask == ShiftMask) return true;
    }
    return false;
  }

  // Without XKB: the core map's first two columns, one group.
  std::pair<KeyCode, int> find_core(KeySym sym, const std::set<KeyCode>& skip) const {
    KeyCode code = XKeysymToKeycode(d_, sym);
    if (!code || skip.count(code)) return {0, -1};
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d_, code, 1, &per);
    int column = -1;
    for (int i = 0; syms && i < per && i < 2; ++i) {
      if (syms[i] == sym) {
        column = i;
        break;
      }
    }
    if (syms) XFree(syms);
    return column < 0 ? std::make_pair(KeyCode{0}, -1) : std::make_pair(code, column);
  }

  Display* d_;
  XkbDescPtr xkb_ = nullptr;
  int group_ = 0;
};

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
    for (auto& [key, code] : held_keys_) XTestFakeKeyEvent(d, code, False, CurrentTime);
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

  void button_down(MouseButton button) override {
    unsigned b = button_number(button);
    act("button press", [&] {
      XTestFakeButtonEvent(display_.get(), b, True, CurrentTime);
      held_buttons_.insert(b);
    });
  }

  void button_up(MouseButton button) override {
    unsigned b = button_number(button);
    act("button release", [&] {
      XTestFakeButtonEvent(display_.get(), b, False, CurrentTime);
      held_buttons_.erase(b);
    });
  }

  void click(MouseButton button, int count) override {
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

  void key_down(Key key) override {
    KeySym sym = key.is_named() ? keysym_for(key.named_key()) : keysym_for(key.character());
    act("key press", [&] {
      refresh_mapping();
      auto held = held_keys_.find(key);
      if (held != held_keys_.end()) {  // autorepeat: press the same key again
        XTestFakeKeyEvent(display_.get(), held->second, True, CurrentTime);
        return;
      }
      KeyboardMap map(display_.get());
      KeyCode code = 0;
      if (!key.is_named() && is_shortcut_character(key.character()) && shortcut_modifier_held())
        code = shortcut_key(map, key.character());
      if (code) {
        XTestFakeKeyEvent(display_.get(), code, True, CurrentTime);
      } else {
        code = press(map, sym);
      }
      held_keys_[key] = code;
    });
  }

  void key_up(Key key) override {
    KeySym sym = key.is_named() ? keysym_for(key.named_key()) : keysym_for(key.character());
    act("key release", [&] {
      refresh_mapping();
      KeyCode code;
      auto held = held_keys_.find(key);
      if (held != held_keys_.end()) {
        code = held->second;
        held_keys_.erase(held);
      } else {
        // Released without our press (e.g. pressed before the session): release its key if any.
        KeyboardMap map(display_.get());
        code = locate(map, sym).first;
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
      KeyboardMap map(display_.get());
      KeyCode code = press(map, sym);
      XTestFakeKeyEvent(display_.get(), code, False, CurrentTime);
    });
  }

 private:
  // Presses the key for sym, with Shift around the press when the layout needs it, or on a
  // spare keycode mapped to sym when the layout has no key for it. Returns the keycode.
  KeyCode press(const KeyboardMap& map, KeySym sym) {
    Display* d = display_.get();
    auto [code, level] = locate(map, sym);
    KeyCode shift = map.find(XK_Shift_L, -1, spare_set_).first;
    if (code && level == 1 && !shift_held() && !shift) code = 0;  // no Shift key: use a spare
    if (code && level == 1 && !shift_held()) {
      XTestFakeKeyEvent(d, shift, True, CurrentTime);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, shift, False, CurrentTime);
      return code;
    }
    if (!code) code = map_spare(sym);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    return code;
  }

  // The key of a Latin letter or digit for a shortcut: the one giving it in the active group
  // when there is one, else the one giving it in the first group that has it (on "us,ru"
  // with Russian active, Ctrl+C presses the key whose first-group symbol is "c", as a
  // physical keyboard would). Shift is left as the viewer holds it. 0: no such key.
  KeyCode shortcut_key(const KeyboardMap& map, char32_t ch) {
    const KeySym sym = (ch >= U'A' && ch <= U'Z') ? ch + 32 : ch;
    if (auto found = map.find(sym, -1, spare_set_); found.first) return found.first;
    for (int group = 0; group < XkbNumKbdGroups; ++group) {
      if (group == map.active_group()) continue;
      if (auto found = map.find(sym, group, spare_set_); found.first) return found.first;
    }
    return 0;
  }

  bool shift_held() const {
    for (auto& [key, code] : held_keys_)
      if (key == Key::named(NamedKey::shift) || key == Key::named(NamedKey::rshift)) return true;
    return false;
  }

  bool shortcut_modifier_held() const {
    for (auto& [key, code] : held_keys_)
      if (key.is_named() && is_shortcut_modifier(key.named_key())) return true;
    return false;
  }

  // The layout's keycode for sym in the active group and the level it sits at (0 plain,
  // 1 shifted); keys that need another level count as missing, as do spares we mapped for
  // other symbols.
  std::pair<KeyCode, int> locate(const KeyboardMap& map, KeySym sym) {
    auto mapped = mapped_.find(sym);
    if (mapped != mapped_.end()) return {mapped->second, 0};
    return map.find(sym, -1, spare_set_);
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
        if (it->second == code) {
          mapped_.erase(it);
          break;
        }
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
    KeySym* syms =
        XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
    if (!syms) return;
    // From the top: the highest codes are the least likely to be real keys.
    for (int code = max_code; code >= min_code && spare_lru_.size() < 16; --code) {
      bool empty = true;
      for (int i = 0; i < per; ++i)
        if (syms[(code - min_code) * per + i] != NoSymbol) {
          empty = false;
          break;
        }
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
  std::map<Key, KeyCode> held_keys_;
  std::set<unsigned> held_buttons_;
  bool last_was_cr_ = false;
};

}  // namespace

std::unique_ptr<InputInjector> InputInjector::Create() {
  auto display = x11::open_display();
  if (!display) throw PortUnavailable("input: cannot open the X display");
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
    throw PortUnavailable("input: the X server has no XTEST extension");
  return std::make_unique<XTestInjector>(std::move(display));
}

}  // namespace quorvel::session
