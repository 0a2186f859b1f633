// The platform renderer keeps the WindowToolkit contract on a real display: the window's
// properties, timers, work posted from other threads, the close button, text updates and
// actions that replace the screen they belong to.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "adhoc/toolkit/toolkit_testing.hpp"
#include "adhoc/toolkit/window.hpp"
#include "adhoc/toolkit/screen_grab.hpp"

namespace quorvel::adhoc {
namespace {

using namespace std::chrono_literals;
constexpr auto WAIT = 20s;

class Toolkit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::display_available()) GTEST_SKIP() << "no display";
    try {
      tk_ = WindowToolkit::Create();
    } catch (const WindowError& e) {
      GTEST_SKIP() << "no display: " << e.what();
    }
    WindowSpec geom;
    geom.title = "Kelvora Support ✓";
    geom.width = 420;
    geom.height = 340;
    geom.x = 100;
    geom.y = 120;
    tk_->create(geom);
  }

  bool wait_for(const std::function<bool()>& cond) { return pump_until(*tk_, cond, WAIT); }

  static Widget label(const std::string& id, const std::string& text) {
    Widget w;
    w.kind = WidgetKind::Text;
    w.id = id;
    w.text = text;
    w.font = ui_font(10);
    w.fg = FG_LIGHT;
    return w;
  }
  static Widget button(const std::string& text, std::function<void()> fn) {
    Widget w;
    w.kind = WidgetKind::Button;
    w.text = text;
    w.font = ui_font(10, true);
    w.fg = WHITE;
    w.bg = BRAND_BLUE;
    w.active_bg = BRAND_BLUE;
    w.ipad_x = 20;
    w.ipad_y = 8;
    w.stretch = true;
    w.margin_x = 40;
    w.pad_top = w.pad_bottom = 14;
    w.hand_cursor = true;
    w.on_click = std::move(fn);
    return w;
  }

  std::unique_ptr<WindowToolkit> tk_;
};

TEST_F(Toolkit, WindowHasTheRequestedTitleSizeAndStaysOnTopUnresizable) {
  auto info = native_window_info(*tk_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "Kelvora Support ✓");
  EXPECT_TRUE(info->topmost);
  EXPECT_FALSE(info->resizable);
  EXPECT_EQ(info->width, 420);
  EXPECT_EQ(info->height, 340);

  tk_->set_geometry(320, 170, 200, 220);
  ASSERT_TRUE(wait_for([&] {
    auto now = native_window_info(*tk_);
    return now && now->width == 320 && now->height == 170;
  }));
  info = native_window_info(*tk_);
  EXPECT_FALSE(info->resizable) << "a new size must stay fixed";
  EXPECT_TRUE(info->topmost);
}

TEST_F(Toolkit, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  std::vector<std::string> fired;
  tk_->start_timer(60ms, [&] { fired.push_back("60"); });
  tk_->start_timer(10ms, [&] {
    fired.push_back("10");
    // Re-armed from its own callback, as the screens' repeating timers are.
    tk_->start_timer(10ms, [&] { fired.push_back("10+10"); });
  });
  TimerId cancelled = tk_->start_timer(30ms, [&] { fired.push_back("cancelled"); });
  tk_->start_timer(200ms, [&] { fired.push_back("200"); });
  tk_->cancel_timer(cancelled);
  tk_->cancel_timer(987654);  // unknown: ignored
  ASSERT_TRUE(wait_for([&] { return fired.size() == 4; }));
  EXPECT_EQ(fired, (std::vector<std::string>{"10", "10+10", "60", "200"}));
}

TEST_F(Toolkit, RunReturnsWhenATimerDestroysTheWindowAndNothingFiresAfter) {
  bool late = false;
  tk_->start_timer(20ms, [&] { tk_->destroy(); });
  tk_->start_timer(80ms, [&] { late = true; });
  tk_->run();
  EXPECT_TRUE(tk_->destroyed());
  pump_until(
      *tk_, [] { return false; }, 200ms);
  EXPECT_FALSE(late);
  tk_->run();      // returns at once
  tk_->destroy();  // idempotent
}

