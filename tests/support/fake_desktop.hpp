// Recording fakes of the desktop ports (ScreenCapturer, InputInjector, Clipboard) and a
// fake frame source for SessionDeps::capture_frame. All thread-safe. Header-only.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adhoc_session/desktop/clipboard.hpp"
#include "adhoc_session/desktop/input_injector.hpp"
#include "adhoc_session/desktop/screen_capturer.hpp"
#include "core/text/utf8.hpp"

namespace quorvel::testing {

// Lists the monitors it is given; grabs fill the frame with one grey level per grab.
class FakeScreenCapturer : public session::ScreenCapturer {
 public:
  // Without an argument there is one 1920x1080 monitor at the origin; an explicitly empty vector
  // stays empty and is listed as such.
  explicit FakeScreenCapturer(std::vector<session::MonitorRect> monitors = {{0, 0, 1920, 1080}})
      : monitors_(std::move(monitors)) {}

  // Swaps the whole list at once, so a concurrent list_monitors sees either the old set or the new
  // one, never a mix.
  void set_monitors(std::vector<session::MonitorRect> monitors) {
    std::lock_guard lock(mu_);
    monitors_ = std::move(monitors);
  }
  // list_monitors throws std::runtime_error(text) while set.
  void fail_listing(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    list_failure_ = std::move(text);
  }
  // Counts failed listings too, because the counter goes up before the failure is thrown.
  int list_calls() const {
    std::lock_guard lock(mu_);
    return list_calls_;
  }
  int grabs() const {
    std::lock_guard lock(mu_);
    return grabs_;
  }

  std::vector<session::MonitorRect> list_monitors() override {
    std::lock_guard lock(mu_);
    ++list_calls_;
    if (list_failure_) throw std::runtime_error(*list_failure_);
    return monitors_;
  }

  // The area is taken as given and not looked up in monitors_, so a grab works even for a
  // rectangle that is no longer listed.
  void grab(const session::MonitorRect& area, session::BgrxFrame& out) override {
    std::uint8_t level;
    {
      // The lock covers only the shared counter; filling the caller's frame, which can be
      // megabytes, happens outside it.
      std::lock_guard lock(mu_);
      // The first grab has level 1. The cast keeps the low eight bits, so grab 255 gives 255, grab
      // 256 gives 0 and grab 257 gives 1 again.
      level = static_cast<std::uint8_t>(++grabs_);
    }
    out.width = area.width;
    out.height = area.height;
    // Four bytes per pixel and no row padding: a 1920x1080 area has stride 7680 and 8294400 bytes.
    out.stride = area.width * 4;
    // Both factors are widened first so the product is not computed in int. assign replaces
    // whatever a reused frame held, and every byte gets the level, the unused fourth one included.
    out.pixels.assign(static_cast<std::size_t>(out.stride) * static_cast<std::size_t>(out.height),
                      level);
  }

 private:
  mutable std::mutex mu_;
  std::vector<session::MonitorRect> monitors_;
  std::optional<std::string> list_failure_;
  int list_calls_ = 0;
  int grabs_ = 0;
};

// Records every call as one line: "move 10,20", "click left 2", "down left", "up right",
// "scroll -3", "key_down a", "key_up a", "type h".
class RecordingInputInjector : public session::InputInjector {
 public:
  void move_to(int x, int y) override {
    record("move " + std::to_string(x) + "," + std::to_string(y));
  }
  void button_down(session::MouseButton button) override { record("down " + name(button)); }
  void button_up(session::MouseButton button) override { record("up " + name(button)); }
  void click(session::MouseButton button, int count) override {
    record("click " + name(button) + " " + std::to_string(count));
  }
  void scroll(int steps) override { record("scroll " + std::to_string(steps)); }
  void key_down(session::Key key) override { record("key_down " + session::key_name(key)); }
  void key_up(session::Key key) override { record("key_up " + session::key_name(key)); }
  // Refuses what the real injectors refuse, so the session's handling of it shows.
  void type_char(char32_t ch) override {
    // Thrown before record() is reached, so a refused character leaves no action and does not use
    // up a failure set by fail_next.
    if (!session::is_typeable(ch)) throw std::invalid_argument("no key for control character");
    record("type " + utf8::encode(ch));
  }

