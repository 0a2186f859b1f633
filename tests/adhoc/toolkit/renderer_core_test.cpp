// The window toolkit's contract, kept once by the renderer core, against a fake native
// layer: no display, a fake clock for timers, and a record of every control the core made.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "adhoc/toolkit/renderer_core.hpp"

namespace quorvel::adhoc {
namespace {

using namespace std::chrono_literals;

// Keeps what the core asks for in public fields, which tests read and also write, for instance to
// put typed text into a control. Timers run on its own clock: the core arms them here, and the
// advance functions call back through the host when they fall due.
class FakeNative final : public NativeWindow {
 public:
  struct Control {
    WidgetKind kind;
    std::string text;
    Rect rect, content;
  };

  FakeNative(NativeHost& host) : host(host) {}

  Size screen_size() override { return {1366, 768}; }
  void open(const WindowSpec& w) override {
    // Thrown before the spec is stored, so a failed open leaves `opened` empty.
    if (fail_open) throw WindowError("no display");
    opened = w;
  }
  void place(int width, int height, int x, int y) override { placed = Rect{x, y, width, height}; }
  void clear_controls() override {
    controls.clear();
    labels.clear();
  }
  void begin_screen(Rgb bg, int, int) override { screen_bg = bg; }
  void make_entry(ControlId id, const Widget& w, Rect rect, Rect content) override {
    controls[id] = Control{WidgetKind::Entry, w.text, rect, content};
  }
  void make_button(ControlId id, const Widget& w, Rect rect, Rect content) override {
    controls[id] = Control{WidgetKind::Button, w.text, rect, content};
  }
  void end_screen() override {}
  void move(ControlId id, Rect rect, Rect content) override {
    // No rectangle is kept for a label, so moving one is ignored. Any other id must belong to a
    // live control, since at() throws for one that is gone.
    if (labels.count(id)) return;
    controls.at(id).rect = rect;
    controls.at(id).content = content;
  }
  std::string control_text(ControlId id) override { return controls.at(id).text; }
  void make_label(ControlId id, const Widget& w, Rect, Rect) override { labels[id] = w.text; }
  void set_control_text(ControlId id, const std::string& text) override {
    // Labels and controls share one range of ids but live in two maps, so the labels are searched
    // first and anything else has to be a control.
    if (auto it = labels.find(id); it != labels.end()) {
      it->second = text;
    } else {
      controls.at(id).text = text;
    }
  }
  void focus(ControlId id) override { focused = id; }
  void focus_none() override { focused.reset(); }
  void announce(ControlId id, bool alert) override {
    // The prefix records which kind of announcement was asked for. Only a label can be announced
    // here, as at() throws for any other id.
    announced.push_back((alert ? "alert: " : "name: ") + labels.at(id));
  }
  std::optional<Rect> to_desktop(Rect r) override {
    // Doubles and shifts, so a missing or repeated mapping shows up in the numbers: {10, 20, 30,
    // 40} becomes {1020, -260, 60, 80}.
    return Rect{origin.x + r.x * 2, origin.y + r.y * 2, r.w * 2, r.h * 2};
  }
  void invalidate() override { ++invalidated; }
  void arm_timer(TimerId id, std::chrono::milliseconds delay) override { timers[id] = now + delay; }
  void disarm_timer(TimerId id) override { timers.erase(id); }
  void wake() override { ++woken; }
  bool wait_events() override {
    // One "event": the next timer falls due.
    if (timers.empty()) return false;
    advance_to_next();
    return true;
  }
  void close() override { ++closes; }
  Size measure_text(const Font& font, const std::string& text, int) override {
    // The width counts every byte of the text, line breaks included, and the wrap width is
    // ignored. "a\nb" at 10 pt measures 3 * 10 by 2 * 14, that is 30 x 28.
    int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    return Size{static_cast<int>(text.size()) * font.size_pt, lines * (font.size_pt + 4)};
  }