TEST_F(Toolkit, WorkPostedFromOtherThreadsRunsOnTheWindowThreadInOrder) {
  const auto window_thread = std::this_thread::get_id();
  constexpr int threads = 4, per_thread = 50;
  std::map<int, std::vector<int>> seen;
  std::atomic<int> off_thread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i)
        tk_->post_to_ui([&, t, i] {
          if (std::this_thread::get_id() != window_thread) ++off_thread;
          seen[t].push_back(i);
        });
    });
  for (auto& p : posters) p.join();
  ASSERT_TRUE(wait_for([&] {
    int n = 0;
    for (auto& [t, v] : seen) n += static_cast<int>(v.size());
    return n == threads * per_thread;
  }));
  EXPECT_EQ(off_thread.load(), 0);
  for (auto& [t, v] : seen) {
    std::vector<int> want(per_thread);
    for (int i = 0; i < per_thread; ++i) want[i] = i;
    EXPECT_EQ(v, want) << "thread " << t;
  }
}

TEST_F(Toolkit, WorkPostedAfterDestroyIsDropped) {
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  // A thread still posting while the window goes away.
  std::thread poster([&] {
    while (!stop) {
      tk_->post_to_ui([&] { ++ran; });
      std::this_thread::yield();
    }
  });
  wait_for([&] { return ran.load() > 10; });
  tk_->destroy();
  int at_destroy = ran.load();
  pump_until(
      *tk_, [] { return false; }, 200ms);
  stop = true;
  poster.join();
  pump_until(
      *tk_, [] { return false; }, 100ms);
  EXPECT_EQ(ran.load(), at_destroy);
}

TEST_F(Toolkit, CloseButtonRunsTheHandlerOrElseDestroys) {
  int asked = 0;
  tk_->set_close_handler([&] { ++asked; });
  request_close(*tk_);
  ASSERT_TRUE(wait_for([&] { return asked == 1; }));
  EXPECT_FALSE(tk_->destroyed());

  tk_->set_close_handler(nullptr);
  request_close(*tk_);
  EXPECT_TRUE(wait_for([&] { return tk_->destroyed(); }));
}

// The log-off, restart or shutdown (Windows) and SIGTERM, SIGINT, SIGHUP (Linux) reach the
// system-end handler on the window thread; without one the window is destroyed.
TEST_F(Toolkit, TheSystemsEndRunsItsHandlerOnTheWindowThread) {
  std::vector<std::string> whys;
  std::vector<std::thread::id> threads;
  tk_->set_system_end_handler([&](const std::string& why) {
    whys.push_back(why);
    threads.push_back(std::this_thread::get_id());
  });
  std::vector<std::string> want;
#ifdef _WIN32
  EXPECT_TRUE(send_end_session(*tk_, false));  // allowed; then another program refused
  EXPECT_TRUE(whys.empty()) << "WM_ENDSESSION(FALSE) changes nothing";
  struct Case {
    long flags;
    const char* why;
  } cases[] = {
      {0, "Windows is shutting down or restarting"},
      {static_cast<long>(ENDSESSION_LOGOFF), "Windows is logging the user off"},
      {static_cast<long>(ENDSESSION_CLOSEAPP),
       "Windows closes the program (an update or installer)"},
  };
  for (const Case& c : cases) {
    // Sent, not posted: the handler has run when the message returns, as Windows needs.
    EXPECT_TRUE(send_end_session(*tk_, true, c.flags));
    want.push_back(c.why);
    EXPECT_EQ(whys, want);
  }
#else
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    if (now.sa_handler == SIG_IGN) continue;  // ignored where the test runs: stays so
    kill(getpid(), sig);                      // kills the test when nothing handles it
    want.push_back(sig == SIGTERM  ? "SIGTERM received"
                   : sig == SIGINT ? "SIGINT received"
                                   : "SIGHUP received");
    ASSERT_TRUE(wait_for([&] { return whys.size() == want.size(); }));
    EXPECT_EQ(whys, want);
  }
#endif
  ASSERT_FALSE(whys.empty());
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_FALSE(tk_->destroyed());

  tk_->set_system_end_handler(nullptr);
#ifdef _WIN32
  send_end_session(*tk_, true);
#else
  kill(getpid(), SIGTERM);
#endif
  EXPECT_TRUE(wait_for([&] { return tk_->destroyed(); }));
}

TEST_F(Toolkit, EscapeDoesNotCloseTheWindow) {
  Screen s;
  s.widgets.push_back(label("l", "Remote Support"));
  tk_->show(s);
  auto info = native_window_info(*tk_);
  ASSERT_TRUE(info);
  testing::synth_click(info->client_x + 10, info->client_y + 10);
  testing::synth_key(testing::Key::Escape);
  bool seen = false;
  tk_->start_timer(300ms, [&] { seen = true; });
  ASSERT_TRUE(wait_for([&] { return seen; }));
  EXPECT_FALSE(tk_->destroyed());
  testing::synth_move(0, 0);
}

