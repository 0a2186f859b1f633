// In-memory relay for session tests: connector() gives a SessionDeps::connect that opens an
// agent-side RelayConnection; the test thread plays the relay and viewer through the
// FakeRelay methods (thread-safe, blocking waits with time-outs). Header-only.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/net/relay_connection.hpp"

namespace quorvel::testing {

// Both sides meet in the state under mu_: the test's pushes go through channel_ to the agent, and
// the agent's sends are collected in sent_. The agent's connection owns a reference to the relay,
// while the relay holds only the channel, so there is no ownership cycle.
class FakeRelay : public std::enable_shared_from_this<FakeRelay> {
 public:
  using Clock = std::chrono::steady_clock;
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                     net::RelayMessage)>;
  using Connector = std::function<boost::asio::awaitable<std::unique_ptr<net::RelayConnection>>(
      boost::asio::any_io_executor, std::string, net::RelayOptions)>;

  // One finished send; at is the time it completed, not the time it was started.
  struct Sent {
    bool binary = false;
    std::string data;
    Clock::time_point at;
  };

  static std::shared_ptr<FakeRelay> create() { return std::shared_ptr<FakeRelay>(new FakeRelay); }

  // --- how the agent connects -----------------------------------------------------------

  Connector connector() {
    // Held weakly, so a connector stored in the session's dependencies does not keep the relay
    // alive. A connect after the relay is gone throws instead.
    std::weak_ptr<FakeRelay> weak = shared_from_this();
    return [weak](boost::asio::any_io_executor ex, std::string url, net::RelayOptions options)
               -> boost::asio::awaitable<std::unique_ptr<net::RelayConnection>> {
      // The strong reference lives in the coroutine's frame and keeps the relay alive until open()
      // has finished.
      auto self = weak.lock();
      if (!self) throw std::runtime_error("fake relay is gone");
      co_return co_await self->open(ex, std::move(url), std::move(options));
    };
  }

  // The next connect fails with this exception.
  void fail_connect(std::exception_ptr error) {
    std::lock_guard lock(mu_);
    connect_error_ = std::move(error);
  }
  // The next connect never completes (until the agent's loop goes away).
  void hang_connect() {
    // When an error from fail_connect is pending too, the hang wins, and the same connect uses up
    // both.
    std::lock_guard lock(mu_);
    hang_connect_ = true;
  }

  // --- the relay's and the viewer's side ----------------------------------------------------

  void push_text(std::string text) { push(boost::system::error_code{}, {false, std::move(text)}); }
  void push_json(const nlohmann::json& j) { push_text(j.dump()); }
  void push_binary(std::string bytes) {
    push(boost::system::error_code{}, {true, std::move(bytes)});
  }
  // The relay closes with a closing handshake.
  void close_normally(std::string reason = "closed by relay (1000)") {
    // The reason travels as the message's data next to the error code. It queues behind messages
    // already pushed, so the agent receives those before it sees the close.
    push(boost::asio::error::eof, {false, std::move(reason)});
  }
  // The connection is lost without a handshake.
  void drop(std::string reason = "connection reset by peer") {
    push(boost::asio::error::connection_reset, {false, std::move(reason)});
  }
  // Each later binary send takes this long before it completes, as behind a slow link.
  void set_binary_send_time(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    binary_send_time_ = d;
  }
  // Every later send by the agent fails with RelayClosed(reason).
  void fail_sends(std::string reason) {
    // Looked at when a send starts, so one already under way still completes and is recorded.
    // Receiving is not affected.
    std::lock_guard lock(mu_);
    send_failure_ = std::move(reason);
  }

  // --- what the agent did -------------------------------------------------------------------

