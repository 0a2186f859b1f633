// A WindowToolkit that draws nothing: it records what the app shows, runs timers on a
// fake clock the test advances, and queues work posted from other threads until the
// test drains it on its own thread (which plays the window thread).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/toolkit/layout.hpp"
#include "adhoc/toolkit/window.hpp"

namespace quorvel::testing {

class FakeToolkit : public adhoc::WindowToolkit {
 public:
  struct Geometry {
    int width, height, x, y;
    friend bool operator==(const Geometry&, const Geometry&) = default;
  };

  explicit FakeToolkit(adhoc::Size screen = {1366, 768}) : screen_(screen) {}

  // ---- the port ----
  adhoc::Size screen_size() override { return screen_; }

  void create(const adhoc::WindowSpec& window) override {
    if (fail_create) throw adhoc::WindowError("no display");
    window_ = window;
    geometry_ = Geometry{window.width, window.height, window.x.value_or(-1), window.y.value_or(-1)};
    ++creates;
  }
  void set_geometry(int width, int height, int x, int y) override {
    if (destroyed_) return;
    geometry_ = Geometry{width, height, x, y};
  }
  void show(adhoc::Screen screen) override {
    if (destroyed_) return;
    screen_now_ = std::move(screen);
    entries_.clear();
    seed_entries(screen_now_.widgets);
    ++shows;
  }
  void append(adhoc::Screen screen) override {
    if (destroyed_) return;
    screen_now_ = adhoc::append_screen(screen_now_, screen);
    seed_entries(screen_now_.widgets);
    ++appends;
  }
  void set_text(const std::string& id, const std::string& text) override {
    if (destroyed_) return;
    if (adhoc::Widget* w = find_id(id)) w->text = text;
    if (entries_.count(id)) entries_[id] = text;
  }
  // The widget's place as the test sets it (desktop_rects[id]).
  std::optional<adhoc::Rect> desktop_rect(const std::string& id) override {
    if (destroyed_ || !find_id(id)) return std::nullopt;
    auto it = desktop_rects.find(id);
    if (it == desktop_rects.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, adhoc::Rect> desktop_rects;
  std::string entry_text(const std::string& id) override {
    auto it = entries_.find(id);
    return it == entries_.end() ? "" : it->second;
  }
  adhoc::TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> fn) override {
    adhoc::TimerId id = ++next_timer_;
    timers_.push_back(Timer{id, now_ + delay, id, std::move(fn)});
    return id;
  }
  void cancel_timer(adhoc::TimerId id) override {
    timers_.erase(
        std::remove_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; }),
        timers_.end());
  }
  void post_to_ui(std::function<void()> fn) override {
    {
      std::lock_guard lock(post_mutex_);
      if (post_closed_) return;
      posted_.push_back(std::move(fn));
    }
    post_cv_.notify_all();
  }
  void set_close_handler(std::function<void()> fn) override { close_handler_ = std::move(fn); }
  void set_system_end_handler(std::function<void(const std::string&)> fn) override {
    system_end_handler_ = std::move(fn);
  }
  void run() override {}
  void destroy() override {
    if (destroyed_) return;
    destroyed_ = true;
    timers_.clear();
    std::lock_guard lock(post_mutex_);
    post_closed_ = true;
    posted_.clear();
  }
  bool destroyed() const override { return destroyed_; }

  // Deterministic metrics: 96 DPI line height, a fixed advance per character.
  adhoc::Size measure(const adhoc::Font& font, const std::string& text, int wrap_px) override {
    int advance = std::max(1, font.size_pt * 2 / 3 + (font.bold ? 1 : 0));
    int line_h = font.size_pt * 4 / 3 + 4;
    int widest = 0, lines = 0;
    std::size_t start = 0;
    while (true) {
      std::size_t nl = text.find('\n', start);
      std::string line =
          text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      int chars = utf8_length(line);
      int w = chars * advance;
      if (wrap_px > 0 && w > wrap_px) {
        int per_line = std::max(1, wrap_px / advance);
        lines += (chars + per_line - 1) / per_line;
        widest = std::max(widest, per_line * advance);
      } else {
        ++lines;
        widest = std::max(widest, w);
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return adhoc::Size{widest, lines * line_h};
  }

  // ---- the test's side ----
  bool fail_create = false;
  int creates = 0, shows = 0, appends = 0;

  const adhoc::WindowSpec& geom() const { return window_; }
  Geometry geometry() const { return geometry_; }
  const adhoc::Screen& screen() const { return screen_now_; }
  std::chrono::milliseconds now() const { return now_; }
  std::size_t pending_timers() const { return timers_.size(); }

  // Moves the fake clock forward, firing due timers in order (timers they start fire too
  // when they fall due within the interval).
  void advance(std::chrono::milliseconds by) {
    auto target = now_ + by;
    while (!destroyed_) {
      auto next =
          std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
            return a.due != b.due ? a.due < b.due : a.seq < b.seq;
          });
      if (next == timers_.end() || next->due > target) break;
      Timer t = std::move(*next);
      timers_.erase(next);
      now_ = t.due;
      t.fn();
    }
    now_ = target;
  }