  // The native event loop's side.
  void advance_to_next() {
    auto next = std::min_element(timers.begin(), timers.end(), [](auto& a, auto& b) {
      // Of two timers due at the same moment, the one with the lower id goes first, which keeps
      // the order repeatable.
      return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    // The clock moves before the callback runs, so a timer started inside it counts from the
    // moment this one fired.
    now = next->second;
    TimerId id = next->first;
    // The entry goes before the callback, which may arm or disarm timers and so change the map.
    // The id is copied first because the iterator is invalid afterwards.
    timers.erase(next);
    host.timer_fired(id);
  }
  void advance(std::chrono::milliseconds by) {
    auto target = now + by;
    // The earliest timer is looked up anew each round because a callback can add or remove some.
    // One that is added and falls due by the target still fires in the same call.
    while (!timers.empty()) {
      auto next = std::min_element(timers.begin(), timers.end(), [](auto& a, auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
      });
      if (next->second > target) break;
      advance_to_next();
    }
    // Time reaches the target even when the last timer fired earlier or none fired at all.
    now = target;
  }
  std::optional<ControlId> control_with_text(const std::string& text, WidgetKind kind) const {
    // If several controls match, the one with the lowest id is returned.
    for (const auto& [id, c] : controls)
      if (c.kind == kind && c.text == text) return id;
    return std::nullopt;
  }

  NativeHost& host;
  // Set this before create() to make open() throw.
  bool fail_open = false;
  std::optional<WindowSpec> opened;
  std::optional<Rect> placed;
  Rgb screen_bg;
  std::map<ControlId, Control> controls;  // entries and buttons
  std::map<ControlId, std::string> labels;
  std::vector<std::string> announced;
  std::optional<ControlId> focused;
  int invalidated = 0, closes = 0;
  std::atomic<int> woken{0};  // wake() comes from any thread
  std::map<TimerId, std::chrono::milliseconds> timers;
  std::chrono::milliseconds now{0};
  struct {
    int x = 1000,
        y = -300;  // the client area's place on the desktop; two device pixels a layout pixel
  } origin;
};

Widget label(const std::string& id, const std::string& text) {
  Widget w;
  w.kind = WidgetKind::Text;
  w.id = id;
  w.text = text;
  w.font = ui_font(10);
  return w;
}

Widget entry(const std::string& id, const std::string& text = "") {
  Widget w;
  w.kind = WidgetKind::Entry;
  w.id = id;
  w.text = text;
  w.font = mono_font(28, true);
  w.width_chars = 8;
  // The stretch and side margins make the width follow the window: 420 - 2 * 40 = 340 px in the
  // fixture's window.
  w.ipad_y = 10;
  w.margin_x = 40;
  w.stretch = true;
  return w;
}

// No id is set, so tests find a button by its text and kind.
Widget button(const std::string& text, std::function<void()> fn) {
  Widget w;
  w.kind = WidgetKind::Button;
  w.text = text;
  w.font = ui_font(10, true);
  w.ipad_x = 20;
  w.ipad_y = 8;
  w.on_click = std::move(fn);
  return w;
}

// Gives each test a fresh core with an open 420 x 340 window. Tests drive the core through its
// public calls and read the outcome from the fake behind it.
class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<RendererCore>([this](NativeHost& host, std::shared_ptr<PostQueue>) {
      auto n = std::make_unique<FakeNative>(host);
      // The pointer is taken before ownership passes to the core, and it is good only as long as
      // the core keeps the fake.
      native_ = n.get();
      return n;
    });
    WindowSpec w;
    w.title = "Kelvora Support";
    w.width = 420;
    w.height = 340;
    core_->create(w);
  }