TEST_F(Toolkit, SetTextUpdatesLabelsAndEntriesAndLaysOutAgain) {
  Screen s;
  s.widgets.push_back(label("top", "short"));
  Widget entry;
  entry.kind = WidgetKind::Entry;
  entry.id = "field";
  entry.font = mono_font(28, true);
  entry.width_chars = 8;
  entry.bg = BG_MID;
  entry.filter = [](const std::string& t) { return t.size() <= 6; };
  s.widgets.push_back(entry);
  s.widgets.push_back(label("below", "below"));
  tk_->show(s);

  Measure measure = [&](const Font& f, const std::string& t, int w) {
    return tk_->measure(f, t, w);
  };
  auto before = layout(*shown_screen(*tk_), 420, 340, measure);
  tk_->set_text("top", "a much longer first line\nand a second one");
  tk_->set_text("field", "1234");
  tk_->set_text("no such id", "ignored");
  Screen now = *shown_screen(*tk_);
  EXPECT_EQ(now.widgets[0].text, "a much longer first line\nand a second one");
  EXPECT_EQ(tk_->entry_text("field"), "1234");
  EXPECT_EQ(tk_->entry_text("no such id"), "");
  auto after = layout(now, 420, 340, measure);
  EXPECT_GT(after[0].rect.h, before[0].rect.h);
  EXPECT_GT(after[2].rect.y, before[2].rect.y) << "what follows moves down";
}

// desktop_rect says where a capture of the desktop finds the widget: the label's own
// background fills the rectangle to its edges, and the window's shows just outside it
// (at any DPI scale the run has).
TEST_F(Toolkit, DesktopRectIsWhereACaptureSeesTheWidget) {
  Screen s;
  s.bg = BG_DARK;
  s.widgets.push_back(label("top", "above"));
  Widget mark = label("mark", "● Session active");
  mark.bg = DANGER_RED;
  mark.fg = DANGER_RED;  // no visible glyphs: the whole box is one colour
  mark.ipad_x = 6;
  mark.ipad_y = 4;
  s.widgets.push_back(mark);
  tk_->show(s);
  std::optional<Rect> r;
  testing::Pixels shot;
  ASSERT_TRUE(wait_for([&] {
    r = tk_->desktop_rect("mark");
    if (!r || r->w < 4 || r->h < 4) return false;
    shot = testing::grab_screen();
    return shot.at(r->x + r->w / 2, r->y + r->h / 2) == DANGER_RED;
  })) << "the box's centre never showed the label";
  for (const auto& [x, y] :
       {std::pair{r->x, r->y}, std::pair{r->x + r->w - 1, r->y}, std::pair{r->x, r->y + r->h - 1},
        std::pair{r->x + r->w - 1, r->y + r->h - 1}})
    EXPECT_EQ(shot.at(x, y), DANGER_RED) << "corner " << x << "," << y << " of " << r->x << ","
                                         << r->y << " " << r->w << "x" << r->h;
  EXPECT_EQ(shot.at(r->x + r->w / 2, r->y - 1), BG_DARK) << "just above";
  EXPECT_EQ(shot.at(r->x + r->w / 2, r->y + r->h), BG_DARK) << "just below";
  EXPECT_FALSE(tk_->desktop_rect("no such id").has_value());
}

Widget pin_entry(std::function<bool(const std::string&)> filter) {
  Widget entry;
  entry.kind = WidgetKind::Entry;
  entry.id = "pin";
  entry.font = mono_font(28, true);
  entry.width_chars = 8;
  entry.fg = FG_WHITE;
  entry.bg = BG_MID;
  entry.ipad_y = 10;
  entry.margin_x = 40;
  entry.stretch = true;
  entry.focus = true;
  entry.digits = true;
  entry.filter = std::move(filter);
  return entry;
}

