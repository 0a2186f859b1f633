// The XTest injector against the test display: the pointer lands where asked, clicks and
// wheel steps reach a window we own, and typed characters (on the layout or not) arrive
// as the right symbols.
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <map>
#include <stdexcept>
#include <string_view>

#include <optional>
#include <string>
#include <vector>

#include "adhoc_session/clipboard.hpp"
#include "adhoc_session/input_injector.hpp"
#include "adhoc_session/screen_capturer.hpp"
#include "x11_test_window.hpp"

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
    window_.emplace(display_, 200, 150, 300, 200, 0x336699,
                    events | KeyPressMask | KeyReleaseMask);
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
  const std::pair<int, int> points[] = {{0, 0}, {w - 1, h - 1}, {123, 456}, {w / 2, h / 2}, {w - 1, 0}};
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
      {ButtonPress, 1}, {ButtonRelease, 1},
      {ButtonPress, 3}, {ButtonRelease, 3}, {ButtonPress, 3}, {ButtonRelease, 3},
      {ButtonPress, 2}, {ButtonRelease, 2},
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
        {"enter", XK_Return}, {"backspace", XK_BackSpace}, {"delete", XK_Delete},
        {"tab", XK_Tab}, {"esc", XK_Escape}, {"up", XK_Up}, {"down", XK_Down},
        {"left", XK_Left}, {"right", XK_Right}, {"home", XK_Home}, {"end", XK_End},
        {"pageup", XK_Prior}, {"pagedown", XK_Next}, {"insert", XK_Insert},
        {"ctrl", XK_Control_L}, {"alt", XK_Alt_L}, {"shift", XK_Shift_L}, {"win", XK_Super_L},
        {"capslock", XK_Caps_Lock}, {"space", XK_space}, {"numlock", XK_Num_Lock},
        {"scrolllock", XK_Scroll_Lock}, {"pause", XK_Pause}, {"printscreen", XK_Print},
        {"menu", XK_Menu}, {"rctrl", XK_Control_R}, {"ralt", XK_Alt_R}, {"rshift", XK_Shift_R},
        {"rwin", XK_Super_R}, {"altgr", XK_ISO_Level3_Shift}, {"clear", XK_Clear},
        {"help", XK_Help}, {"cancel", XK_Break}, {"volumemute", XF86XK_AudioMute},
        {"volumedown", XF86XK_AudioLowerVolume}, {"volumeup", XF86XK_AudioRaiseVolume},
        {"nexttrack", XF86XK_AudioNext}, {"prevtrack", XF86XK_AudioPrev},
        {"mediastop", XF86XK_AudioStop}, {"playpause", XF86XK_AudioPlay},
        {"browserback", XF86XK_Back}, {"browserforward", XF86XK_Forward},
        {"browserrefresh", XF86XK_Refresh}, {"browserstop", XF86XK_Stop},
        {"browsersearch", XF86XK_Search}, {"browserfavorites", XF86XK_Favorites},
        {"browserhome", XF86XK_HomePage}, {"launchmail", XF86XK_Mail},
        {"launchmedia", XF86XK_AudioMedia}, {"launchapp1", XF86XK_MyComputer},
        {"launchapp2", XF86XK_Calculator}, {"convert", XK_Henkan}, {"nonconvert", XK_Muhenkan},
        {"kana", XK_Hiragana_Katakana}, {"hangul", XK_Hangul}, {"hanja", XK_Hangul_Hanja},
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
  for (char32_t ch : {char32_t{0xd800}, char32_t{0x110000}, char32_t{0x01}, char32_t{0x7f}, char32_t{0x85}}) {
    EXPECT_THROW(injector_->type_char(ch), std::invalid_argument) << static_cast<unsigned>(ch);
    EXPECT_THROW(injector_->key_down(qs::Key::character(ch)), std::invalid_argument) << static_cast<unsigned>(ch);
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

}  // namespace

namespace {

// Without a reachable display the session runs without input and clipboard, and capture
// reports why it cannot start.
TEST(X11Unreachable, AdaptersReportMissingDisplay) {
  const char* shared = std::getenv("DISPLAY");
  const std::string previous = shared ? shared : "";
  setenv("DISPLAY", ":9999", 1);  // no server there
  EXPECT_EQ(qs::InputInjector::Create(), nullptr);
  EXPECT_EQ(qs::Clipboard::Create(), nullptr);
  EXPECT_THROW(qs::ScreenCapturer::Create(), std::runtime_error);
  setenv("DISPLAY", previous.c_str(), 1);
}

}  // namespace
