// The XTest injector against the test display: the pointer lands where asked, clicks and
// wheel steps reach a window we own, and typed characters (on the layout or not) arrive
// as the right symbols.
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string_view>

#include <optional>
#include <string>
#include <vector>

#include "core/platform/port_unavailable.hpp"
#include "adhoc_session/desktop/clipboard.hpp"
#include "adhoc_session/desktop/input_injector.hpp"
#include "adhoc_session/desktop/screen_capturer.hpp"
#include "adhoc_session/desktop/x11/x11_test_window.hpp"

namespace qs = quorvel::session;

namespace {

// A key by any name the vocabulary knows ("shift", "NumLock", "a").
qs::Key k(std::string_view name) {
  const auto key = qs::parse_key(name);
  if (!key) throw std::invalid_argument("test names no key: " + std::string(name));
  return *key;
}

// What a client reading key presses sees, as code points.
char32_t code_point_of(KeySym sym) {
  if (sym == XK_Return) return U'\n';
  if (sym == XK_Tab) return U'\t';
  if ((sym & 0xff000000) == 0x01000000) return static_cast<char32_t>(sym & 0x00ffffff);
  if (sym < 0x100) return static_cast<char32_t>(sym);
  return 0;
}

class XTestInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x11test::have_display()) GTEST_SKIP() << "no DISPLAY";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    injector_ = qs::InputInjector::Create();
    ASSERT_NE(injector_, nullptr) << "XTest missing on the test display";
  }
  void TearDown() override {
    injector_.reset();
    window_.reset();
    if (display_) XCloseDisplay(display_);
  }

  std::pair<int, int> pointer() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  void open_window(long events) {
    window_.emplace(display_, 200, 150, 300, 200, 0x336699, events | KeyPressMask | KeyReleaseMask);
    XSetInputFocus(display_, window_->id(), RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }

  // Key presses the window sees until `want` characters arrived, as the client reads them.
  std::u32string read_typed(std::size_t want) {
    std::u32string got;
    x11test::wait_for_event(display_, [&](XEvent& ev) {
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.type == KeyPress) {
        char buf[16];
        KeySym sym = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        if (char32_t cp = code_point_of(sym)) got += cp;
      }
      return got.size() >= want;
    });
    return got;
  }

  Display* display_ = nullptr;
  std::unique_ptr<qs::InputInjector> injector_;
  std::optional<x11test::ColourWindow> window_;
};

TEST_F(XTestInput, PointerLandsOnTheRequestedPixel) {
  const int w = DisplayWidth(display_, DefaultScreen(display_));
  const int h = DisplayHeight(display_, DefaultScreen(display_));
  const std::pair<int, int> points[] = {
      {0, 0}, {w - 1, h - 1}, {123, 456}, {w / 2, h / 2}, {w - 1, 0}};
  for (auto [x, y] : points) {
    injector_->move_to(x, y);
    EXPECT_EQ(pointer(), std::make_pair(x, y));
  }
}

