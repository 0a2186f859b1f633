// The XTest injector against the test display: the pointer lands where asked, clicks and
// wheel steps reach a window we own, and typed characters (on the layout or not) arrive
// as the right symbols.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <optional>
#include <string>
#include <vector>

#include "adhoc_session/clipboard.hpp"
#include "adhoc_session/input_injector.hpp"
#include "adhoc_session/screen_capturer.hpp"
#include "x11_test_window.hpp"

namespace qs = quorvel::session;

namespace {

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
  injector_->click("left", 1);
  injector_->click("right", 2);
  injector_->button_down("middle");
  injector_->button_up("middle");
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
  injector_->key_down("shift");
  injector_->key_down("a");
  injector_->key_up("a");
  injector_->key_up("shift");
  injector_->key_down("a");  // shift must be up again
  injector_->key_up("a");
  injector_->key_down("!");  // needs shift on this layout; added for the press only
  injector_->key_up("!");
  injector_->key_down("b");
  injector_->key_up("b");
  injector_->key_down("enter");
  injector_->key_up("enter");
  injector_->key_down("\u00f1");  // not on the layout
  injector_->key_up("\u00f1");
  EXPECT_EQ(read_typed(6), U"Aa!b\n\u00f1");
}

TEST_F(XTestInput, NamedKeysProduceTheirSymbols) {
  open_window(0);
  const std::pair<const char*, KeySym> keys[] = {
      {"esc", XK_Escape}, {"f1", XK_F1}, {"f12", XK_F12}, {"up", XK_Up}, {"pagedown", XK_Next},
      {"home", XK_Home}, {"delete", XK_Delete}, {"backspace", XK_BackSpace}, {"space", XK_space}};
  for (auto& [name, sym] : keys) {
    injector_->key_down(name);
    injector_->key_up(name);
  }
  std::vector<KeySym> seen;
  x11test::wait_for_event(display_, [&](XEvent& ev) {
    if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    if (ev.type == KeyPress) seen.push_back(XLookupKeysym(&ev.xkey, 0));
    return seen.size() >= std::size(keys);
  });
  ASSERT_EQ(seen.size(), std::size(keys));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], keys[i].second) << keys[i].first;
}

TEST_F(XTestInput, UnknownNamesAreRejected) {
  for (const char* key : {"NumLock", "F13x", "", "ab", "Enter", "\xff"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(injector_->key_down(key), std::invalid_argument);
    EXPECT_THROW(injector_->key_up(key), std::invalid_argument);
  }
  for (const char* button : {"Left", "x1", ""}) {
    EXPECT_THROW(injector_->click(button, 1), std::invalid_argument);
    EXPECT_THROW(injector_->button_down(button), std::invalid_argument);
  }
  EXPECT_THROW(injector_->click("left", 0), std::invalid_argument);
  for (char32_t ch : {char32_t{0xd800}, char32_t{0x110000}, char32_t{0x01}, char32_t{0x7f}})
    EXPECT_THROW(injector_->type_char(ch), std::invalid_argument) << static_cast<unsigned>(ch);
}

TEST_F(XTestInput, KeysLeftDownAreReleasedWhenTheInjectorGoes) {
  injector_->key_down("ctrl");
  injector_->button_down("left");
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
