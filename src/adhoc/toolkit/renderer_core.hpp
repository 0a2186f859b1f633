// The part of the window toolkit both renderers share: the shown screen and its boxes,
// the controls made for it, timers, the queue of work posted from other threads, widget
// lookup, entry texts, focus, painting order and the rebuild/relayout diff. It drives a
// NativeWindow, which holds only the platform's own calls (window_win32.cpp,
// window_fltk.cpp); the tests drive it with a fake one and no display.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adhoc/toolkit/layout.hpp"
#include "adhoc/toolkit/window.hpp"
#include "adhoc/toolkit/window_thread.hpp"

namespace quorvel::adhoc {

// One native entry or button made for the current screen. Never reused, so an id kept
// past a rebuild finds nothing instead of another screen's control.
using ControlId = std::uint64_t;

// Work handed to the window thread. Shared with the native layer's wake-up messages, so a
// message handled after the toolkit is gone meets a closed queue and does nothing.
class PostQueue {
 public:
  // False (and fn dropped) once closed.
  bool push(std::function<void()> fn);
  // Runs what is queued, in order, until the queue is empty or closed.
  void drain();
  void close();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  bool closed_ = false;
};

// Where the core paints the screen's backgrounds, texts and images; the native layer
// hands one to RendererCore::paint() from its paint handler. Rectangles are layout pixels.
class Painter {
 public:
  virtual ~Painter() = default;
  // The whole surface, before anything else.
  virtual void clear(Rgb colour) = 0;
  virtual void fill(Rect rect, Rgb colour) = 0;
  virtual void text(const Widget& widget, Rect content) = 0;
  // Only called for an image with pixels.
  virtual void image(const Widget& widget, Rect rect, Rect content) = 0;
};

// The platform's side. Every call comes from the window thread except wake(). Rectangles
// are layout pixels (96 DPI units); a native layer that scales for DPI does so itself.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  virtual Size screen_size() = 0;
  // Makes and shows the top-level window; throws WindowError when it cannot.
  virtual void open(const WindowSpec& window) = 0;
  // Outer size and position; the window stays as resizable as it was opened.
  virtual void place(int width, int height, int x, int y) = 0;

  // A new screen: drop every control, then make the new screen's between begin_screen()
  // and end_screen(), in drawing order.
  virtual void clear_controls() = 0;
  virtual void begin_screen(Rgb bg, int width, int height) = 0;
  virtual void make_entry(ControlId id, const Widget& widget, Rect rect, Rect content) = 0;
  virtual void make_button(ControlId id, const Widget& widget, Rect rect, Rect content) = 0;
  // A text the window paints, made a control of its own where the platform's screen readers
  // find controls (Win32 STATICs); nothing elsewhere.
  virtual void make_label(ControlId, const Widget&, Rect, Rect) {}
  virtual void end_screen() = 0;

  virtual void move(ControlId id, Rect rect, Rect content) = 0;
  virtual std::string control_text(ControlId id) = 0;
  virtual void set_control_text(ControlId id, const std::string& text) = 0;
  virtual void focus(ControlId id) = 0;
  // No control has the focus: keys go to the window itself (a screen without an entry).
  // The window is not activated by this.
  virtual void focus_none() {}
  // Tells screen readers that a label's text is new: a name change, or an alert.
  virtual void announce(ControlId, bool /*alert*/) {}
  // A rectangle of the window's client area (layout pixels) in desktop device pixels;
  // nullopt when the window is not shown.
  virtual std::optional<Rect> to_desktop(Rect rect) = 0;
  // The window's own painting (backgrounds, labels, images) is stale.
  virtual void invalidate() = 0;

  virtual void arm_timer(TimerId id, std::chrono::milliseconds delay) = 0;
  virtual void disarm_timer(TimerId id) = 0;
  // Any thread: have the window thread drain the post queue soon.
  virtual void wake() = 0;
  // Handles events until at least one arrived; false when the loop should stop.
  virtual bool wait_events() = 0;
  // Destroys the window and every control; the event loop then returns.
  virtual void close() = 0;

  virtual Size measure_text(const Font& font, const std::string& text, int wrap_px) = 0;
};