  // Waits for pred over the relay's own state; pred runs with the relay's lock held, so it
  // must not call the relay's public methods.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // The predicate is tested before the deadline, so a condition that already holds gives true
    // even with a zero timeout.
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mu_);
    while (!pred()) {
      if (Clock::now() >= deadline) return false;
      // A notification ends the wait early. The 5 ms limit also picks up state that changes
      // without one, and lets the deadline be checked regularly.
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }

  bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // The count never goes down, so this stays true after the agent has disconnected; released()
    // tells that.
    return wait_until([this] { return connects_ > 0; }, timeout);
  }
  // Text messages of that "type" ("" for all) seen so far, members in the order sent.
  std::vector<nlohmann::ordered_json> texts(const std::string& type = "") const {
    std::lock_guard lock(mu_);
    return texts_locked(type);
  }
  bool wait_texts(const std::string& type, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_until([&] { return texts_locked(type).size() >= n; }, timeout);
  }
  std::vector<Sent> frames() const {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.binary) out.push_back(s);
    }
    return out;
  }
  std::size_t frame_count() const { return frames().size(); }
  bool wait_frames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_until([&] { return count_binary_locked() >= n; }, timeout);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

  std::optional<std::string> url() const {
    std::lock_guard lock(mu_);
    return url_;
  }
  net::RelayOptions options() const {
    std::lock_guard lock(mu_);
    return options_;
  }
  int connects() const {
    std::lock_guard lock(mu_);
    return connects_;
  }
  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  bool closed_by_agent() const {
    std::lock_guard lock(mu_);
    return closed_by_agent_;
  }
  // Largest number of sends that were in progress at once (the port allows one).
  int max_sends_in_flight() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }
  // The agent's connection object has been destroyed.
  bool released() const {
    std::lock_guard lock(mu_);
    // False before the first connect, when channel_ is empty as well; the count tells the two
    // cases apart.
    return connects_ > 0 && !channel_;
  }

 private:
  class AgentEnd;
  FakeRelay() = default;

  // The caller must hold mu_: texts() takes it, and wait_texts() calls this from a predicate that
  // wait_until runs under the lock. Taking the lock here would deadlock.
  std::vector<nlohmann::ordered_json> texts_locked(const std::string& type) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& s : sent_) {
      if (s.binary) continue;
      // Parsing without exceptions turns invalid text into a discarded value. An empty type still
      // returns it, so it is counted, while a named type skips it because it is no object.
      auto j = nlohmann::ordered_json::parse(s.data, nullptr, false);
      if (type.empty() || (j.is_object() && j.value("type", "") == type)) out.push_back(j);
    }
    return out;
  }
  std::size_t count_binary_locked() const {
    return static_cast<std::size_t>(
        std::count_if(sent_.begin(), sent_.end(), [](const Sent& s) { return s.binary; }));
  }

  // Without a connection the message waits in early_ for the next connect, so a test can script a
  // whole session beforehand. Choosing the queue under mu_ keeps open() from flushing early_ in
  // between.
  void push(boost::system::error_code ec, net::RelayMessage m) {
    std::lock_guard lock(mu_);
    if (channel_) {
      // Does not wait for room: the channel holds 4096 messages, so a test must not queue more
      // than that ahead of the agent.
      channel_->try_send(ec, std::move(m));
    } else {
      early_.emplace_back(ec, std::move(m));
    }
  }

  boost::asio::awaitable<std::unique_ptr<net::RelayConnection>> open(
      boost::asio::any_io_executor ex, std::string url, net::RelayOptions options);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::optional<std::string> url_;
  net::RelayOptions options_;
  int connects_ = 0;
  bool cancelled_ = false;
  bool closed_by_agent_ = false;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  std::optional<std::string> send_failure_;
  std::chrono::milliseconds binary_send_time_{0};
  std::exception_ptr connect_error_;
  bool hang_connect_ = false;
  // Set by open() and cleared when the agent's connection is destroyed; push() and released() both
  // go by whether it is set.
  std::shared_ptr<Channel> channel_;
  std::vector<std::pair<boost::system::error_code, net::RelayMessage>> early_;
};

// The agent's end of the connection. Its own closed_ and close_reason_ are used only in the
// agent's calls, while whatever the test reads is written to the relay under relay_->mu_.
class FakeRelay::AgentEnd : public net::RelayConnection {
 public:
  AgentEnd(std::shared_ptr<FakeRelay> relay, boost::asio::any_io_executor ex,
           std::shared_ptr<Channel> channel)
      : relay_(std::move(relay)), ex_(std::move(ex)), channel_(std::move(channel)) {}

  // Clearing the channel makes released() true and sends later pushes to early_ again.
  ~AgentEnd() override {
    std::lock_guard lock(relay_->mu_);
    relay_->channel_.reset();
    relay_->cv_.notify_all();
  }

