// The SendInput injector under Wine: the pointer lands where asked, clicks reach a button
// we own, the wheel reaches our window, and typed text arrives in an EDIT we own.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adhoc_session/desktop/input_injector.hpp"
#include "adhoc_session/desktop/win/win_test_window.hpp"

namespace qs = quorvel::session;

namespace {

// A key by any name the vocabulary knows ("shift", "NumLock", "a").
qs::Key k(std::string_view name) {
  const auto key = qs::parse_key(name);
  if (!key) throw std::invalid_argument("test names no key: " + std::string(name));
  return *key;
}

struct KeyMessage {
  WPARAM vk;
  bool extended;
  bool ctrl;  // Ctrl down (GetKeyState) as the message was handled
  bool operator==(const KeyMessage&) const = default;
};

struct Seen {
  int clicks = 0;
  std::vector<int> wheel;
  std::vector<KeyMessage> key_downs;
  std::vector<WPARAM> key_ups;
} seen;

LRESULT CALLBACK record(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED) ++seen.clicks;
  if (msg == WM_MOUSEWHEEL) seen.wheel.push_back(GET_WHEEL_DELTA_WPARAM(wp));
  if (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN) {
    seen.key_downs.push_back({wp, ((lp >> 24) & 1) != 0, (GetKeyState(VK_CONTROL) & 0x8000) != 0});
    return 0;  // no menu mode after Alt or F10, no shortcuts of the system
  }
  if (msg == WM_KEYUP || msg == WM_SYSKEYUP) {
    seen.key_ups.push_back(wp);
    return 0;
  }
  if (msg == WM_SYSCHAR || msg == WM_SYSCOMMAND) return 0;
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The virtual key (as window messages carry it: one code for both Shift, Ctrl or Alt keys,
// told apart by the extended bit) each named key must give, by the vocabulary's name. Kept
// apart from the adapter's own table so a wrong or missing entry there shows.
std::optional<KeyMessage> expected_message(std::string_view name) {
  static const std::map<std::string_view, std::pair<WPARAM, bool>> table = [] {
    std::map<std::string_view, std::pair<WPARAM, bool>> t = {
        {"enter", {VK_RETURN, false}},
        {"backspace", {VK_BACK, false}},
        {"delete", {VK_DELETE, true}},
        {"tab", {VK_TAB, false}},
        {"esc", {VK_ESCAPE, false}},
        {"up", {VK_UP, true}},
        {"down", {VK_DOWN, true}},
        {"left", {VK_LEFT, true}},
        {"right", {VK_RIGHT, true}},
        {"home", {VK_HOME, true}},
        {"end", {VK_END, true}},
        {"pageup", {VK_PRIOR, true}},
        {"pagedown", {VK_NEXT, true}},
        {"insert", {VK_INSERT, true}},
        {"ctrl", {VK_CONTROL, false}},
        {"alt", {VK_MENU, false}},
        {"shift", {VK_SHIFT, false}},
        {"win", {VK_LWIN, true}},
        {"capslock", {VK_CAPITAL, false}},
        {"space", {VK_SPACE, false}},
        {"numlock", {VK_NUMLOCK, true}},
        {"scrolllock", {VK_SCROLL, false}},
        {"pause", {VK_PAUSE, false}},
        {"printscreen", {VK_SNAPSHOT, true}},
        {"menu", {VK_APPS, true}},
        {"rctrl", {VK_CONTROL, true}},
        {"ralt", {VK_MENU, true}},
        {"rshift", {VK_SHIFT, false}},
        {"rwin", {VK_RWIN, true}},
        {"altgr", {VK_MENU, true}},
        {"clear", {VK_CLEAR, false}},
        {"help", {VK_HELP, false}},
        {"cancel", {VK_CANCEL, true}},
        {"volumemute", {VK_VOLUME_MUTE, true}},
        {"volumedown", {VK_VOLUME_DOWN, true}},
        {"volumeup", {VK_VOLUME_UP, true}},
        {"nexttrack", {VK_MEDIA_NEXT_TRACK, true}},
        {"prevtrack", {VK_MEDIA_PREV_TRACK, true}},
        {"mediastop", {VK_MEDIA_STOP, true}},
        {"playpause", {VK_MEDIA_PLAY_PAUSE, true}},
        {"browserback", {VK_BROWSER_BACK, true}},
        {"browserforward", {VK_BROWSER_FORWARD, true}},
        {"browserrefresh", {VK_BROWSER_REFRESH, true}},
        {"browserstop", {VK_BROWSER_STOP, true}},
        {"browsersearch", {VK_BROWSER_SEARCH, true}},
        {"browserfavorites", {VK_BROWSER_FAVORITES, true}},
        {"browserhome", {VK_BROWSER_HOME, true}},
        {"launchmail", {VK_LAUNCH_MAIL, true}},
        {"launchmedia", {VK_LAUNCH_MEDIA_SELECT, true}},
        {"launchapp1", {VK_LAUNCH_APP1, true}},
        {"launchapp2", {VK_LAUNCH_APP2, true}},
        {"convert", {VK_CONVERT, false}},
        {"nonconvert", {VK_NONCONVERT, false}},
        {"kana", {VK_KANA, false}},
        {"hangul", {VK_HANGUL, false}},
        {"hanja", {VK_HANJA, false}},
        {"kanji", {VK_KANJI, false}},
    };
    static const char* const f[] = {"f1",  "f2",  "f3",  "f4",  "f5",  "f6",  "f7",  "f8",
                                    "f9",  "f10", "f11", "f12", "f13", "f14", "f15", "f16",
                                    "f17", "f18", "f19", "f20", "f21", "f22", "f23", "f24"};
    for (int i = 0; i < 24; ++i) t[f[i]] = {static_cast<WPARAM>(VK_F1 + i), false};
    return t;
  }();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return KeyMessage{it->second.first, it->second.second, false};
}

class SendInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wintest::display_available()) GTEST_SKIP() << "no display for Wine";
    seen = {};
    injector_ = qs::InputInjector::Create();
    ASSERT_NE(injector_, nullptr);
  }
  void TearDown() override {
    injector_.reset();
    for (HWND w : windows_) DestroyWindow(w);
    wintest::pump_for(std::chrono::milliseconds(50));
  }

  HWND top_window(int x, int y, int w, int h) {
    HWND hwnd = wintest::colour_window(x, y, w, h, RGB(0x33, 0x66, 0x99), record);
    windows_.push_back(hwnd);
    SetForegroundWindow(hwnd);
    wintest::pump_until([&] { return GetForegroundWindow() == hwnd; });
    return hwnd;
  }

  HWND edit_in(HWND parent) {
    HWND edit =
        CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0,
                        0, 300, 200, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetFocus(edit);
    wintest::pump_until([&] { return GetFocus() == edit; });
    return edit;
  }

  static std::wstring text_of(HWND w) {
    std::wstring s(static_cast<std::size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
    s.resize(static_cast<std::size_t>(GetWindowTextW(w, s.data(), static_cast<int>(s.size()))));
    return s;
  }

  // Waits until the EDIT holds exactly `want` (or time runs out) and returns what it holds.
  static std::wstring wait_text(HWND edit, const std::wstring& want) {
    wintest::pump_until([&] { return text_of(edit) == want; });
    return text_of(edit);
  }

  std::unique_ptr<qs::InputInjector> injector_;
  std::vector<HWND> windows_;
};