TEST_F(XTestInput, ClicksAndWheelReachTheWindowUnderThePointer) {
  open_window(ButtonPressMask | ButtonReleaseMask);
  injector_->move_to(260, 190);  // 60,40 inside the window
  injector_->click(qs::MouseButton::left, 1);
  injector_->click(qs::MouseButton::right, 2);
  injector_->button_down(qs::MouseButton::middle);
  injector_->button_up(qs::MouseButton::middle);
  injector_->scroll(2);
  injector_->scroll(-1);
  std::vector<std::pair<int, unsigned>> seen;  // (type, button)
  int x = -1, y = -1;
  x11test::wait_for_event(display_, [&](XEvent& ev) {
    if (ev.type == ButtonPress || ev.type == ButtonRelease) {
      seen.emplace_back(ev.type, ev.xbutton.button);
      x = ev.xbutton.x;
      y = ev.xbutton.y;
    }
    return seen.size() >= 14;
  });
  const std::vector<std::pair<int, unsigned>> expected = {
      {ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 3}, {ButtonRelease, 3},
      {ButtonPress, 3}, {ButtonRelease, 3}, {ButtonPress, 2}, {ButtonRelease, 2},
      {ButtonPress, 4}, {ButtonRelease, 4}, {ButtonPress, 4}, {ButtonRelease, 4},
      {ButtonPress, 5}, {ButtonRelease, 5}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(x, 60);
  EXPECT_EQ(y, 40);
}

TEST_F(XTestInput, TypesTextWhetherOrNotTheLayoutHasTheKeys) {
  open_window(0);
  // Plain, shifted, and characters the US layout lacks (mapped on a spare key).
  const std::u32string text = U"aZ!\u0416 \u00e9\u2713\U0001F4DE7\u0416\r\nx\ny\rz";
  for (char32_t ch : text) injector_->type_char(ch);
  // Each line break is one Return, whichever convention the text used.
  const std::u32string want = U"aZ!\u0416 \u00e9\u2713\U0001F4DE7\u0416\nx\ny\nz";
  EXPECT_EQ(read_typed(want.size()), want);
}

TEST_F(XTestInput, KeysByNameWithModifiersHeldByTheViewer) {
  open_window(0);
  injector_->key_down(k("shift"));
  injector_->key_down(k("a"));
  injector_->key_up(k("a"));
  injector_->key_up(k("shift"));
  injector_->key_down(k("a"));  // shift must be up again
  injector_->key_up(k("a"));
  injector_->key_down(k("!"));  // needs shift on this layout; added for the press only
  injector_->key_up(k("!"));
  injector_->key_down(k("b"));
  injector_->key_up(k("b"));
  injector_->key_down(k("enter"));
  injector_->key_up(k("enter"));
  injector_->key_down(k("\u00f1"));  // not on the layout
  injector_->key_up(k("\u00f1"));
  EXPECT_EQ(read_typed(6), U"Aa!b\n\u00f1");
}

// The symbol each named key must give, by the vocabulary's name, kept apart from the
// adapter's own table so a wrong or missing entry there shows.
KeySym expected_keysym(std::string_view name) {
  static const std::map<std::string_view, KeySym> table = [] {
    std::map<std::string_view, KeySym> t = {
        {"enter", XK_Return},
        {"backspace", XK_BackSpace},
        {"delete", XK_Delete},
        {"tab", XK_Tab},
        {"esc", XK_Escape},
        {"up", XK_Up},
        {"down", XK_Down},
        {"left", XK_Left},
        {"right", XK_Right},
        {"home", XK_Home},
        {"end", XK_End},
        {"pageup", XK_Prior},
        {"pagedown", XK_Next},
        {"insert", XK_Insert},
        {"ctrl", XK_Control_L},
        {"alt", XK_Alt_L},
        {"shift", XK_Shift_L},
        {"win", XK_Super_L},
        {"capslock", XK_Caps_Lock},
        {"space", XK_space},
        {"numlock", XK_Num_Lock},
        {"scrolllock", XK_Scroll_Lock},
        {"pause", XK_Pause},
        {"printscreen", XK_Print},
        {"menu", XK_Menu},
        {"rctrl", XK_Control_R},
        {"ralt", XK_Alt_R},
        {"rshift", XK_Shift_R},
        {"rwin", XK_Super_R},
        {"altgr", XK_ISO_Level3_Shift},
        {"clear", XK_Clear},
        {"help", XK_Help},
        {"cancel", XK_Break},
        {"volumemute", XF86XK_AudioMute},
        {"volumedown", XF86XK_AudioLowerVolume},
        {"volumeup", XF86XK_AudioRaiseVolume},
        {"nexttrack", XF86XK_AudioNext},
        {"prevtrack", XF86XK_AudioPrev},
        {"mediastop", XF86XK_AudioStop},
        {"playpause", XF86XK_AudioPlay},
        {"browserback", XF86XK_Back},
        {"browserforward", XF86XK_Forward},
        {"browserrefresh", XF86XK_Refresh},
        {"browserstop", XF86XK_Stop},
        {"browsersearch", XF86XK_Search},
        {"browserfavorites", XF86XK_Favorites},
        {"browserhome", XF86XK_HomePage},
        {"launchmail", XF86XK_Mail},
        {"launchmedia", XF86XK_AudioMedia},
        {"launchapp1", XF86XK_MyComputer},
        {"launchapp2", XF86XK_Calculator},
        {"convert", XK_Henkan},
        {"nonconvert", XK_Muhenkan},
        {"kana", XK_Hiragana_Katakana},
        {"hangul", XK_Hangul},
        {"hanja", XK_Hangul_Hanja},
        {"kanji", XK_Kanji},
    };
    static const char* const f[] = {"f1",  "f2",  "f3",  "f4",  "f5",  "f6",  "f7",  "f8",
                                    "f9",  "f10", "f11", "f12", "f13", "f14", "f15", "f16",
                                    "f17", "f18", "f19", "f20", "f21", "f22", "f23", "f24"};
    for (int i = 0; i < 24; ++i) t[f[i]] = XK_F1 + i;
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? NoSymbol : it->second;
}

// Every named key of the vocabulary, each pressed and released once, reaches the window as
// its symbol, whether the layout has a key for it or a spare key is mapped.
TEST_F(XTestInput, EveryNamedKeyProducesItsSymbol) {
  open_window(0);
  std::vector<KeySym> want, seen;
  for (std::size_t i = 0; i < qs::kNamedKeyCount; ++i) {
    const auto key = static_cast<qs::NamedKey>(i);
    const KeySym sym = expected_keysym(qs::key_name(key));
    ASSERT_NE(sym, static_cast<KeySym>(NoSymbol)) << "no expected symbol for " << qs::key_name(key);
    want.push_back(sym);
    injector_->key_down(qs::Key::named(key));
    injector_->key_up(qs::Key::named(key));
    // Read before the next key: spare keys are reused once all are taken.
    x11test::wait_for_event(display_, [&](XEvent& ev) {
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.type == KeyPress) seen.push_back(XLookupKeysym(&ev.xkey, 0));
      return seen.size() >= want.size();
    });
  }
  // Lock keys are toggled back, so later tests type as before.
  for (auto lock : {qs::NamedKey::capslock, qs::NamedKey::numlock}) {
    injector_->key_down(qs::Key::named(lock));
    injector_->key_up(qs::Key::named(lock));
  }
  XkbStateRec state{};
  XkbGetState(display_, XkbUseCoreKbd, &state);
  EXPECT_EQ(state.locked_mods & LockMask, 0u);
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], want[i]) << qs::key_name(static_cast<qs::NamedKey>(i)) << " gave "
                                << XKeysymToString(seen[i]);
  }
}