// Everything the native layer calls back into; all on the window thread.
class NativeHost {
 public:
  virtual ~NativeHost() = default;
  virtual bool closed() const = 0;
  virtual void timer_fired(TimerId id) = 0;
  virtual void drain_posts() = 0;
  virtual void close_requested() = 0;
  // The system ends the session or the process (see set_system_end_handler()).
  virtual void system_ending(const std::string& why) = 0;
  // The widget a control was made for; null once that screen is gone.
  virtual const Widget* widget_of(ControlId id) const = 0;
  // Copies of a control's actions: running one may replace the screen that holds it.
  virtual std::function<void()> click_action(ControlId id) const = 0;
  virtual std::function<void()> return_action(ControlId id) const = 0;
  // Whether an edit that leaves the entry holding `text` stands.
  virtual bool edit_accepted(ControlId id, const std::string& text) = 0;
  // What an entry takes in for a pasted or a typed text (UTF-8), before its filter looks.
  virtual std::string pasted_text(ControlId id, const std::string& text) const = 0;
  virtual std::string typed_text(ControlId id, const std::string& text) const = 0;
  // The next entry or button for Tab (Shift+Tab: backward) in reading order, wrapping;
  // from no control, the first (last). nullopt when the screen has none.
  virtual std::optional<ControlId> tab_target(std::optional<ControlId> from,
                                              bool backward) const = 0;
  // What Return does with this control focused (none: the window itself): a button's
  // click, an entry's return action, or else the screen's default button.
  virtual std::function<void()> enter_action(std::optional<ControlId> focused) const = 0;
  // The user resized a resizable window to this client size.
  virtual void resized(int width, int height) = 0;
  // Metrics changed (DPI): every control moves to a fresh layout.
  virtual void relayout() = 0;
  // The entry that takes the focus when the window gets it.
  virtual std::optional<ControlId> focus_entry() const = 0;
  // The entry whose box holds this point, for a click on the field's padding.
  virtual std::optional<ControlId> entry_at(int x, int y) const = 0;
  virtual void paint(Painter& painter) const = 0;
};

// WindowToolkit once, over a NativeWindow made by `make_native` with this core as its
// host (so the native layer can call back from its constructor on).
class RendererCore final : public WindowToolkit, public NativeHost {
 public:
  using NativeFactory = std::function<std::unique_ptr<NativeWindow>(
      NativeHost& host, std::shared_ptr<PostQueue> posts)>;
  explicit RendererCore(const NativeFactory& make_native);
  ~RendererCore() override;

  // WindowToolkit
  Size screen_size() override;
  void create(const WindowSpec& window) override;
  void set_geometry(int width, int height, int x, int y) override;
  void show(Screen screen) override;
  void append(Screen screen) override;
  void set_text(const std::string& id, const std::string& text) override;
  std::string entry_text(const std::string& id) override;
  std::optional<Rect> desktop_rect(const std::string& id) override;
  TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void cancel_timer(TimerId id) override;
  void post_to_ui(std::function<void()> fn) override;
  void set_close_handler(std::function<void()> fn) override;
  void set_system_end_handler(std::function<void(const std::string& why)> fn) override;
  void run() override;
  void destroy() override;
  bool destroyed() const override;
  Size measure(const Font& font, const std::string& text, int wrap_px) override;

  // NativeHost
  bool closed() const override { return destroyed_; }
  void timer_fired(TimerId id) override;
  void drain_posts() override;
  void close_requested() override;
  void system_ending(const std::string& why) override;
  const Widget* widget_of(ControlId id) const override;
  std::function<void()> click_action(ControlId id) const override;
  std::function<void()> return_action(ControlId id) const override;
  bool edit_accepted(ControlId id, const std::string& text) override;
  std::string pasted_text(ControlId id, const std::string& text) const override;
  std::string typed_text(ControlId id, const std::string& text) const override;
  std::optional<ControlId> tab_target(std::optional<ControlId> from, bool backward) const override;
  std::function<void()> enter_action(std::optional<ControlId> focused) const override;
  void resized(int width, int height) override;
  void relayout() override;
  std::optional<ControlId> focus_entry() const override;
  std::optional<ControlId> entry_at(int x, int y) const override;
  void paint(Painter& painter) const override;

  // For the test hooks: the native layer, the window as last placed, and the screen as
  // shown now (set_text applied, entries holding what was typed).
  NativeWindow& native() { return *native_; }
  const WindowSpec& window() const { return window_; }
  bool opened() const { return opened_; }
  Screen shown_screen();

 private:
  struct Control {
    ControlId id = 0;
    Widget* widget = nullptr;  // in screen_; controls are dropped before screen_ changes
    Rect rect, content;
  };

  const Control* control(ControlId id) const;
  // Writes what each entry holds now into screen_ (for a screen laid out again or kept).
  void keep_entry_texts();
  // Drops the controls and makes the current screen's afresh.
  void rebuild();
  void drop_controls();

  WindowThread thread_;
  std::shared_ptr<PostQueue> posts_ = std::make_shared<PostQueue>();
  std::unique_ptr<NativeWindow> native_;
  WindowSpec window_;
  Screen screen_;
  std::vector<Box> boxes_;
  std::vector<Control> controls_;  // drawing order
  ControlId next_control_ = 0;
  std::map<TimerId, std::function<void()>> timers_;
  TimerId next_timer_ = 0;
  std::function<void()> close_handler_;
  std::function<void(const std::string&)> system_end_handler_;
  bool opened_ = false;
  bool destroyed_ = false;
};

}  // namespace quorvel::adhoc