// Pointer positions are physical pixels, like the captured frames (see gdi_capture_test).
TEST_F(SendInputTest, TheProcessIsPerMonitorDpiAware) {
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()),
            DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST_F(SendInputTest, PointerLandsOnEveryRequestedPixel) {
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  std::vector<POINT> points = {{0, 0},         {w - 1, h - 1}, {123, 456},
                               {w / 2, h / 2}, {w - 1, 0},     {0, h - 1}};
  for (int x = 0; x < w; x += 37) points.push_back({x, (x * 7) % h});
  for (int y = 0; y < h; y += 29) points.push_back({(y * 11) % w, y});
  for (POINT p : points) {
    injector_->move_to(p.x, p.y);
    POINT at{};
    // The cursor position is updated as the move is processed; wait for it, do not race it.
    wintest::pump_until(
        [&] {
          GetCursorPos(&at);
          return at.x == p.x && at.y == p.y;
        },
        std::chrono::seconds(5));
    ASSERT_EQ(at.x, p.x) << "moving to " << p.x << "," << p.y;
    ASSERT_EQ(at.y, p.y) << "moving to " << p.x << "," << p.y;
  }
}

// The X server's own pointer follows, as seen by a Linux program.
TEST_F(SendInputTest, TheXPointerFollows) {
  if (wintest::run_unix("command -v xdotool >/dev/null && echo found") != "found\n")
    GTEST_SKIP() << "xdotool not reachable from Wine";
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  const POINT points[] = {{777, 333}, {0, 0}, {w - 1, h - 1}};
  for (POINT p : points) {
    injector_->move_to(p.x, p.y);
    const std::string want = "x:" + std::to_string(p.x) + " y:" + std::to_string(p.y);
    std::string location;
    for (int attempt = 0; attempt < 20; ++attempt) {
      location = wintest::run_unix("xdotool getmouselocation");
      location = location.substr(0, location.find(" screen"));
      if (location == want) break;
      wintest::pump_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(location, want);
  }
}

TEST_F(SendInputTest, ClicksReachAButtonAndTheWheelReachesTheWindow) {
  HWND top = top_window(200, 150, 300, 200);
  HWND button = CreateWindowExW(0, L"BUTTON", L"Press", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 50,
                                50, 120, 40, top, nullptr, GetModuleHandleW(nullptr), nullptr);
  wintest::pump_for(std::chrono::milliseconds(100));
  POINT centre{110, 70};
  ClientToScreen(top, &centre);
  injector_->move_to(centre.x, centre.y);
  injector_->click(qs::MouseButton::left, 1);
  EXPECT_TRUE(wintest::pump_until([] { return seen.clicks == 1; })) << seen.clicks;
  // A press and release made separately is a click too; the right button is not.
  injector_->button_down(qs::MouseButton::left);
  injector_->button_up(qs::MouseButton::left);
  EXPECT_TRUE(wintest::pump_until([] { return seen.clicks == 2; })) << seen.clicks;
  injector_->click(qs::MouseButton::right, 1);
  wintest::pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(seen.clicks, 2);
  DestroyWindow(button);

  SetFocus(top);
  POINT inside{20, 20};
  ClientToScreen(top, &inside);
  injector_->move_to(inside.x, inside.y);
  injector_->scroll(2);
  injector_->scroll(-1);
  wintest::pump_until([] { return seen.wheel.size() >= 2; });
  EXPECT_EQ(seen.wheel, (std::vector<int>{2 * WHEEL_DELTA, -WHEEL_DELTA}));
}

TEST_F(SendInputTest, TypesAnyUnicodeTextIntoAnEdit) {
  HWND edit = edit_in(top_window(200, 150, 300, 200));
  const std::u32string text = U"aZ!\u0416 \u00e9\u2713\U0001F4DE\n7\r\n8\r9";
  for (char32_t ch : text) injector_->type_char(ch);
  // Each line break is one Enter, whichever convention the text used.
  const std::wstring want = L"aZ!\u0416 \u00e9\u2713\U0001F4DE\r\n7\r\n8\r\n9";
  EXPECT_EQ(wait_text(edit, want), want);
}

TEST_F(SendInputTest, KeysByNameWithModifiersHeldByTheViewer) {
  HWND edit = edit_in(top_window(200, 150, 300, 200));
  auto press = [&](const char* name) {
    injector_->key_down(k(name));
    injector_->key_up(k(name));
  };
  injector_->key_down(k("shift"));
  press("a");
  injector_->key_up(k("shift"));
  press("a");  // shift is up again
  press("!");  // needs shift on this layout: added around the press
  press("b");
  press("\u00e9");  // no key for it on this layout: sent as a Unicode key
  press("enter");
  press("x");
  press("backspace");
  press("left");
  press("c");
  EXPECT_EQ(wait_text(edit, L"Aa!b\u00e9c\r\n"), L"Aa!b\u00e9c\r\n");
}

// Every named key of the vocabulary, each pressed and released once, reaches the focused
// window as its virtual key.
TEST_F(SendInputTest, EveryNamedKeyArrivesAsItsVirtualKey) {
  HWND top = top_window(200, 150, 300, 200);
  SetFocus(top);
  wintest::pump_until([&] { return GetFocus() == top; });
  const bool caps = GetKeyState(VK_CAPITAL) & 1, num = GetKeyState(VK_NUMLOCK) & 1,
             scroll = GetKeyState(VK_SCROLL) & 1;
  std::vector<KeyMessage> want;
  for (std::size_t i = 0; i < qs::kNamedKeyCount; ++i) {
    const auto key = static_cast<qs::NamedKey>(i);
    const auto expected = expected_message(qs::key_name(key));
    ASSERT_TRUE(expected) << "no expected virtual key for " << qs::key_name(key);
    want.push_back(*expected);
    injector_->key_down(qs::Key::named(key));
    injector_->key_up(qs::Key::named(key));
  }
  wintest::pump_until([&] { return seen.key_ups.size() >= want.size(); });
  const std::vector<KeyMessage> got = seen.key_downs;
  // Lock keys toggled back, so later tests (and programs) type as before.
  const auto toggle = [&](BYTE vk, qs::NamedKey key, bool was) {
    if (((GetKeyState(vk) & 1) != 0) == was) return;
    injector_->key_down(qs::Key::named(key));
    injector_->key_up(qs::Key::named(key));
  };
  toggle(VK_CAPITAL, qs::NamedKey::capslock, caps);
  toggle(VK_NUMLOCK, qs::NamedKey::numlock, num);
  toggle(VK_SCROLL, qs::NamedKey::scrolllock, scroll);
  wintest::pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ((GetKeyState(VK_CAPITAL) & 1) != 0, caps);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].vk, want[i].vk) << qs::key_name(static_cast<qs::NamedKey>(i));
    EXPECT_EQ(got[i].extended, want[i].extended) << qs::key_name(static_cast<qs::NamedKey>(i));
  }
}