  std::unique_ptr<RendererCore> core_;
  FakeNative* native_ = nullptr;
};

TEST_F(Core, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  std::vector<std::string> fired;
  core_->start_timer(60ms, [&] { fired.push_back("60"); });
  core_->start_timer(10ms, [&] {
    fired.push_back("10");
    // Started when the clock shows 10 ms, so it is due at 20 ms and must run before the 60 ms
    // timer that was started earlier.
    core_->start_timer(10ms, [&] { fired.push_back("10+10"); });
  });
  TimerId cancelled = core_->start_timer(30ms, [&] { fired.push_back("cancelled"); });
  core_->start_timer(200ms, [&] { fired.push_back("200"); });
  core_->cancel_timer(cancelled);
  core_->cancel_timer(987654);  // unknown: ignored
  EXPECT_EQ(native_->timers.size(), 3u) << "a cancelled timer is disarmed in the native layer too";
  native_->advance(1s);
  EXPECT_EQ(fired, (std::vector<std::string>{"10", "10+10", "60", "200"}));
  // A native timer that fires after it was cancelled (already queued) runs nothing.
  core_->timer_fired(cancelled);
  // Still the four entries from above: the core itself has to forget a cancelled id, since a
  // native layer may deliver it late.
  EXPECT_EQ(fired.size(), 4u);
}

TEST_F(Core, RunReturnsWhenATimerDestroysTheWindowAndNothingRunsAfter) {
  bool late = false;
  // Destroys the window from inside a callback, while run() is still on the stack and has to
  // notice it and return.
  core_->start_timer(20ms, [&] { core_->destroy(); });
  TimerId later = core_->start_timer(80ms, [&] { late = true; });
  core_->run();
  EXPECT_TRUE(core_->destroyed());
  EXPECT_TRUE(native_->timers.empty()) << "every pending timer is disarmed";
  core_->timer_fired(later);
  EXPECT_FALSE(late);
  // After destroy no timer is created, and 0 is returned in place of an id.
  EXPECT_EQ(core_->start_timer(1ms, [&] { late = true; }), 0u);
  core_->run();      // returns at once
  core_->destroy();  // idempotent
  // The native window is closed once, although destroy() was called twice and run() was entered
  // again.
  EXPECT_EQ(native_->closes, 1);
}

TEST_F(Core, WorkPostedFromOtherThreadsRunsInOrderWhenTheWindowThreadDrains) {
  constexpr int threads = 4, per_thread = 50;
  std::map<int, std::vector<int>> seen;
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([&, t] {
      // The thread number and index are captured by value because the work runs after both loops
      // have ended. Only the draining thread writes to `seen`, so it needs no lock.
      for (int i = 0; i < per_thread; ++i) core_->post_to_ui([&, t, i] { seen[t].push_back(i); });
    });
  for (auto& p : posters) p.join();
  EXPECT_TRUE(seen.empty()) << "nothing runs before the window thread drains";
  // Each post asks for its own wake-up, 4 * 50 = 200 in all. The threads are joined first, so the
  // count is final here.
  EXPECT_EQ(native_->woken, threads * per_thread);
  core_->drain_posts();
  // Order is promised only within one posting thread. How the threads interleave is left open, so
  // each list is checked by itself.
  for (auto& [t, v] : seen) {
    std::vector<int> want(per_thread);
    for (int i = 0; i < per_thread; ++i) want[i] = i;
    EXPECT_EQ(v, want) << "thread " << t;
  }
}

TEST_F(Core, WorkPostedBeforeOrAfterDestroyIsDroppedWithIt) {
  int ran = 0;
  core_->post_to_ui([&] { ++ran; });
  core_->destroy();
  core_->post_to_ui([&] { ++ran; });
  // Neither piece of work runs: the first was waiting when the window was destroyed, and the
  // second came too late to be queued.
  core_->drain_posts();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(native_->woken, 1) << "no wake-up for work that is dropped";
}

TEST_F(Core, TheQueueOutlivesTheCoreForLateWakeUps) {
  std::shared_ptr<PostQueue> queue;
  int ran = 0;
  auto core = std::make_unique<RendererCore>([&](NativeHost& host, std::shared_ptr<PostQueue> q) {
    // This second reference keeps the queue alive once the core is gone, as a native layer does
    // that still has a wake-up message under way.
    queue = q;
    return std::make_unique<FakeNative>(host);
  });
  core->post_to_ui([&] { ++ran; });
  core.reset();
  queue->drain();  // a wake-up message handled after the window is gone
  EXPECT_EQ(ran, 0);
}

TEST_F(Core, CloseButtonRunsTheHandlerOrElseDestroys) {
  int asked = 0;
  core_->set_close_handler([&] { ++asked; });
  core_->close_requested();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(core_->destroyed());
  // Clearing the handler brings back the default, so the next close request destroys the window.
  // While a handler is set, closing is left to it.
  core_->set_close_handler(nullptr);
  core_->close_requested();
  EXPECT_TRUE(core_->destroyed());
  core_->close_requested();  // after destroy: nothing
  EXPECT_EQ(asked, 1);
}

TEST_F(Core, ShowMakesOneControlPerEntryAndButtonAndFocusesTheEntryThatAsks) {
  Screen s;
  s.bg = BG_MID;
  s.widgets.push_back(label("l", "Enter the PIN"));
  Widget field = entry("pin", "1");
  field.focus = true;
  s.widgets.push_back(field);
  Widget box;
  box.kind = WidgetKind::Container;
  // Placed inside a container to show that nested widgets get controls as well. The container
  // itself gets none, hence the count of two below.
  box.children.push_back(button("Connect", [] {}));
  s.widgets.push_back(box);
  core_->show(s);

  ASSERT_EQ(native_->controls.size(), 2u);
  auto e = native_->control_with_text("1", WidgetKind::Entry);
  auto b = native_->control_with_text("Connect", WidgetKind::Button);
  ASSERT_TRUE(e && b);
  // Ids rise in drawing order. Other tests rely on this when they take the first control in the
  // map to be the first entry.
  EXPECT_LT(*e, *b) << "made in drawing order";
  EXPECT_EQ(native_->focused, e);
  EXPECT_EQ(core_->focus_entry(), e);
  EXPECT_EQ(native_->screen_bg, BG_MID);
  // Works out the expected boxes separately, with the same window size and text measure, so the
  // controls can be compared with what layout() gives.
  auto boxes = layout(s, 420, 340, [&](const Font& f, const std::string& t, int w) {
    return native_->measure_text(f, t, w);
  });
  EXPECT_EQ(native_->controls[*e].rect, boxes[1].rect);
  EXPECT_EQ(native_->controls[*e].content, boxes[1].content);
  EXPECT_EQ(native_->controls[*b].rect, boxes[2].children[0].rect);
  const Rect& r = boxes[1].rect;
  EXPECT_EQ(core_->entry_at(r.x + 1, r.y + 1), e) << "a click on the field's padding";
  // The right edge is exclusive: a field at x with width w covers x to x + w - 1.
  EXPECT_EQ(core_->entry_at(r.x + r.w, r.y), std::nullopt);
}

TEST_F(Core, SetTextUpdatesLabelsAndEntriesAndMovesWhatFollows) {
  Screen s;
  s.widgets.push_back(label("top", "short"));
  s.widgets.push_back(entry("field"));
  s.widgets.push_back(button("below", [] {}));
  core_->show(s);
  auto field = *native_->control_with_text("", WidgetKind::Entry);
  auto below = *native_->control_with_text("below", WidgetKind::Button);
  Rect before = native_->controls[below].rect;

  // The label grows from one line of 14 px to two, so everything below it has to move down.
  core_->set_text("top", "a much longer first line\nand a second one");
  core_->set_text("field", "1234");
  core_->set_text("no such id", "ignored");
  // The button was made without an id, so an empty id could otherwise match it.
  core_->set_text("", "ignored");
  EXPECT_EQ(core_->shown_screen().widgets[0].text, "a much longer first line\nand a second one");
  EXPECT_EQ(native_->controls[field].text, "1234");
  // Asks the core for the entry's text after the native control was checked, so both sides must
  // agree.
  EXPECT_EQ(core_->entry_text("field"), "1234");
  EXPECT_EQ(core_->entry_text("no such id"), "");
  EXPECT_GT(native_->controls[below].rect.y, before.y) << "what follows moves down";
  EXPECT_EQ(native_->controls.count(field), 1u) << "a relayout keeps the controls";
}

// A widget's desktop place is its laid-out box through the native layer's mapping, and
// follows a relayout that moves it.
TEST_F(Core, DesktopRectIsTheWidgetsBoxWhereTheWindowShowsIt) {
  Screen s;
  s.widgets.push_back(label("top", "short"));
  s.widgets.push_back(label("pulse", "pulse"));
  core_->show(s);
  // The label above is 14 px high, so this one starts at layout y 14, which is -300 + 2 * 14 =
  // -272 on the desktop. With two lines above it, it moves to -300 + 2 * 28 = -244.
  const auto before = core_->desktop_rect("pulse");
  ASSERT_TRUE(before.has_value());
  EXPECT_GE(before->x, 1000);
  EXPECT_GT(before->y, -300) << "below the label above it";
  EXPECT_EQ(before->h % 2, 0) << "layout pixels mapped to device pixels";
  EXPECT_GT(before->w, 0);

  core_->set_text("top", "two\nlines");
  const auto after = core_->desktop_rect("pulse");
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(after->y, before->y) << "moved down with the relayout";

  EXPECT_FALSE(core_->desktop_rect("no such id").has_value());
  EXPECT_FALSE(core_->desktop_rect("").has_value());
  core_->destroy();
  EXPECT_FALSE(core_->desktop_rect("pulse").has_value());
}

TEST_F(Core, EveryEditGoesThroughTheEntrysFilter) {
  Screen s;
  Widget e = entry("pin");
  std::vector<std::string> asked;
  // Records each question so the test can tell how often the filter was asked and with which text.
  // Six characters pass and seven do not.
  e.filter = [&](const std::string& t) {
    asked.push_back(t);
    return t.size() <= 6;
  };
  s.widgets.push_back(e);
  s.widgets.push_back(entry("free"));
  core_->show(s);
  // This is a copy of the map. Its ids are in drawing order, so the first is the "pin" entry and
  // the next is "free".
  auto ids = native_->controls;
  ControlId pin = ids.begin()->first, free = std::next(ids.begin())->first;
  EXPECT_TRUE(core_->edit_accepted(pin, "123456"));
  EXPECT_FALSE(core_->edit_accepted(pin, "1234567"));
  EXPECT_TRUE(core_->edit_accepted(free, "anything")) << "no filter: every edit stands";
  // The filter was asked once for each edit of its own entry and not for the edit of the other
  // one.
  EXPECT_EQ(asked, (std::vector<std::string>{"123456", "1234567"}));
}

// The customer's main path: digits typed into the PIN field, then Connect or Return
// replaces the screen. The old screen's widgets are gone; nothing may write into them.
// Tab order is reading order over entries and buttons (labels are skipped), wrapping both
// ways; Return is the focused button's click or the entry's return, else the default.
TEST_F(Core, TabFollowsReadingOrderAndReturnFindsTheFocusedOrDefaultAction) {
  std::vector<std::string> ran;
  Screen s;
  s.widgets.push_back(label("title", "Connection Failed"));
  Widget field = entry("pin");
  field.on_return = [&] { ran.push_back("entry"); };
  s.widgets.push_back(field);
  Widget box;
  box.kind = WidgetKind::Container;
  Widget again = button("Try Again", [&] { ran.push_back("Try Again"); });
  // Marks the button that Return triggers when nothing is focused. It sits in a container, so the
  // search has to reach nested widgets too.
  again.default_action = true;
  box.children.push_back(again);
  s.widgets.push_back(box);
  s.widgets.push_back(button("Close", [&] { ran.push_back("Close"); }));
  core_->show(s);
  auto e = *native_->control_with_text("", WidgetKind::Entry);
  auto a = *native_->control_with_text("Try Again", WidgetKind::Button);
  auto c = *native_->control_with_text("Close", WidgetKind::Button);
  auto title = native_->labels.begin()->first;

  struct Case {
    std::optional<ControlId> from;
    bool backward;
    ControlId to;
  };
  // With nothing focused, forward starts at the first control and backward at the last. The label
  // is not a tab stop, so starting from it is like starting from nothing.
  for (const Case& k : {Case{std::nullopt, false, e}, Case{std::nullopt, true, c},
                        Case{e, false, a}, Case{a, false, c}, Case{c, false, e}, Case{e, true, c},
                        Case{c, true, a}, Case{title, false, e}})
    EXPECT_EQ(core_->tab_target(k.from, k.backward), k.to)
        << (k.from ? std::to_string(*k.from) : "none") << (k.backward ? " back" : "");

  // A focused button wins over the default one, so Close runs its own click. The entry runs its
  // on_return, and with no focus the default button runs.
  for (std::optional<ControlId> f : {std::optional<ControlId>(c), std::optional<ControlId>(e),
                                     std::optional<ControlId>(), std::optional<ControlId>(a)})
    if (auto fn = core_->enter_action(f)) fn();
  EXPECT_EQ(ran, (std::vector<std::string>{"Close", "entry", "Try Again", "Try Again"}));

  Screen plain;
  plain.widgets.push_back(button("End Session", [] {}));
  core_->show(plain);
  EXPECT_FALSE(core_->enter_action(std::nullopt)) << "no default: Return does nothing";
  EXPECT_EQ(core_->tab_target(std::nullopt, false),
            native_->control_with_text("End Session", WidgetKind::Button));
  // An empty screen has no tab stop, so there is no target to return.
  core_->show(Screen{});
  EXPECT_EQ(core_->tab_target(std::nullopt, false), std::nullopt);
}

// A screen without an entry leaves no control focused; a screen's main text is announced
// when shown and when changed (an empty one is not), an error as an alert.
TEST_F(Core, ScreensFocusNothingWithoutAnEntryAndAnnounceTheirMainText) {
  Screen pin;
  Widget field = entry("pin");
  field.focus = true;
  pin.widgets.push_back(field);
  Widget err = label("error", "");
  err.announce = Announce::Alert;
  pin.widgets.push_back(err);
  core_->show(pin);
  EXPECT_TRUE(native_->focused.has_value());
  EXPECT_TRUE(native_->announced.empty()) << "an empty error is not read out";
  // The alert is raised by the change of text, since the label was empty and silent when the
  // screen was shown.
  core_->set_text("error", "Please enter all 6 digits.");
  EXPECT_EQ(native_->announced, (std::vector<std::string>{"alert: Please enter all 6 digits."}));

  native_->announced.clear();
  Screen code;
  code.widgets.push_back(label("prompt", "Give this code to your technician:"));
  Widget digits = label("code", "482913");
  // Announced like the error label, but as a plain name and not as an alert, which the fake
  // records with its "name: " prefix.
  digits.announce = Announce::Change;
  code.widgets.push_back(digits);
  Widget pulse = label("pulse", "● Session active");
  code.widgets.push_back(pulse);
  core_->show(code);
  // The entry on the previous screen had the focus, so showing a screen without one must clear it
  // actively.
  EXPECT_FALSE(native_->focused.has_value()) << "nothing focused: a stray key presses nothing";
  EXPECT_EQ(native_->announced, (std::vector<std::string>{"name: 482913"}));
  EXPECT_EQ(native_->labels.size(), 3u) << "every text is a label control";
  core_->set_text("pulse", "○ Session active");
  EXPECT_EQ(native_->announced.size(), 1u) << "a text without a part to play stays quiet";
}

// A digits entry's pasted and typed text: the core's one normalisation; other entries get
// the text as it came.
TEST_F(Core, ADigitsEntryNormalisesPastedAndTypedTextOthersDoNot) {
  Screen s;
  Widget pin = entry("pin");
  pin.digits = true;
  s.widgets.push_back(pin);
  s.widgets.push_back(entry("free"));
  core_->show(s);
  ControlId p = native_->controls.begin()->first, f = std::next(native_->controls.begin())->first;
  // Ordinary and no-break spaces are dropped from pasted text, at the ends as well as in the
  // middle.
  EXPECT_EQ(core_->pasted_text(p, " 123\u00A0456 "), "123456");
  // Full-width digits become ASCII digits, and the hyphen between the groups is dropped.
  EXPECT_EQ(core_->pasted_text(p, "\uFF11\uFF12\uFF13-\uFF14\uFF15\uFF16"), "123456");
  // U+0663 is the Arabic-Indic digit three, so typed digits of other scripts are converted as
  // well.
  EXPECT_EQ(core_->typed_text(p, "12\u0663"), "123");
  EXPECT_EQ(core_->typed_text(p, "12 "), "12 ") << "a typed space is not dropped";
  EXPECT_EQ(core_->pasted_text(f, "123 456"), "123 456");
  EXPECT_EQ(core_->typed_text(f, "\u0663"), "\u0663");
}

TEST_F(Core, ReplacingAScreenWhoseEntryHoldsTypedTextStartsTheNextOneFresh) {
  Screen first;
  Widget pin = entry("pin");
  pin.focus = true;
  first.widgets.push_back(pin);
  core_->show(first);
  ControlId typed_into = native_->controls.begin()->first;
  // Written straight into the native control, past the core, as real typing would be. The core
  // therefore has to read the control to know the current text and cannot rely on the widget it
  // was given.
  native_->controls[typed_into].text = "12";  // what the customer typed

  Screen extra;
  extra.widgets.push_back(label("more", "appended"));
  // Appending rebuilds every control under new ids, so the typed text must be read from the old
  // control and put into the new one.
  core_->append(extra);
  EXPECT_EQ(core_->entry_text("pin"), "12") << "append keeps what was typed";
  EXPECT_EQ(core_->widget_of(typed_into), nullptr) << "controls are made afresh";

  Screen second;
  second.widgets.push_back(entry("pin", "9"));
  // The new entry has the same id as the old one, yet its own text "9" counts: show() starts over
  // where append() carries typed text along.
  core_->show(second);
  EXPECT_EQ(core_->entry_text("pin"), "9");
  EXPECT_EQ(core_->shown_screen().widgets[0].text, "9");

  native_->controls.begin()->second.text = "98";
  // set_geometry takes the size first and then the position, while the recorded Rect has the
  // position first.
  core_->set_geometry(320, 170, 10, 20);  // the same screen laid out again keeps the text
  EXPECT_EQ(native_->placed, (Rect{10, 20, 320, 170}));
  EXPECT_EQ(core_->entry_text("pin"), "98");
  EXPECT_EQ(core_->window().width, 320);

  Screen plain;
  plain.widgets.push_back(label("done", "no entry here"));
  core_->show(plain);
  // With the entry gone its id is unknown, which gives an empty string, not the last text it held.
  EXPECT_EQ(core_->entry_text("pin"), "");
  EXPECT_TRUE(native_->controls.empty());
}

TEST_F(Core, AButtonMayReplaceTheScreenItIsOn) {
  int first = 0, second = 0;
  Screen one;
  one.widgets.push_back(button("First", [&] {
    ++first;
    Screen two;
    two.widgets.push_back(button("Second", [&] { ++second; }));
    // This call replaces the screen while the button's own function is still running, so that
    // function must not live only in the widget being discarded.
    core_->show(two);  // destroys the button whose action this is
  }));
  core_->show(one);
  ControlId old = *native_->control_with_text("First", WidgetKind::Button);
  // click_action returns the function instead of running it. The caller holds it, so it survives
  // when the screen it came from is replaced.
  auto action = core_->click_action(old);
  ASSERT_TRUE(action);
  action();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(core_->shown_screen().widgets[0].text, "Second");
  // Ids are not reused for the new screen. If they were, a late click on First would press Second.
  EXPECT_FALSE(core_->click_action(old)) << "a click queued for the old button finds nothing";
  EXPECT_EQ(core_->widget_of(old), nullptr);
  core_->click_action (*native_->control_with_text("Second", WidgetKind::Button))();
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(core_->return_action(*native_->control_with_text("Second", WidgetKind::Button)))
      << "a button has no Return action";
}

TEST_F(Core, PaintsBackgroundsTextsAndImagesInDrawingOrderButNotButtons) {
  // Notes the kind of each call with its colour or text and leaves the rectangles out, so this
  // test is about order and not position.
  struct Recorder : Painter {
    std::vector<std::string> calls;
    void clear(Rgb c) override { calls.push_back("clear " + to_hex(c)); }
    void fill(Rect, Rgb c) override { calls.push_back("fill " + to_hex(c)); }
    void text(const Widget& w, Rect) override { calls.push_back("text " + w.text); }
    void image(const Widget&, Rect, Rect) override { calls.push_back("image"); }
  } rec;
  Screen s;
  s.bg = BG_DARK;
  Widget logo;
  logo.kind = WidgetKind::Image;
  logo.bg = BG_MID;
  // A 2 x 1 picture at four bytes a pixel, hence 8 bytes.
  logo.image = std::make_shared<RgbaImage>(RgbaImage{2, 1, std::vector<std::uint8_t>(8, 255)});
  s.widgets.push_back(logo);
  Widget empty_image = logo;
  // An image without pixels still gets its background filled, but no image call follows. That is
  // the second "fill #0f3460" in the expected list.
  empty_image.image = std::make_shared<RgbaImage>();
  s.widgets.push_back(empty_image);
  Widget l = label("l", "hello");
  l.bg = FG_LIGHT;
  s.widgets.push_back(l);
  // Must leave no trace in the list, as a button is drawn by its native control.
  s.widgets.push_back(button("skip", [] {}));
  core_->show(s);
  core_->paint(rec);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"clear #1a1a2e", "fill #0f3460", "image",
                                                 "fill #0f3460", "fill #adb5bd", "text hello"}));
}

