// The customer-side end of one remote-support session: its own thread and event loop,
// the relay connection, the receive loop, the stream loop and the status poll.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "adhoc_session/desktop/clipboard.hpp"
#include "adhoc_session/desktop/frame.hpp"
#include "adhoc_session/desktop/input_injector.hpp"
#include "adhoc_session/desktop/screen_capturer.hpp"
#include "adhoc_session/session/session_constants.hpp"
#include "core/net/relay_connection.hpp"

namespace quorvel::session {

// What the session needs from the machine and the network. main wires the platform's
// adapters; tests give fakes.
struct SessionDeps {
  std::shared_ptr<ScreenCapturer> capturer;  // monitor listing and pointer geometry
  // _capture_frame(quality, monitor_index) -> JPEG bytes and whether the picture is new;
  // runs on the worker pool. A source returning bytes alone has every frame sent.
  std::function<Frame(int quality, int monitor_index)> capture_frame;
  std::shared_ptr<InputInjector> input;  // nullptr: HAS_INPUT false
  std::shared_ptr<Clipboard> clipboard;  // nullptr: HAS_CLIPBOARD false
  std::function<boost::asio::awaitable<std::unique_ptr<net::RelayConnection>>(
      boost::asio::any_io_executor, std::string url, net::RelayOptions)>
      connect = net::connect_relay;
  // The portal's two session requests, bound by main (the session knows no portal client).
  // adhoc_poll to api_url: the reply's status text; throws when the request or its reply
  // fails. Empty: no status poll.
  std::function<std::string(const std::string& api_url, const std::string& session_token)>
      poll_status;
  // adhoc_diagnostics to api_url with the snapshot as health; throws on transport failure.
  // Empty: no report.
  std::function<void(const std::string& api_url, const std::string& session_token,
                     const nlohmann::ordered_json& health)>
      post_diagnostics;
  // collect_all with the support client's selection; may throw. Empty: no report.
  std::function<nlohmann::ordered_json()> collect_health;

  // Timings, shortened by tests.
  std::chrono::milliseconds poll_interval{5000};
  std::chrono::milliseconds stop_wait{3000};
  std::chrono::milliseconds type_delay{20};
  std::chrono::milliseconds min_frame{MIN_FRAME_MS};
  std::chrono::milliseconds idle_wait{100};    // stream loop's look-again pause
  std::chrono::milliseconds frame_retry{500};  // pause after a failed capture
  // An unchanged screen goes out again at most this often, and less often when its frame
  // is big: then no faster than idle_bytes_per_second on average. A changed one at once.
  std::chrono::milliseconds idle_resend{1000};
  std::size_t idle_bytes_per_second = 32768;
  // ...and take at most this share of the link's time, judged by how long the last frame
  // took to go: a resend cannot be called back, so on a slow line a change that comes
  // meanwhile waits for it (0: no such limit).
  double idle_link_share = 0.05;
  // A change's frame goes once more with the first grab at least this long after it that
  // finds the screen still, and so the settled picture twice within a frame or two: the
  // viewer's picture must not hang on one frame until the idle resend (a relay that keeps
  // only a busy viewer's newest frame, a decoder that shows two close frames in the wrong
  // order, a viewer that drops one). On a slow link no sooner than this share of its time
  // allows, judged as above (0: no such limit).
  std::chrono::milliseconds change_repeat{MIN_FRAME_MS / 2};
  double change_repeat_link_share = 0.25;
  net::RelayOptions relay;  // ping 20 s, pong 30 s, 10 MiB
  // Captures, monitor listings and polls. Diagnostic reports, which can hold a thread for a
  // minute each, run on a lane of their own, one at a time, and never take these.
  unsigned worker_threads = 4;
};

struct SessionParams {
  std::string relay_url;
  std::string session_id;
  std::string relay_secret;
  std::function<void(const std::string&)> on_relay_live;  // receives session_id
  std::function<void(const std::string&)> on_ready;       // receives the relay session id
  std::function<void()> on_end;                           // called once per session
  std::optional<std::string> session_token;
  std::string api_url;  // portal endpoint handed to the poll and the report
  bool send_diagnostics = true;
};

class AdhocSession {
  // Everything the session thread uses lives here, shared with that thread: a thread that
  // stop() had to leave behind never touches freed memory.
  struct State;
  std::shared_ptr<State> state_;

 public:
  AdhocSession(SessionParams params, SessionDeps deps);
  ~AdhocSession();  // stops a started session
  AdhocSession(const AdhocSession&) = delete;
  AdhocSession& operator=(const AdhocSession&) = delete;

  void start();  // sets running, starts the session thread; once per session
  void stop();   // clears the flags, closes the relay, waits at most stop_wait

  bool HAS_INPUT() const;
  bool HAS_CLIPBOARD() const;

  // The session's flags, shared with the session thread without locks. Only the session
  // changes running, streaming and current_monitor; quality can be set from outside.
  bool running() const;
  bool streaming() const;
  int quality() const;          // JPEG_QUALITY until the viewer asks otherwise
  int current_monitor() const;  // 1 at the start
  void set_quality(int value);  // clamped to 10..90, as the viewer's requests are

 private:
  static void run_thread(const std::shared_ptr<State>& state);
  std::thread thread_;
  bool started_ = false;
  bool stopped_ = false;
};

// HMAC-SHA256 of "{session_id}:{role}" keyed with secret, 64 lower-case hex digits.
std::string _make_token(const std::string& session_id, const std::string& role,
                        const std::string& secret);

// relay_url without trailing "/" + "/?role=agent&session=" + session id (percent-encoded as
// a query value) + "&token=" + token.
std::string _connection_url(const std::string& relay_url, const std::string& session_id,
                            const std::string& token);

// collect_health() or, when it fails (logged as a warning) or is missing, an empty object.
nlohmann::ordered_json _collect_health(
    const std::function<nlohmann::ordered_json()>& collect_health);

}  // namespace quorvel::session