  boost::asio::awaitable<net::RelayMessage> receive() override {
    // Once closed, each further receive fails with the same reason without touching the channel.
    if (closed_) throw net::RelayClosed(close_reason_);
    // as_tuple returns the error code instead of throwing it, which is needed because the closing
    // reason arrives in the message beside the code.
    auto [ec, message] =
        co_await channel_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      closed_ = true;
      if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) {
        close_reason_ = message.data;
      } else {
        // Other codes, such as the one from a cancelled channel, bring no reason from the relay,
        // so a fixed text is used.
        close_reason_ = "connection cancelled";
      }
      throw net::RelayClosed(close_reason_);
    }
    co_return message;
  }

  boost::asio::awaitable<void> send_text(std::string text) override {
    co_await send(false, std::move(text));
  }
  boost::asio::awaitable<void> send_binary(std::string bytes) override {
    co_await send(true, std::move(bytes));
  }

  // Marks this end closed so that later sends and receives throw. It leaves the channel alone;
  // waking a receive that is already waiting is what cancel() does.
  boost::asio::awaitable<void> close() override {
    {
      std::lock_guard lock(relay_->mu_);
      relay_->closed_by_agent_ = true;
      relay_->cv_.notify_all();
    }
    closed_ = true;
    // A reason from an earlier close by the relay is kept.
    if (close_reason_.empty()) close_reason_ = "closed by agent";
    co_return;
  }

  void cancel() override {
    {
      std::lock_guard lock(relay_->mu_);
      relay_->cancelled_ = true;
      relay_->cv_.notify_all();
    }
    if (!closed_) {
      closed_ = true;
      close_reason_ = "connection cancelled";
    }
    // Completes a waiting receive with an error, which receive() turns into RelayClosed.
    channel_->cancel();
  }

 private:
  boost::asio::awaitable<void> send(bool binary, std::string data) {
    std::chrono::milliseconds takes{0};
    {
      // The lock ends with this block, before any co_await, so the test thread is not blocked
      // while the send is in progress. Both refusals come before the counter goes up, so a refused
      // send leaves in_flight_ balanced.
      std::lock_guard lock(relay_->mu_);
      if (closed_) throw net::RelayClosed(close_reason_);
      if (relay_->send_failure_) throw net::RelayClosed(*relay_->send_failure_);
      ++relay_->in_flight_;
      relay_->max_in_flight_ = std::max(relay_->max_in_flight_, relay_->in_flight_);
      if (binary) takes = relay_->binary_send_time_;
    }
    // A real send completes later; a second send started meanwhile shows as an overlap.
    if (takes.count() > 0) {
      boost::asio::steady_timer t(ex_, takes);
      co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    } else {
      // Suspends even a send that takes no time, which gives another send the chance to start and
      // be counted as an overlap.
      co_await boost::asio::post(ex_, boost::asio::use_awaitable);
    }
    std::lock_guard lock(relay_->mu_);
    --relay_->in_flight_;
    // Recorded on completion, so the order is that of finishing: with a binary send time of 50 ms,
    // a text started 10 ms after a frame is normally listed before it, and max_in_flight_ becomes
    // 2.
    relay_->sent_.push_back({binary, std::move(data), Clock::now()});
    relay_->cv_.notify_all();
  }

  std::shared_ptr<FakeRelay> relay_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<Channel> channel_;
  bool closed_ = false;
  std::string close_reason_;
};

inline boost::asio::awaitable<std::unique_ptr<net::RelayConnection>> FakeRelay::open(
    boost::asio::any_io_executor ex, std::string url, net::RelayOptions options) {
  bool hang = false;
  std::exception_ptr error;
  {
    std::lock_guard lock(mu_);
    // Stored before the outcome is decided, so url() and options() also show a connect that fails
    // or hangs; connects_ counts only those that succeed.
    url_ = url;
    options_ = options;
    // Both settings are taken and reset here, so they affect one connect and the next goes
    // through.
    error = std::exchange(connect_error_, nullptr);
    hang = std::exchange(hang_connect_, false);
  }
  if (hang) {
    // Stands in for never: in a test the wait ends when the agent's loop is destroyed, and the
    // coroutine with it.
    boost::asio::steady_timer forever(ex, std::chrono::hours(24));
    co_await forever.async_wait(boost::asio::use_awaitable);
  }
  if (error) std::rethrow_exception(error);
  auto channel = std::make_shared<Channel>(ex, 4096);
  auto end = std::make_unique<AgentEnd>(shared_from_this(), ex, channel);
  {
    // Publishing the channel and flushing early_ under one lock keeps the order: with "a" and "b"
    // pushed before the connect and "c" during it, the agent receives a, b, c.
    std::lock_guard lock(mu_);
    channel_ = channel;
    for (auto& [ec, m] : early_) channel_->try_send(ec, std::move(m));
    early_.clear();
    ++connects_;
    cv_.notify_all();
  }
  co_return end;
}

}  // namespace quorvel::testing