TEST_F(XTestInput, WhatHasNoKeyIsRejected) {
  EXPECT_THROW(injector_->click(qs::MouseButton::left, 0), std::invalid_argument);
  for (char32_t ch :
       {char32_t{0xd800}, char32_t{0x110000}, char32_t{0x01}, char32_t{0x7f}, char32_t{0x85}}) {
    EXPECT_THROW(injector_->type_char(ch), std::invalid_argument) << static_cast<unsigned>(ch);
    EXPECT_THROW(injector_->key_down(qs::Key::character(ch)), std::invalid_argument)
        << static_cast<unsigned>(ch);
  }
}

TEST_F(XTestInput, KeysLeftDownAreReleasedWhenTheInjectorGoes) {
  injector_->key_down(k("ctrl"));
  injector_->button_down(qs::MouseButton::left);
  KeyCode ctrl = XKeysymToKeycode(display_, XK_Control_L);
  char keys[32];
  XQueryKeymap(display_, keys);
  ASSERT_TRUE(keys[ctrl / 8] & (1 << (ctrl % 8)));
  injector_.reset();
  XQueryKeymap(display_, keys);
  EXPECT_FALSE(keys[ctrl / 8] & (1 << (ctrl % 8)));
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_FALSE(mask & Button1Mask);
}