TEST_F(Core, OnlyAResizableWindowFollowsTheUsersSize) {
  Screen s;
  s.widgets.push_back(entry("pin"));
  core_->show(s);
  Rect before = native_->controls.begin()->second.rect;
  // The fixture's window was not made resizable, so the reported size is ignored and the entry
  // keeps its place.
  core_->resized(600, 500);
  EXPECT_EQ(native_->controls.begin()->second.rect, before);

  std::unique_ptr<RendererCore> core;
  FakeNative* native = nullptr;
  core = std::make_unique<RendererCore>([&](NativeHost& host, std::shared_ptr<PostQueue>) {
    auto n = std::make_unique<FakeNative>(host);
    native = n.get();
    return n;
  });
  WindowSpec w;
  // A second core is needed because the fixture has already created its window without this flag.
  w.resizable = true;
  core->create(w);
  core->show(s);
  before = native->controls.begin()->second.rect;
  core->resized(600, 500);
  EXPECT_EQ(core->window().width, 600);
  // The entry is stretched, so its width follows the window: 600 - 2 * 40 = 520 px.
  EXPECT_GT(native->controls.begin()->second.rect.w, before.w);
}

TEST_F(Core, CallsBeforeCreateAreIgnoredAndAFailedCreateThrows) {
  FakeNative* native = nullptr;
  RendererCore core([&](NativeHost& host, std::shared_ptr<PostQueue>) {
    auto n = std::make_unique<FakeNative>(host);
    native = n.get();
    return n;
  });
  Screen s;
  s.widgets.push_back(entry("pin"));
  // The native layer exists as soon as the core is constructed, but there is no window yet, so
  // show() must not make controls in it.
  core.show(s);
  core.set_text("pin", "1");
  EXPECT_TRUE(native->controls.empty());
  native->fail_open = true;
  // The error raised by the native open() has to come out of create(), and the core must not count
  // as opened afterwards.
  EXPECT_THROW(core.create(WindowSpec{}), WindowError);
  EXPECT_FALSE(core.opened());
  core.run();  // returns at once: there is no window
}

#if !defined(_WIN32)
TEST(CoreDeathTest, WindowThreadCallsFromAnotherThreadAbortInCheckedBuilds) {
  // The statement starts a thread, so the child process runs the test binary afresh instead of
  // continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RendererCore core([](NativeHost& host, std::shared_ptr<PostQueue>) {
          return std::make_unique<FakeNative>(host);
        });
        std::thread([&] { core.show(Screen{}); }).join();
      },
      "show called off the window thread");
  // post_to_ui is the one call any thread may make.
  RendererCore core([](NativeHost& host, std::shared_ptr<PostQueue>) {
    return std::make_unique<FakeNative>(host);
  });
  int ran = 0;
  // The thread is joined before the drain, so the work is sure to be queued by the time this
  // thread runs it.
  std::thread([&] { core.post_to_ui([&] { ++ran; }); }).join();
  core.drain_posts();
  EXPECT_EQ(ran, 1);
}
#endif

}  // namespace
}  // namespace quorvel::adhoc
