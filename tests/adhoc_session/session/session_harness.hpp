// A session wired to in-memory fakes: relay, desktop, frame source, portal HTTP, health
// collector; log lines of the "adhoc_session" logger captured by a test sink.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "adhoc_session/session/adhoc_session.hpp"
#include "core/logger/logger.hpp"
#include "core/net/http_client.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_relay.hpp"

namespace quorvel::testing {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// Polls pred until it holds or the time-out passes; for conditions no fake signals.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Records (level, text) of every line the session logs.
class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  // Attached once for the whole test program and never removed: a session thread that
  // outlives its test must not race with the sink list.
  static LogCapture& instance() {
    static std::shared_ptr<LogCapture> sink = [] {
      auto s = std::make_shared<LogCapture>();
      auto log = logger::get_logger("adhoc_session");
      log->sinks().push_back(s);
      log->set_level(spdlog::level::debug);
      return s;
    }();
    return *sink;
  }

  void clear() {
    std::lock_guard lock(lines_mu_);
    lines_.clear();
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(lines_mu_);
    return lines_;
  }
  // Lines with exactly this text.
  int count(const std::string& text) const {
    std::lock_guard lock(lines_mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.text == text;
    return n;
  }
  // Lines starting with this prefix.
  std::vector<Line> starting(const std::string& prefix) const {
    std::lock_guard lock(lines_mu_);
    std::vector<Line> out;
    for (const auto& l : lines_) {
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  bool wait_line(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(lines_mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.text == text) return true;
      }
      return false;
    });
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : lines()) out += "  [" + std::to_string(l.level) + "] " + l.text + "\n";
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(lines_mu_);
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  mutable std::mutex lines_mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

// The portal as the session sees it: its poll and diagnostics functions. A handler answers
// by endpoint as the portal would over HTTP; a status outside 2xx or an unreadable poll
// reply throws, as the program's portal client does. Records every call.
struct PortalCall {
  std::string endpoint;  // "adhoc_poll" or "adhoc_diagnostics"
  std::string api_url;
  std::string session_token;
  ojson health;  // adhoc_diagnostics only
};

class FakePortal {
 public:
  using Handler = std::function<net::HttpResponse(const std::string& endpoint, const ojson& body)>;

  void set_handler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  std::string poll(const std::string& api_url, const std::string& token) {
    ojson body{{"session_token", token}};
    const auto reply = answer({"adhoc_poll", api_url, token, {}}, body);
    if (reply.status < 200 || reply.status > 299)
      throw std::runtime_error("HTTP error: " + std::to_string(reply.status));
    const auto json = ojson::parse(reply.body);  // throws on an unreadable reply
    if (!json.is_object()) throw std::runtime_error("poll reply is not a JSON object");
    const auto it = json.find("status");
    return (it != json.end() && it->is_string()) ? it->get<std::string>() : std::string();
  }
  void diagnostics(const std::string& api_url, const std::string& token, const ojson& health) {
    ojson body{{"session_token", token}, {"health", health}};
    answer({"adhoc_diagnostics", api_url, token, health}, body);
  }

  std::vector<PortalCall> requests(const std::string& endpoint = "") const {
    std::lock_guard lock(mu_);
    std::vector<PortalCall> out;
    for (const auto& r : calls_) {
      if (endpoint.empty() || r.endpoint == endpoint) out.push_back(r);
    }
    return out;
  }
  bool wait_requests(const std::string& endpoint, std::size_t n,
                     std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t k = 0;
      for (const auto& r : calls_) k += r.endpoint == endpoint;
      return k >= n;
    });
  }

 private:
  net::HttpResponse answer(const PortalCall& call, const ojson& body) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      h = handler_;
      cv_.notify_all();
    }
    if (h) return h(call.endpoint, body);
    return {200, R"({"status":"active"})"};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<PortalCall> calls_;
};