// The X layout is changed under Wine, which follows it; restored whatever the test does.
class XLayoutSwitch {
 public:
  explicit XLayoutSwitch(const std::string& layout) {
    previous_ = wintest::run_unix("setxkbmap -query | sed -n 's/^layout: *//p'");
    while (!previous_.empty() && (previous_.back() == '\n' || previous_.back() == ' '))
      previous_.pop_back();
    if (previous_.empty() || previous_[0] == '<') previous_ = "us";
    ok_ = wintest::run_unix("setxkbmap " + layout + " && echo done") == "done\n";
    // Wine workaround: Wine reads the new map only when it handles the X server's notice of
    // it, so the test pumps messages for a while first.
    wintest::pump_for(std::chrono::milliseconds(300));
  }
  ~XLayoutSwitch() {
    wintest::run_unix("setxkbmap " + previous_);
    wintest::pump_for(std::chrono::milliseconds(300));
  }
  bool ok() const { return ok_; }

 private:
  std::string previous_;
  bool ok_ = false;
};

HKL foreground_layout() {
  return GetKeyboardLayout(GetWindowThreadProcessId(GetForegroundWindow(), nullptr));
}

// On a Cyrillic layout "c" has no key: plain "c" arrives as the character, while Ctrl+C,
// Ctrl+V, Ctrl+Z and Alt+F go as the keys of those letters so applications see shortcuts.
TEST_F(SendInputTest, ShortcutsKeepTheirKeysOnACyrillicLayout) {
  if (wintest::run_unix("command -v setxkbmap >/dev/null && echo found") != "found\n")
    GTEST_SKIP() << "setxkbmap not reachable from Wine";
  HWND top = top_window(200, 150, 300, 200);
  SetFocus(top);
  wintest::pump_until([&] { return GetFocus() == top; });
  XLayoutSwitch russian("ru");
  ASSERT_TRUE(russian.ok());
  ASSERT_EQ(VkKeyScanExW(L'c', foreground_layout()), -1) << "the layout still has a key for c";

  const qs::Key ctrl = qs::Key::named(qs::NamedKey::ctrl);
  for (char32_t ch : {U'c', U'v', U'z', U'0'}) {
    seen.key_downs.clear();
    injector_->key_down(ctrl);
    injector_->key_down(qs::Key::character(ch));
    injector_->key_up(qs::Key::character(ch));
    injector_->key_up(ctrl);
    wintest::pump_until([] { return seen.key_downs.size() >= 2; });
    ASSERT_EQ(seen.key_downs.size(), 2u) << static_cast<char>(ch);
    const WPARAM vk = ch >= U'a' ? ch - 32 : ch;
    EXPECT_EQ(seen.key_downs[1], (KeyMessage{vk, false, true}))
        << static_cast<char>(ch) << " gave " << seen.key_downs[1].vk;
  }

  // Without a modifier: the Latin letter as a character, the Cyrillic one by its own key.
  HWND edit = edit_in(top);
  for (const char* name : {"c", "\xd0\xb6", "1"}) {
    injector_->key_down(k(name));
    injector_->key_up(k(name));
  }
  EXPECT_EQ(wait_text(edit, L"c\u04361"), L"c\u04361");
}

TEST_F(SendInputTest, WhatHasNoKeyIsRejected) {
  EXPECT_THROW(injector_->click(qs::MouseButton::left, 0), std::invalid_argument);
  for (char32_t ch :
       {char32_t{0xd800}, char32_t{0x110000}, char32_t{0x01}, char32_t{0x7f}, char32_t{0x85}}) {
    EXPECT_THROW(injector_->type_char(ch), std::invalid_argument) << static_cast<unsigned>(ch);
    EXPECT_THROW(injector_->key_down(qs::Key::character(ch)), std::invalid_argument)
        << static_cast<unsigned>(ch);
  }
}

TEST_F(SendInputTest, KeysLeftDownAreReleasedWhenTheInjectorGoes) {
  HWND edit = edit_in(top_window(200, 150, 300, 200));
  injector_->key_down(k("shift"));
  wintest::pump_until([] { return (GetKeyState(VK_SHIFT) & 0x8000) != 0; });
  injector_.reset();
  // With shift released, a fresh injector types lower case.
  injector_ = qs::InputInjector::Create();
  injector_->key_down(k("q"));
  injector_->key_up(k("q"));
  EXPECT_EQ(wait_text(edit, L"q"), L"q");
}

}  // namespace
