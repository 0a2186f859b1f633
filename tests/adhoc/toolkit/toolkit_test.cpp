// The platform renderer keeps the WindowToolkit contract on a real display: the window's
// properties, timers, work posted from other threads, the close button, text updates and
// actions that replace the screen they belong to.
#include <gtest/gtest.h>

#include <algorithm>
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

TEST_F(Toolkit, EveryEditOfTheEntryIsFilteredPastingToo) {
  Screen s;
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
  std::vector<std::string> asked;
  entry.filter = [&](const std::string& t) {
    asked.push_back(t);
    return t.size() <= 6 && t.find_first_not_of("0123456789") == std::string::npos;
  };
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

}  // namespace
}  // namespace quorvel::adhoc