struct SessionHarness {
  SessionHarness() {
    LogCapture::instance().clear();
    params.relay_url = "wss://relay.test/quorvel-relay";
    params.session_id = "sess-42";
    params.relay_secret = "relay-secret";
    params.session_token = "tok-1";
    params.api_url = "https://portal.test/api/adhoc.php";
    params.send_diagnostics = false;  // the report's own tests turn it on

    deps.capturer = capturer;
    deps.capture_frame = frames->fn();
    deps.input = input;
    deps.clipboard = clipboard;
    deps.connect = relay->connector();
    deps.poll_status = [p = portal](const std::string& url, const std::string& token) {
      return p->poll(url, token);
    };
    deps.post_diagnostics = [p = portal](const std::string& url, const std::string& token,
                                         const ojson& health) {
      p->diagnostics(url, token, health);
    };
    deps.collect_health = [this] {
      ++health_calls;
      return health ? health() : ojson{{"hostname", "pc-1"}, {"agent_version", "1.0.0"}};
    };
    deps.poll_interval = 1h;  // tests that poll set their own
    deps.stop_wait = 20s;     // stop() returns when the thread ends; long enough for slow machines
    deps.type_delay = 1ms;
    deps.idle_wait = 5ms;
    deps.frame_retry = 10ms;
  }

  ~SessionHarness() { session.reset(); }

  void start() {
    params.on_relay_live = [this](const std::string& id) {
      if (on_relay_live_hook) on_relay_live_hook();
      std::lock_guard lock(mu);
      lives.push_back(id);
      cv.notify_all();
    };
    params.on_ready = [this](const std::string& id) {
      std::lock_guard lock(mu);
      readies.push_back(id);
      cv.notify_all();
    };
    params.on_end = [this] {
      std::lock_guard lock(mu);
      ++ends;
      ended_at = std::chrono::steady_clock::now();
      cv.notify_all();
    };
    session = std::make_unique<session::AdhocSession>(params, deps);
    session->start();
  }

  // Started, connected and told that a viewer joined; the handshake has gone out.
  void start_and_join() {
    start();
    ASSERT_TRUE(relay->wait_connected());
    join();
  }
  void join() {
    const auto n = relay->texts("monitor_layout").size();
    relay->push_json({{"type", "viewer_connected"}});
    ASSERT_TRUE(relay->wait_texts("monitor_layout", n + 1));
  }

  // Sends a ping and waits for its pong: every message pushed before it has been handled.
  void barrier() {
    const auto n = relay->texts("pong").size();
    relay->push_json({{"type", "ping"}});
    ASSERT_TRUE(relay->wait_texts("pong", n + 1)) << LogCapture::instance().dump();
  }

  bool wait_ended(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return ends > 0; });
  }
  int end_count() {
    std::lock_guard lock(mu);
    return ends;
  }
  std::vector<std::string> ready_ids() {
    std::lock_guard lock(mu);
    return readies;
  }
  std::vector<std::string> live_ids() {
    std::lock_guard lock(mu);
    return lives;
  }

  LogCapture& logs = LogCapture::instance();
  std::shared_ptr<FakeRelay> relay = FakeRelay::create();
  std::shared_ptr<FakeScreenCapturer> capturer = std::make_shared<FakeScreenCapturer>();
  std::shared_ptr<RecordingInputInjector> input = std::make_shared<RecordingInputInjector>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>("from customer");
  std::shared_ptr<FakeFrameSource> frames = FakeFrameSource::create();
  std::shared_ptr<FakePortal> portal = std::make_shared<FakePortal>();
  std::function<ojson()> health;  // what the collector returns (may throw)
  std::atomic<int> health_calls{0};
  std::function<void()> on_relay_live_hook;

  std::mutex mu;
  std::condition_variable cv;
  int ends = 0;
  std::chrono::steady_clock::time_point ended_at;
  std::vector<std::string> readies;
  std::vector<std::string> lives;

  session::SessionParams params;
  session::SessionDeps deps;
  std::unique_ptr<session::AdhocSession> session;  // last: destroyed first
};

}  // namespace quorvel::testing
