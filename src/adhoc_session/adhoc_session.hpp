// The customer-side end of one remote-support session: its own thread and event loop,
// the relay connection, the receive loop, the stream loop and the status poll.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "adhoc_session/clipboard.hpp"
#include "adhoc_session/input_injector.hpp"
#include "adhoc_session/screen_capturer.hpp"
#include "adhoc_session/session_constants.hpp"
#include "core/net/http_client.hpp"
#include "core/net/relay_connection.hpp"
#include "quorvel/settings.hpp"

namespace quorvel::session {

// What the session needs from the machine and the network. main wires the platform's
// adapters; tests give fakes.
struct SessionDeps {
  std::shared_ptr<ScreenCapturer> capturer;  // monitor listing and pointer geometry
  // _capture_frame(quality, monitor_index) -> JPEG bytes; runs on the worker pool.
  std::function<std::string(int quality, int monitor_index)> capture_frame;
  std::shared_ptr<InputInjector> input;  // nullptr: HAS_INPUT false
  std::shared_ptr<Clipboard> clipboard;  // nullptr: HAS_CLIPBOARD false
  std::function<boost::asio::awaitable<std::unique_ptr<net::RelayConnection>>(
      boost::asio::any_io_executor, std::string url, net::RelayOptions)>
      connect = net::connect_relay;
  std::shared_ptr<net::HttpClient> http;  // status poll and diagnostic report
  // collect_all with the support client's selection; may throw. Empty: no report.
  std::function<nlohmann::ordered_json()> collect_health;

  // Timings, shortened by tests.
  std::chrono::milliseconds poll_interval{5000};
  std::chrono::milliseconds stop_wait{3000};
  std::chrono::milliseconds type_delay{20};
  std::chrono::milliseconds min_frame{MIN_FRAME_MS};
  std::chrono::milliseconds idle_wait{100};  // stream loop's look-again pause
  net::RelayOptions relay;                   // ping 20 s, pong 30 s, 10 MiB
  unsigned worker_threads = 2;
};

struct SessionParams {
  std::string relay_url;
  std::string session_id;
  std::string relay_secret;
  std::function<void(const std::string&)> on_relay_live;  // receives session_id
  std::function<void(const std::string&)> on_ready;       // receives the relay session id
  std::function<void()> on_end;                           // called once per session
  std::optional<std::string> session_token;
  std::string api_url = settings::API_URL;
  bool send_diagnostics = true;
};

class AdhocSession {
 public:
  AdhocSession(SessionParams params, SessionDeps deps);
  ~AdhocSession();
  AdhocSession(const AdhocSession&) = delete;
  AdhocSession& operator=(const AdhocSession&) = delete;

  void start();  // sets running, starts the session thread
  void stop();   // clears the flags, closes the relay, waits at most stop_wait

  bool HAS_INPUT() const { return deps_.input != nullptr; }
  bool HAS_CLIPBOARD() const { return deps_.clipboard != nullptr; }

  std::atomic<bool> running{false};
  std::atomic<bool> streaming{false};
  std::atomic<int> quality{JPEG_QUALITY};
  std::atomic<int> current_monitor{1};

 private:
  struct Impl;
  SessionParams params_;
  SessionDeps deps_;
  std::unique_ptr<Impl> impl_;
};

// HMAC-SHA256 of "{session_id}:{role}" keyed with secret, 64 lower-case hex digits.
std::string _make_token(const std::string& session_id, const std::string& role,
                        const std::string& secret);

}  // namespace quorvel::session