// Keyboard layouts with a second, non-Latin group, each on a display of the test's own so
// the shared display keeps its layout whatever happens here.
class XTestLayouts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x11test::have_display()) GTEST_SKIP() << "no DISPLAY";
    if (std::system("command -v setxkbmap >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setxkbmap";
    xvfb_.emplace("1280x800x24");
    ASSERT_FALSE(xvfb_->name().empty()) << "private Xvfb did not start";
  }
  void TearDown() override {
    injector_.reset();
    window_.reset();
    if (display_) XCloseDisplay(display_);
    xvfb_.reset();  // the layout goes with the display
  }

  // Loads the layouts (e.g. "us,ru"), makes group `active` current, then starts the injector.
  void use_layout(const std::string& layouts, int active) {
    const std::string cmd = "setxkbmap -display " + xvfb_->name() + " -layout " + layouts;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Connected after the change: a client's copy of a whole new keymap can lag behind.
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(active));
    XSync(display_, False);
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    ASSERT_EQ(state.group, active);
    // Xlib loads its keymap copy and asks for keymap changes only at its first lookup. Left
    // to the first lookup in the test, this client was seen under load never to hear of the
    // spare keys being mapped and read their presses as no symbol; done here, before anything
    // is typed (as an application does at start), it always did.
    XkbKeycodeToKeysym(display_, 0, 0, 0);
    XSync(display_, False);
    injector_ = qs::InputInjector::Create();
    ASSERT_NE(injector_, nullptr);
    window_.emplace(display_, 100, 100, 300, 200, 0x336699, KeyPressMask | KeyReleaseMask);
    XSetInputFocus(display_, window_->id(), RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }

  // The keycode whose symbol in `group`, unshifted, is sym (0 when none).
  KeyCode key_in_group(KeySym sym, int group) {
    int min = 0, max = 0;
    XDisplayKeycodes(display_, &min, &max);
    for (int code = min; code <= max; ++code) {
      if (XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), group, 0) == sym)
        return static_cast<KeyCode>(code);
    }
    return 0;
  }

  struct Press {
    KeyCode code;
    KeySym sym;  // as the client reads it, in the group the event was made in
    bool ctrl;
    unsigned state = 0;  // the event's modifier and group state
  };
  std::vector<Press> presses(std::size_t want) {
    std::vector<Press> got;
    x11test::wait_for_event(display_, [&](XEvent& ev) {
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.type == KeyPress) {
        char buf[16];
        KeySym sym = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        got.push_back({static_cast<KeyCode>(ev.xkey.keycode), sym,
                       (ev.xkey.state & ControlMask) != 0, ev.xkey.state});
      }
      return got.size() >= want;
    });
    return got;
  }

  // Ctrl+ch as the viewer sends it; returns the press of ch.
  Press shortcut(char32_t ch) {
    const qs::Key ctrl = qs::Key::named(qs::NamedKey::ctrl);
    injector_->key_down(ctrl);
    injector_->key_down(qs::Key::character(ch));
    injector_->key_up(qs::Key::character(ch));
    injector_->key_up(ctrl);
    const auto got = presses(2);
    if (got.size() < 2) return {0, NoSymbol, false, 0};
    return got[1];
  }

  std::optional<x11test::PrivateXvfb> xvfb_;
  Display* display_ = nullptr;
  std::unique_ptr<qs::InputInjector> injector_;
  std::optional<x11test::ColourWindow> window_;
};