bool six_digits_at_most(const std::string& t) {
  return t.size() <= 6 && t.find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(Toolkit, EveryEditOfTheEntryIsFilteredPastingToo) {
  Screen s;
  std::vector<std::string> asked;
  Widget entry = pin_entry([&](const std::string& t) {
    asked.push_back(t);
    return six_digits_at_most(t);
  });
  entry.digits = false;  // the filter alone sees the edits as typed
  int returns = 0;
  entry.on_return = [&] { ++returns; };
  s.widgets.push_back(entry);
  tk_->show(s);
  auto info = native_window_info(*tk_);
  ASSERT_TRUE(info);
  Measure measure = [&](const Font& f, const std::string& t, int w) {
    return tk_->measure(f, t, w);
  };
  Rect r = layout(s, 420, 340, measure)[0].rect;
  int cx = info->client_x + static_cast<int>((r.x + r.w / 2) * info->scale);
  int cy = info->client_y + static_cast<int>((r.y + r.h / 2) * info->scale);
  testing::synth_click(cx, cy);
  testing::synth_type("12");
  ASSERT_TRUE(wait_for([&] { return tk_->entry_text("pin") == "12"; }));
  testing::synth_key(testing::Key::End);

  set_clipboard_text(*tk_, "3a");
  testing::synth_key(testing::Key::Paste);
  ASSERT_TRUE(wait_for([&] {
    return std::find(asked.begin(), asked.end(), "123a") != asked.end();
  })) << "the paste never reached the filter";
  EXPECT_EQ(tk_->entry_text("pin"), "12");

  set_clipboard_text(*tk_, "3456");
  testing::synth_key(testing::Key::Paste);
  ASSERT_TRUE(wait_for([&] { return tk_->entry_text("pin") == "123456"; }))
      << "field holds \"" << tk_->entry_text("pin") << "\"";
  testing::synth_key(testing::Key::Return);
  EXPECT_TRUE(wait_for([&] { return returns == 1; }));
  EXPECT_EQ(tk_->entry_text("pin"), "123456") << "Return adds nothing to the field";
  testing::synth_move(0, 0);
}

// The customer's main path: digits typed into the PIN field, then Connect or Return
// replaces the screen. The old screen's entry must not be touched once it is gone, a
// new screen's entry starts with its own text, and append() keeps what was typed.
TEST_F(Toolkit, ReplacingAScreenWhoseEntryHoldsTypedTextStartsTheNextOneFresh) {
  auto pin_screen = [](const std::string& initial) {
    Screen s;
    Widget entry;
    entry.kind = WidgetKind::Entry;
    entry.id = "pin";
    entry.text = initial;
    entry.font = mono_font(28, true);
    entry.width_chars = 8;
    entry.bg = BG_MID;
    entry.ipad_y = 10;
    entry.margin_x = 40;
    entry.stretch = true;
    entry.focus = true;
    s.widgets.push_back(entry);
    s.widgets.push_back(label("note", "below the field"));
    return s;
  };
  Screen first = pin_screen("");
  tk_->show(first);
  auto info = native_window_info(*tk_);
  ASSERT_TRUE(info);
  Measure measure = [&](const Font& f, const std::string& t, int w) {
    return tk_->measure(f, t, w);
  };
  Rect r = layout(first, 420, 340, measure)[0].rect;
  testing::synth_click(info->client_x + static_cast<int>((r.x + r.w / 2) * info->scale),
                       info->client_y + static_cast<int>((r.y + r.h / 2) * info->scale));
  testing::synth_type("12");
  ASSERT_TRUE(wait_for([&] { return tk_->entry_text("pin") == "12"; }));

  Screen extra;
  extra.widgets.push_back(label("more", "appended"));
  tk_->append(extra);
  EXPECT_EQ(tk_->entry_text("pin"), "12") << "append keeps what was typed";
  EXPECT_EQ(shown_screen(*tk_)->widgets[0].text, "12");

  tk_->show(pin_screen("9"));  // the old screen and its widgets are gone after this
  EXPECT_EQ(tk_->entry_text("pin"), "9");
  EXPECT_EQ(shown_screen(*tk_)->widgets[0].text, "9");

  Screen plain;
  plain.widgets.push_back(label("done", "no entry here"));
  tk_->show(plain);
  EXPECT_EQ(tk_->entry_text("pin"), "");
  tk_->set_geometry(420, 300, 100, 120);  // lays the same screen out again
  EXPECT_EQ(shown_screen(*tk_)->widgets[0].text, "no entry here");
  testing::synth_move(0, 0);
}

TEST_F(Toolkit, AButtonMayReplaceTheScreenItIsOn) {
  int first = 0, second = 0;
  Screen one;
  one.widgets.push_back(button("First", [&] {
    ++first;
    Screen two;
    two.widgets.push_back(button("Second", [&] { ++second; }));
    tk_->show(two);  // destroys the button whose action this is
  }));
  tk_->show(one);
  auto info = native_window_info(*tk_);
  ASSERT_TRUE(info);
  Measure measure = [&](const Font& f, const std::string& t, int w) {
    return tk_->measure(f, t, w);
  };
  auto boxes = layout(one, 420, 340, measure);
  auto centre = [&](const Rect& r) {
    return std::make_pair(info->client_x + static_cast<int>((r.x + r.w / 2) * info->scale),
                          info->client_y + static_cast<int>((r.y + r.h / 2) * info->scale));
  };
  auto [x, y] = centre(boxes[0].rect);
  testing::synth_click(x, y);
  ASSERT_TRUE(
      wait_for([&] { return first == 1 && shown_screen(*tk_)->widgets[0].text == "Second"; }));
  testing::synth_click(x, y);
  EXPECT_TRUE(wait_for([&] { return second == 1; }));
  EXPECT_EQ(first, 1);
  testing::synth_move(0, 0);
}

// ---- keyboard, screen readers, PINs as people write them ----

// Where a click lands in the middle of a laid-out box, in desktop pixels.
std::pair<int, int> centre_of(const NativeWindowInfo& info, const Rect& r) {
  return {info.client_x + static_cast<int>((r.x + r.w / 2) * info.scale),
          info.client_y + static_cast<int>((r.y + r.h / 2) * info.scale)};
}

// Tab and Shift+Tab walk the entry and the buttons in reading order and wrap; Space and
// Return press the focused button; with the entry focused Return is the entry's own.
TEST_F(Toolkit, TabWalksTheControlsInReadingOrderAndSpaceOrReturnPressesTheFocusedOne) {
  std::vector<std::string> pressed;
  Screen s;
  s.widgets.push_back(label("prompt", "Enter the PIN"));
  Widget entry = pin_entry(six_digits_at_most);
  entry.on_return = [&] { pressed.push_back("return in entry"); };
  s.widgets.push_back(entry);
  s.widgets.push_back(button("Connect", [&] { pressed.push_back("Connect"); }));
  s.widgets.push_back(button("Close", [&] { pressed.push_back("Close"); }));
  tk_->show(s);
  auto info = native_window_info(*tk_);
  ASSERT_TRUE(info);
  Measure measure = [&](const Font& f, const std::string& t, int w) {
    return tk_->measure(f, t, w);
  };
  auto [ex, ey] = centre_of(*info, layout(s, 420, 340, measure)[1].rect);
  testing::synth_click(ex, ey);
  testing::synth_type("1");
  ASSERT_TRUE(wait_for([&] { return tk_->entry_text("pin") == "1"; }));

  struct Step {
    testing::Key key;
    std::vector<std::string> pressed;  // everything pressed so far
  };
  const Step steps[] = {
      {testing::Key::Return, {"return in entry"}},
      {testing::Key::Tab, {"return in entry"}},  // to Connect
      {testing::Key::Space, {"return in entry", "Connect"}},
      {testing::Key::Tab, {"return in entry", "Connect"}},  // to Close
      {testing::Key::Return, {"return in entry", "Connect", "Close"}},
      {testing::Key::Tab, {"return in entry", "Connect", "Close"}},       // wraps to the entry
      {testing::Key::ShiftTab, {"return in entry", "Connect", "Close"}},  // back to Close
      {testing::Key::ShiftTab, {"return in entry", "Connect", "Close"}},  // back to Connect
      {testing::Key::Space, {"return in entry", "Connect", "Close", "Connect"}},
  };
  int n = 0;
  for (const auto& step : steps) {
    testing::synth_key(step.key);
    EXPECT_TRUE(wait_for([&] { return pressed == step.pressed; }))
        << "after step " << n << ": " << pressed.size() << " presses";
    ++n;
  }
  // Tab from Connect to Close, on to the entry: typing goes to the field again.
  testing::synth_key(testing::Key::Tab);
  testing::synth_key(testing::Key::Tab);
  testing::synth_type("2");
  EXPECT_TRUE(wait_for([&] { return tk_->entry_text("pin").find('2') != std::string::npos; }))
      << "field holds \"" << tk_->entry_text("pin") << "\"";
  testing::synth_move(0, 0);
}

// A screen without an entry (the error screen, the panel): nothing is focused until Tab,
// so Space and Esc do nothing; Return runs the default button, or nothing without one.
TEST_F(Toolkit, WithNoControlFocusedOnlyReturnActsAndOnlyOnTheDefaultButton) {
  struct Case {
    const char* name;
    bool with_default;
  };
  for (const Case& c : {Case{"error screen", true}, Case{"panel", false}}) {
    int again = 0, close = 0;
    Screen s;
    s.widgets.push_back(label("title", "Connection Failed"));
    Widget first = button("Try Again", [&] { ++again; });
    first.default_action = c.with_default;
    s.widgets.push_back(first);
    s.widgets.push_back(button("Close", [&] { ++close; }));
    tk_->show(s);
    auto info = native_window_info(*tk_);
    ASSERT_TRUE(info);
    testing::synth_click(info->client_x + 10, info->client_y + 10);  // activates, on no control
    testing::synth_key(testing::Key::Space);
    testing::synth_key(testing::Key::Escape);
    testing::synth_key(testing::Key::Return);
    bool settled = false;
    tk_->start_timer(300ms, [&] { settled = true; });
    ASSERT_TRUE(wait_for([&] { return settled; }));
    EXPECT_EQ(again, c.with_default ? 1 : 0) << c.name << ": Return";
    EXPECT_EQ(close, 0) << c.name;
    EXPECT_FALSE(tk_->destroyed()) << c.name;

    testing::synth_key(testing::Key::Tab);  // the first button
    testing::synth_key(testing::Key::Space);
    EXPECT_TRUE(wait_for([&] { return again == (c.with_default ? 2 : 1); })) << c.name;
    testing::synth_key(testing::Key::Tab);  // Close
    testing::synth_key(testing::Key::Return);
    EXPECT_TRUE(wait_for([&] { return close == 1; })) << c.name << ": Return on Close";
    EXPECT_EQ(again, c.with_default ? 2 : 1)
        << c.name << ": the default waits while Close is focused";
  }
  testing::synth_move(0, 0);
}

// The ring is drawn on the focused button and nowhere else: a capture before and after Tab
// differs only inside that button.
TEST_F(Toolkit, TabDrawsAFocusRingOnTheButtonAndChangesNothingElse) {
  Screen s;
  s.widgets.push_back(label("title", "Connection Failed"));
  s.widgets.push_back(button("Try Again", [] {}));
  s.widgets.push_back(button("Close", [] {}));
  tk_->show(s);
  auto info = native_window_info(*tk_);
  ASSERT_TRUE(info);
  Measure measure = [&](const Font& f, const std::string& t, int w) {
    return tk_->measure(f, t, w);
  };
  auto boxes = layout(s, 420, 340, measure);
  // The pointer stays on the window, off the buttons: focus may follow it (no window manager).
  testing::synth_click(info->client_x + 10, info->client_y + 10);
  auto ww = static_cast<int>(420 * info->scale), wh = static_cast<int>(340 * info->scale);
  // Settled: two captures alike, the window painted.
  testing::Pixels before, last;
  ASSERT_TRUE(wait_for([&] {
    before = testing::grab_screen().crop(info->client_x, info->client_y, ww, wh);
    bool same = before.rgb == last.rgb && before.at(2, 2) == BG_DARK;
    last = before;
    return same;
  }));
  testing::synth_key(testing::Key::Tab);
  const Rect& b = boxes[1].rect;
  const int bx0 = static_cast<int>(b.x * info->scale), by0 = static_cast<int>(b.y * info->scale);
  const int bx1 = static_cast<int>((b.x + b.w) * info->scale),
            by1 = static_cast<int>((b.y + b.h) * info->scale);
  int inside = 0, outside = 0;
  wait_for([&] {
    testing::Pixels after = testing::grab_screen().crop(info->client_x, info->client_y, ww, wh);
    inside = outside = 0;
    for (int y = 0; y < wh; ++y)
      for (int x = 0; x < ww; ++x)
        if (!(after.at(x, y) == before.at(x, y)))
          ++((x >= bx0 && x < bx1 && y >= by0 && y < by1) ? inside : outside);
    return inside > 0;
  });
  EXPECT_GT(inside, 0) << "no ring on the focused button";
  EXPECT_EQ(outside, 0) << "pixels changed outside the focused button";
}

// The ring waits for the keyboard: a button pressed with the mouse shows none (Windows
// hides focus indicators until the keyboard is used; FLTK always shows its focus box).
TEST_F(Toolkit, AMouseClickShowsNoFocusRingUntilTheKeyboardIsUsed) {
#ifndef _WIN32
  GTEST_SKIP() << "FLTK draws its focus box whatever the last input was";
#else
  // The system's "show focus always" setting off for this test (Wine's prefix has it on:
  // measured SPI_GETKEYBOARDCUES = 1), and a window made after the mouse was last used.
  BOOL cues = FALSE;
  SystemParametersInfoW(SPI_GETKEYBOARDCUES, 0, &cues, 0);
  SystemParametersInfoW(SPI_SETKEYBOARDCUES, 0, reinterpret_cast<PVOID>(FALSE), 0);
  struct Restore {
    BOOL cues;
    ~Restore() {
      SystemParametersInfoW(SPI_SETKEYBOARDCUES, 0,
                            reinterpret_cast<PVOID>(static_cast<INT_PTR>(cues)), 0);
    }
  } restore{cues};
  tk_->destroy();
  testing::synth_move(0, 0);
  tk_ = WindowToolkit::Create();
  WindowSpec geom;
  geom.title = "Kelvora Support";
  geom.x = 100;
  geom.y = 120;
  tk_->create(geom);
#endif
  int clicks = 0;
  Screen s;
  s.widgets.push_back(label("title", "Connection Failed"));
  s.widgets.push_back(button("Try Again", [&] { ++clicks; }));
  tk_->show(s);
  auto info = native_window_info(*tk_);
  ASSERT_TRUE(info);
  Measure measure = [&](const Font& f, const std::string& t, int w) {
    return tk_->measure(f, t, w);
  };
  const Rect b = layout(s, 420, 340, measure)[1].rect;
  // The top band between the button's edge and its text: where a ring would show.
  auto band_ink = [&] {
    testing::Pixels shot = testing::grab_screen();
    int n = 0;
    for (int y = b.y + 1; y < b.y + 6; ++y)
      for (int x = b.x + 1; x < b.x + b.w - 1; ++x) {
        int dx = info->client_x + static_cast<int>(x * info->scale);
        int dy = info->client_y + static_cast<int>(y * info->scale);
        if (!(shot.at(dx, dy) == BRAND_BLUE)) ++n;
      }
    return n;
  };
  auto [x, y] = centre_of(*info, b);
  testing::synth_click(x, y);
  ASSERT_TRUE(wait_for([&] { return clicks == 1; }));
  bool settled = false;
  tk_->start_timer(200ms, [&] { settled = true; });
  ASSERT_TRUE(wait_for([&] { return settled; }));
  EXPECT_EQ(band_ink(), 0) << "a ring after a mouse click";
  testing::synth_key(testing::Key::Tab);  // to the same (only) button: the keyboard is in use
  EXPECT_TRUE(wait_for([&] { return band_ink() > 0; })) << "no ring after Tab";
  testing::synth_move(0, 0);
}

// Pasted PINs as support e-mails print them, and digits typed in other scripts, reach the
// filter as 0-9; anything else is refused and the field keeps its text.
TEST_F(Toolkit, ADigitsEntryTakesPastedAndTypedPinsAsPeopleWriteThem) {
  Screen s;
  s.widgets.push_back(pin_entry(six_digits_at_most));
  tk_->show(s);
  auto info = native_window_info(*tk_);
  ASSERT_TRUE(info);
  Measure measure = [&](const Font& f, const std::string& t, int w) {
    return tk_->measure(f, t, w);
  };
  auto [ex, ey] = centre_of(*info, layout(s, 420, 340, measure)[0].rect);
  testing::synth_click(ex, ey);

  struct Case {
    const char* name;
    std::string text;
    bool paste;         // else typed, one key a character
    std::string field;  // what the field then holds ("" when refused)
  };
  const Case cases[] = {
      {"spaced", "123 456", true, "123456"},
      {"surrounding spaces", " 123456 ", true, "123456"},
      {"hyphen", "123-456", true, "123456"},
      {"dots", "12.34.56", true, "123456"},
      {"no-break space", "123\u00A0456", true, "123456"},
      {"thin space", "123\u2009456", true, "123456"},
      {"en dash", "123\u2013456", true, "123456"},
      {"full-width", "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", true, "123456"},
      {"Arabic-Indic", "\u0661\u0662\u0663 \u0664\u0665\u0666", true, "123456"},
      {"Devanagari", "\u0967\u0968\u0969\u096A\u096B\u096C", true, "123456"},
      {"a letter", "123a56", true, ""},
      {"seven digits", "123 4567", true, ""},
      {"a word before it", "PIN 123456", true, ""},
      {"typed Arabic-Indic", "\u0661\u0662\u0663", false, "123"},
      {"typed full-width", "\uFF14\uFF15\uFF16", false, "456"},
      {"typed Devanagari", "\u0967\u0968", false, "12"},
      {"typed space", " ", false, ""},
  };
  for (const auto& c : cases) {
    tk_->set_text("pin", "");
    if (c.paste) {
      set_clipboard_text(*tk_, c.text);
      testing::synth_key(testing::Key::Paste);
    } else {
      type_text(*tk_, c.text);
    }
    // A refused edit leaves the field empty: a "9" typed after it shows it was handled.
    if (c.field.empty()) testing::synth_type("9");
    const std::string want = c.field.empty() ? "9" : c.field;
    EXPECT_TRUE(wait_for([&] { return tk_->entry_text("pin") == want; }))
        << c.name << ": field holds \"" << tk_->entry_text("pin") << "\"";
  }
  testing::synth_move(0, 0);
}

// A screen reader finds every text the customer reads as a control carrying it, the entry
// named by the prompt before it, the buttons by their texts (Windows; FLTK has no bridge).
TEST_F(Toolkit, AScreenReaderFindsEveryTextTheCustomerReads) {
  Screen s;
  s.widgets.push_back(label("header", "Remote Support"));
  s.widgets.push_back(label("prompt", "Give this code to your technician:"));
  Widget box;
  box.kind = WidgetKind::Container;
  box.bg = BG_MID;
  box.ipad_x = 24;
  box.ipad_y = 12;
  Widget code = label("code", "482913");
  code.bg = BG_MID;
  box.children.push_back(code);
  s.widgets.push_back(box);
  s.widgets.push_back(label("note", "R&D note"));  // '&' is text, not a mnemonic
  s.widgets.push_back(button("Cancel", [] {}));
  tk_->show(s);
  auto items = accessible_items(*tk_);
  if (!items) GTEST_SKIP() << "this renderer has no accessibility bridge";
  std::map<std::string, AccessibleItem> by_text;
  for (const auto& i : *items) by_text[i.window_text] = i;
  for (const char* t :
       {"Remote Support", "Give this code to your technician:", "482913", "R&D note", "Cancel"})
    ASSERT_TRUE(by_text.count(t)) << "no control carries \"" << t << "\"";
  EXPECT_EQ(by_text["482913"].window_class, "Static");
  EXPECT_EQ(by_text["Cancel"].window_class, "Button");
  EXPECT_TRUE(by_text["482913"].in_tree) << "reached from the window, as a reader walks";
  EXPECT_EQ(by_text["482913"].name, "482913") << "the code's accessible name";
  EXPECT_EQ(by_text["Cancel"].name, "Cancel");
  // Wine workaround: Wine's oleacc gives every child window's client object the generic
  // ROLE_SYSTEM_CLIENT (10, measured) and drops '&' from names even with SS_NOPREFIX
  // ("R&D note" read "RD note"); Windows answers by class (static text 0x29, push button
  // 0x2B). The role is checked as either; the '&' by the window text the reader starts from.
  EXPECT_TRUE(by_text["482913"].role == 0x29 || by_text["482913"].role == 10)
      << by_text["482913"].role;
  EXPECT_TRUE(by_text["Cancel"].role == 0x2B || by_text["Cancel"].role == 10)
      << by_text["Cancel"].role;
  for (const auto& i : *items)
    std::cout << "  " << i.window_class << " \"" << i.window_text << "\" name \"" << i.name
              << "\" role " << i.role << (i.in_tree ? " (in the tree)" : "") << "\n";

  // A new text is the same control's new text.
  tk_->set_text("code", "551200");
  items = accessible_items(*tk_);
  bool found = false;
  for (const auto& i : *items) found = found || i.window_text == "551200";
  EXPECT_TRUE(found);

  // A screen's main text is announced when shown and when it changes; an error as an alert.
  ASSERT_TRUE(listen_for_reader_events());
  Screen error;
  Widget title = label("title", "Connection Failed");
  title.announce = Announce::Alert;
  error.widgets.push_back(title);
  error.widgets.push_back(label("plain", "not announced"));
  Widget status = label("status", "Connecting...");
  status.announce = Announce::Change;
  error.widgets.push_back(status);
  tk_->show(error);
  // Heard later, through the message loop: the text is read when the event arrives.
  auto heard = [](const std::string& e) {
    auto got = reader_events();
    return std::find(got.begin(), got.end(), e) != got.end();
  };
  EXPECT_TRUE(wait_for([&] { return heard("alert: Connection Failed"); }));
  EXPECT_TRUE(wait_for([&] { return heard("name: Connecting..."); }));
  tk_->set_text("status", "Verifying");
  EXPECT_TRUE(wait_for([&] { return heard("name: Verifying"); }));
  EXPECT_FALSE(heard("name: not announced") || heard("alert: not announced"));

  // The PIN entry comes right after its prompt, the label a reader names an edit by.
  Screen pin;
  pin.widgets.push_back(label("prompt", "Enter the 6-digit PIN from\nyour support email:"));
  pin.widgets.push_back(pin_entry(six_digits_at_most));
  tk_->show(pin);
  items = accessible_items(*tk_);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].window_class, "Static");
  EXPECT_EQ((*items)[1].window_class, "Edit");
  EXPECT_EQ((*items)[1].name, "Enter the 6-digit PIN from\nyour support email:")
      << "the entry is named by its prompt";
}

}  // namespace
}  // namespace quorvel::adhoc