  // Work posted by other threads and not yet run.
  std::size_t posted_count() {
    std::lock_guard lock(post_mutex_);
    return posted_.size();
  }

  // Runs what other threads posted so far; returns how many ran.
  int drain() {
    int ran = 0;
    while (true) {
      std::function<void()> fn;
      {
        std::lock_guard lock(post_mutex_);
        if (posted_.empty()) return ran;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
      ++ran;
    }
  }

  // Plays the window thread until pred() holds: runs posted work as it arrives. Real
  // time only bounds the wait; false when it never held.
  bool wait_for(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      drain();
      if (pred()) return true;
      std::unique_lock lock(post_mutex_);
      if (!post_cv_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) {
        lock.unlock();
        drain();
        return pred();
      }
    }
  }

  // The window's close button.
  void press_close() {
    if (destroyed_) return;
    if (close_handler_) {
      auto handler = close_handler_;
      handler();
    } else {
      destroy();
    }
  }

  // The system ends the session (WM_ENDSESSION, a signal), as the native layers report it.
  void system_end(const std::string& why) {
    if (destroyed_) return;
    if (system_end_handler_) {
      auto handler = system_end_handler_;
      handler(why);
    } else {
      destroy();
    }
  }

  // Every widget of the screen, parents before children.
  std::vector<const adhoc::Widget*> widgets() const {
    std::vector<const adhoc::Widget*> out;
    collect(screen_now_.widgets, out);
    return out;
  }
  const adhoc::Widget* find_text(const std::string& text) const {
    for (auto* w : widgets())
      if (w->text == text && w->kind != adhoc::WidgetKind::Container) return w;
    return nullptr;
  }
  adhoc::Widget* find_id(const std::string& id) { return find_id_in(screen_now_.widgets, id); }
  std::string text_of(const std::string& id) {
    adhoc::Widget* w = find_id(id);
    return w ? w->text : std::string("<no widget " + id + ">");
  }

  // Clicks the button with this text; false when there is none.
  bool click(const std::string& text) {
    for (auto* w : widgets()) {
      if (w->kind == adhoc::WidgetKind::Button && w->text == text && w->on_click) {
        auto action = w->on_click;  // the click may replace the screen
        action();
        return true;
      }
    }
    return false;
  }

  // An edit that would leave the entry holding `next`: kept only if the filter accepts it.
  bool edit(const std::string& id, const std::string& next) {
    adhoc::Widget* w = find_id(id);
    if (!w || w->kind != adhoc::WidgetKind::Entry) return false;
    if (w->filter && !w->filter(next)) return false;
    entries_[id] = next;
    return true;
  }
  // Typing one character at the end, as the keyboard would.
  bool type(const std::string& id, const std::string& chars) {
    bool all = true;
    for (char c : chars) all = edit(id, entry_text(id) + c) && all;
    return all;
  }
  void press_return(const std::string& id) {
    adhoc::Widget* w = find_id(id);
    if (w && w->on_return) {
      auto action = w->on_return;
      action();
    }
  }

  std::vector<adhoc::Box> layout_now() {
    return adhoc::layout(screen_now_, geometry_.width, geometry_.height,
                         [this](const adhoc::Font& f, const std::string& t, int wrap) {
                           return measure(f, t, wrap);
                         });
  }

 private:
  struct Timer {
    adhoc::TimerId id;
    std::chrono::milliseconds due;
    std::uint64_t seq;
    std::function<void()> fn;
  };

  static int utf8_length(const std::string& s) {
    int n = 0;
    for (unsigned char c : s)
      if ((c & 0xC0) != 0x80) ++n;
    return n;
  }
  static void collect(const std::vector<adhoc::Widget>& ws,
                      std::vector<const adhoc::Widget*>& out) {
    for (const auto& w : ws) {
      out.push_back(&w);
      collect(w.children, out);
    }
  }
  static adhoc::Widget* find_id_in(std::vector<adhoc::Widget>& ws, const std::string& id) {
    for (auto& w : ws) {
      if (w.id == id) return &w;
      if (adhoc::Widget* c = find_id_in(w.children, id)) return c;
    }
    return nullptr;
  }
  void seed_entries(const std::vector<adhoc::Widget>& ws) {
    for (const auto& w : ws) {
      if (w.kind == adhoc::WidgetKind::Entry && !entries_.count(w.id)) entries_[w.id] = w.text;
      seed_entries(w.children);
    }
  }

  adhoc::Size screen_;
  adhoc::WindowSpec window_;
  Geometry geometry_{0, 0, 0, 0};
  adhoc::Screen screen_now_;
  std::map<std::string, std::string> entries_;
  std::vector<Timer> timers_;
  adhoc::TimerId next_timer_ = 0;
  std::chrono::milliseconds now_{0};
  std::function<void()> close_handler_;
  std::function<void(const std::string&)> system_end_handler_;
  bool destroyed_ = false;

  std::mutex post_mutex_;
  std::condition_variable post_cv_;
  std::deque<std::function<void()>> posted_;
  bool post_closed_ = false;
};

}  // namespace quorvel::testing