// Russian active on "us,ru": the key of "c" in the first group gives "с" (Cyrillic es) now,
// so typing "c" needs another key, while Ctrl+C must press that very key, as a Russian
// user's own keyboard does (applications match shortcuts by the key's Latin symbol).
TEST_F(XTestLayouts, SecondGroupActiveTypesLatinAndKeepsShortcutsOnTheirKeys) {
  use_layout("us,ru", 1);
  const KeyCode c_key = key_in_group(XK_c, 0);
  ASSERT_NE(c_key, 0);
  ASSERT_EQ(XkbKeycodeToKeysym(display_, c_key, 1, 0), static_cast<KeySym>(XK_Cyrillic_es));

  for (char32_t ch : {U'c', U'v', U'z', U'1'}) {
    const Press p = shortcut(ch);
    const KeySym latin = ch;
    EXPECT_EQ(p.code, key_in_group(latin, 0)) << "Ctrl+" << static_cast<char>(ch);
    EXPECT_TRUE(p.ctrl) << static_cast<char>(ch);
  }

  // Without a modifier the character itself arrives, whatever key gives it.
  injector_->type_char(U'c');
  injector_->key_down(qs::Key::character(U'x'));
  injector_->key_up(qs::Key::character(U'x'));
  const auto typed = presses(2);
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0].sym, static_cast<KeySym>(XK_c));
  EXPECT_EQ(typed[1].sym, static_cast<KeySym>(XK_x));
}

// Russian first on "ru,us": Latin letters live in the second group only.
TEST_F(XTestLayouts, LatinOnlyInTheSecondGroup) {
  use_layout("ru,us", 0);
  const KeyCode c_key = key_in_group(XK_c, 1);
  ASSERT_NE(c_key, 0);
  const Press p = shortcut(U'c');
  EXPECT_EQ(p.code, c_key);
  EXPECT_TRUE(p.ctrl);

  injector_->type_char(U'c');
  const auto typed = presses(1);
  ASSERT_EQ(typed.size(), 1u);
  // What the pressed key gives in the event's group, read from the server: this client's copy
  // of a spare key's new symbols can lag behind the press (Xlib's keymap cache).
  XkbDescPtr xkb = XkbGetMap(display_, XkbKeySymsMask, XkbUseCoreKbd);
  ASSERT_NE(xkb, nullptr);
  const int groups = XkbKeyNumGroups(xkb, typed[0].code);
  ASSERT_GE(groups, 1) << int(typed[0].code);
  const int group = XkbGroupForCoreState(typed[0].state) % groups;
  EXPECT_EQ(XkbKeySymEntry(xkb, typed[0].code, 0, group), static_cast<KeySym>(XK_c))
      << int(typed[0].code);
  XkbFreeKeyboard(xkb, 0, True);
}

// Russian alone: no key has a Latin "c"; the shortcut still gives Ctrl with a "c".
TEST_F(XTestLayouts, NoLatinGroupAtAll) {
  use_layout("ru", 0);
  ASSERT_EQ(key_in_group(XK_c, 0), 0);
  const Press p = shortcut(U'c');
  EXPECT_TRUE(p.ctrl);
  // Read from the server itself: this client's copy of a spare key's new symbols lags
  // behind on this layout (Xlib's own keymap cache, not the injector).
  XkbDescPtr xkb = XkbGetMap(display_, XkbKeySymsMask, XkbUseCoreKbd);
  ASSERT_NE(xkb, nullptr);
  ASSERT_GE(XkbKeyNumGroups(xkb, p.code), 1) << int(p.code);
  EXPECT_EQ(XkbKeySymEntry(xkb, p.code, 0, 0), static_cast<KeySym>(XK_c)) << int(p.code);
  XkbFreeKeyboard(xkb, 0, True);
}

}  // namespace

namespace {

// Without a reachable display the session runs without input and clipboard, and capture
// reports why it cannot start.
TEST(X11Unreachable, AdaptersReportMissingDisplay) {
  const char* shared = std::getenv("DISPLAY");
  const std::string previous = shared ? shared : "";
  setenv("DISPLAY", ":9999", 1);  // no server there
  EXPECT_THROW(qs::InputInjector::Create(), quorvel::PortUnavailable);
  EXPECT_THROW(qs::Clipboard::Create(), quorvel::PortUnavailable);
  EXPECT_THROW(qs::ScreenCapturer::Create(), quorvel::PortUnavailable);
  setenv("DISPLAY", previous.c_str(), 1);
}

}  // namespace