  // The next call throws std::runtime_error(text) instead of acting.
  void fail_next(std::string text) {
    // Holds one pending failure: a second call before the next action replaces the text rather
    // than queueing another.
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  std::vector<std::string> actions() const {
    std::lock_guard lock(mu_);
    return actions_;
  }
  // times()[i] belongs to actions()[i]. The two getters lock separately, so an action recorded
  // between them makes the lists differ in length.
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  // A failure still pending from fail_next survives this.
  void clear() {
    std::lock_guard lock(mu_);
    actions_.clear();
    times_.clear();
  }
  // n is the total since the last clear(), not the number of further actions; returns false on
  // timeout.
  bool wait_actions(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return actions_.size() >= n; });
  }

 private:
  void record(std::string action) {
    std::lock_guard lock(mu_);
    // exchange empties failure_ before the throw, so only one call fails. That call is not
    // recorded, and wait_actions does not count it.
    if (failure_) throw std::runtime_error(*std::exchange(failure_, std::nullopt));
    actions_.push_back(std::move(action));
    times_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
  }

  static std::string name(session::MouseButton b) { return std::string(session::button_name(b)); }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> actions_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::optional<std::string> failure_;
};

class FakeClipboard : public session::Clipboard {
 public:
  explicit FakeClipboard(std::string text = "") : text_(std::move(text)) {}
  std::string get_text() override {
    // The sleep comes before the lock so that a slow call does not block the getters or set_delay.
    // delay() takes mu_ itself, and the mutex is not recursive, so calling it with the lock held
    // would deadlock.
    std::this_thread::sleep_for(delay());
    std::lock_guard lock(mu_);
    ++gets_;
    return text_;
  }
  void set_text(const std::string& text) override {
    std::this_thread::sleep_for(delay());
    std::lock_guard lock(mu_);
    text_ = text;
    // Repeated identical texts are each kept; the constructor's initial text is not among them.
    sets_.push_back(text);
    cv_.notify_all();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::vector<std::string> sets() const {
    std::lock_guard lock(mu_);
    return sets_;
  }
  int gets() const {
    std::lock_guard lock(mu_);
    return gets_;
  }
  // Each call takes this long, as a slow clipboard owner makes it.
  void set_delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }
  bool wait_sets(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sets_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::vector<std::string> sets_;
  int gets_ = 0;
  std::chrono::milliseconds delay_{0};
  std::chrono::milliseconds delay() const {
    std::lock_guard lock(mu_);
    return delay_;
  }
};

// Stands in for _capture_frame: returns "frame <n> q<quality> m<monitor>" and records each
// call's arguments and start time. Can be slowed down or made to fail.
class FakeFrameSource : public std::enable_shared_from_this<FakeFrameSource> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Call {
    int quality;
    int monitor;
    Clock::time_point started;
    bool failed;
  };

  // The constructor is private, so each instance is owned by a shared_ptr, which shared_from_this
  // in fn() requires.
  static std::shared_ptr<FakeFrameSource> create() {
    return std::shared_ptr<FakeFrameSource>(new FakeFrameSource);
  }

  // The returned function shares ownership, so the source outlives the test's own pointer while
  // any copy of it exists. The fuzzer watches use_count to see when the session has dropped its
  // copy.
  std::function<std::string(int, int)> fn() {
    auto self = shared_from_this();
    return [self](int quality, int monitor) { return self->capture(quality, monitor); };
  }

  // Captures throw std::runtime_error(text) while set.
  void fail(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  // Each capture takes this long (a blocking sleep, as a real grab and encode would).
  void set_delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Counts captures that have started, including those still sleeping or about to throw.
  bool wait_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

 private:
  FakeFrameSource() = default;

  std::string capture(int quality, int monitor) {
    std::chrono::milliseconds delay;
    std::optional<std::string> failure;
    std::size_t n;
    {
      // Delay and failure are copied here, so changes made during the sleep affect only later
      // captures. The lock is released before sleeping, which lets overlapping captures run side
      // by side.
      std::lock_guard lock(mu_);
      delay = delay_;
      failure = failure_;
      calls_.push_back({quality, monitor, Clock::now(), failure.has_value()});
      // Numbering starts at 1 and failed calls use up a number: if the second capture fails, the
      // next one at quality 50 on monitor 2 returns "frame 3 q50 m2".
      n = calls_.size();
      cv_.notify_all();
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (failure) throw std::runtime_error(*failure);
    return "frame " + std::to_string(n) + " q" + std::to_string(quality) + " m" +
           std::to_string(monitor);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::optional<std::string> failure_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace quorvel::testing
