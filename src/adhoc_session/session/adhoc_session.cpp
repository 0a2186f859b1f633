// AdhocSession: the session thread with its io_context, the session procedure as a coroutine,
// the receive loop (relay message dispatch), the stream loop (paced, link-bound frames), the
// status poll, the diagnostic report lane, and stop() with its bounded wait.
#include "adhoc_session/session/adhoc_session.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adhoc_session/session/key_map.hpp"
#include "adhoc_session/session/monitors.hpp"
#include "adhoc_session/session/pacing.hpp"
#include "adhoc_session/session/pointer_map.hpp"
#include "core/logger/logger.hpp"
#include "core/net/hmac.hpp"
#include "core/platform/current_exception.hpp"
#include "core/text/json_depth.hpp"
#include "core/text/utf8.hpp"

namespace quorvel::session {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// Characters typed at one wake-up at most: a late tick lets one or two go together, a
// stall of the loop is not made up for with a rush of keys.
constexpr std::size_t kTypingBurst = 4;
using json = nlohmann::ordered_json;

namespace {

constexpr auto kTuple = asio::as_tuple(use_awaitable);
// How long the closing handshake may take before the connection is simply dropped.
constexpr std::chrono::milliseconds kCloseWait{2000};

std::shared_ptr<spdlog::logger> session_log() { return logger::get_logger("adhoc_session"); }

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

// The integer value of a message member: numbers truncate, numeric text ("42", " -3 ")
// parses; anything else fails the message.
long long integer_value(const json& v, const char* name) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>();
  // Huge numbers saturate: every caller limits the value or looks it up in a list.
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (d >= 9.2e18) return std::numeric_limits<long long>::max();
    if (d <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
      const auto last = s.find_last_not_of(" \t\r\n");
      std::string_view t(s.data() + first, last - first + 1);
      const bool plus = t.front() == '+';
      if (plus) t.remove_prefix(1);
      long long out = 0;
      if (!t.empty() && t.front() != '+' && !(plus && t.front() == '-')) {
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        if (end == t.data() + t.size()) {
          if (ec == std::errc()) return out;
          if (ec == std::errc::result_out_of_range) {
            return t.front() == '-' ? std::numeric_limits<long long>::min()
                                    : std::numeric_limits<long long>::max();
          }
        }
      }
    }
    throw std::invalid_argument(std::string(name) + " is not an integer: \"" + s + "\"");
  }
  throw std::invalid_argument(std::string(name) + " is not a number");
}

double number_member(const json& msg, const char* name) {
  const auto it = msg.find(name);
  if (it == msg.end() || it->is_null())
    throw std::invalid_argument(std::string(name) + " is missing");
  if (!it->is_number()) throw std::invalid_argument(std::string(name) + " is not a number");
  return it->get<double>();
}

int int_member(const json& msg, const char* name, int fallback) {
  const auto it = msg.find(name);
  if (it == msg.end() || it->is_null()) return fallback;
  const long long v = integer_value(*it, name);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw std::out_of_range(std::string(name) + " is out of range");
  }
  return static_cast<int>(v);
}

// A text member; missing or null gives fallback, any other kind fails the message.
std::string text_member(const json& msg, const char* name, const std::string& fallback) {
  const auto it = msg.find(name);
  if (it == msg.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw std::invalid_argument(std::string(name) + " is not text");
  return it->get<std::string>();
}

std::u32string decode_utf8(const std::string& s) {
  auto chars = utf8::decode_strict(s);
  if (!chars) throw std::invalid_argument("text is not valid UTF-8");
  return std::move(*chars);
}

// The control messages the agent sends, members in the relay protocol's order. Built
// outside the coroutines: GCC 12 miscompiles brace-initialised JSON inside co_await.
json screen_info(int width, int height) {
  return {{"type", "screen_info"}, {"width", width}, {"height", height}};
}

json monitor_layout(const std::vector<Monitor>& monitors, int active) {
  json list = json::array();
  for (const auto& m : monitors) list.push_back(to_json(m));
  return {{"type", "monitor_layout"}, {"monitors", std::move(list)}, {"active_monitor", active}};
}

json clipboard_content(const std::string& text) {
  return {{"type", "clipboard_content"}, {"text", text}};
}

json pong() { return {{"type", "pong"}}; }

// Result of work handed to another task; `done` fires when it is in.
template <class T>
struct Handoff {
  explicit Handoff(const asio::any_io_executor& ex) : done(ex, Clock::time_point::max()) {}
  asio::steady_timer done;
  bool finished = false;
  std::optional<T> value;
  std::exception_ptr error;
  void finish() {
    finished = true;
    done.expires_at(Clock::time_point::min());  // wakes the waiter, and any later wait
  }
};

using Connector = decltype(SessionDeps::connect);
using ConnectHandoff = Handoff<std::unique_ptr<net::RelayConnection>>;

// Free coroutines (not lambdas): their arguments live in the coroutine frame.
awaitable<void> run_connect(std::shared_ptr<ConnectHandoff> job, Connector connect,
                            asio::any_io_executor ex, std::string url, net::RelayOptions options) {
  try {
    if (!connect) throw std::runtime_error("no relay connector");
    job->value.emplace(co_await connect(ex, std::move(url), std::move(options)));
  } catch (...) {
    job->error = std::current_exception();
  }
  job->finish();
}

awaitable<void> run_close(std::shared_ptr<Handoff<bool>> job,
                          std::unique_ptr<net::RelayConnection> conn) {
  try {
    co_await conn->close();
  } catch (...) {
    // Best effort: the connection goes either way.
  }
  conn.reset();
  job->finish();
}

}  // namespace

std::string _make_token(const std::string& session_id, const std::string& role,
                        const std::string& secret) {
  return net::hmac_sha256_hex(secret, session_id + ":" + role);
}

std::string _connection_url(const std::string& relay_url, const std::string& session_id,
                            const std::string& token) {
  std::string base = relay_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The session id comes from the portal: encoded, it cannot add parameters or a fragment.
  return base + "/?role=agent&session=" + percent_encode(session_id) + "&token=" + token;
}

json _collect_health(const std::function<json()>& collect_health) {
  try {
    if (!collect_health) return json::object();
    json snapshot = collect_health();
    return snapshot.is_object() ? snapshot : json::object();
  } catch (...) {
    session_log()->warn("Health collect failed: {}", platform::describe_current_exception());
  }
  return json::object();
}

// The monitor being streamed, as the viewer was last told.
struct ScreenSize {
  int width = 0;
  int height = 0;
};

struct AdhocSession::State {
  State(SessionParams p, SessionDeps d)
      : params(std::move(p)),
        deps(std::move(d)),
        log(session_log()),
        pool(std::max(1u, deps.worker_threads)),
        report_lane(1) {}

  // Read-only once the thread runs.
  const SessionParams params;
  const SessionDeps deps;
  const std::shared_ptr<spdlog::logger> log;

  std::atomic<bool> running{false};
  std::atomic<bool> streaming{false};
  std::atomic<int> quality{JPEG_QUALITY};
  std::atomic<int> current_monitor{1};
  std::atomic<int> pool_busy{0};  // worker-pool jobs still running user code

  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;

  static int clamp_quality(long long value) {
    return static_cast<int>(std::clamp<long long>(value, 10, 90));
  }

  // Session-loop thread only (checked by on_loop() in debug builds).
  net::RelayConnection* conn = nullptr;
  bool finishing = false;       // the session is ending: every wait returns at once
  bool stop_requested = false;  // ended by stop(): not a failure to report
  bool end_called = false;
  bool sending = false;
  asio::steady_timer* close_limit = nullptr;

  // Declared after what coroutine frames use (frames left on the loop are destroyed with
  // it); the pool goes first, joining its workers while the loop still exists.
  asio::io_context io{1};
  asio::steady_timer wake{io, Clock::time_point::max()};
  asio::steady_timer send_gate{io, Clock::time_point::max()};
  asio::thread_pool pool;
  // Diagnostic reports, one at a time: however many technicians join, the pool stays free.
  asio::thread_pool report_lane;

  // Debug builds check that what is for the session loop only runs there; release builds pay
  // nothing.
  bool on_loop() { return io.get_executor().running_in_this_thread(); }

  void end_now(bool cancel_connection) {
    assert(on_loop());
    finishing = true;
    wake.expires_at(Clock::time_point::min());
    send_gate.cancel();
    if (cancel_connection && conn) {
      try {
        conn->cancel();
      } catch (...) {
        // Cancelling is best effort: the session ends either way, and its close follows.
      }
    }
  }

  void call_on_end() {
    assert(on_loop());
    if (end_called) return;  // the window acts on the first call only
    end_called = true;
    if (!params.on_end) return;
    try {
      params.on_end();
    } catch (...) {
      log->error("Session error: {}", platform::describe_current_exception());
    }
  }

  awaitable<void> sleep(Clock::duration d) {
    if (finishing) co_return;
    asio::steady_timer t(io, d);
    co_await (t.async_wait(kTuple) || wake.async_wait(kTuple));
  }

  // Runs fn on the worker pool (or on `where`). When the session ends first, the wait is
  // given up (the job finishes on its own and its result is dropped) and this throws
  // operation_aborted. Callers pass a named lambda, not a temporary: GCC 12 destroys lambda
  // temporaries inside a co_await expression twice.
  template <class F>
  awaitable<std::invoke_result_t<F&>> on_pool(F fn) {
    // A coroutine itself, so fn lives in this frame, never as a temporary of the caller's.
    co_return co_await run_on(pool, std::move(fn));
  }

  template <class F>
  awaitable<std::invoke_result_t<F&>> run_on(asio::thread_pool& where, F fn) {
    using R = std::invoke_result_t<F&>;
    assert(on_loop());
    if (finishing) throw boost::system::system_error(asio::error::operation_aborted);
    auto job = std::make_shared<Handoff<R>>(io.get_executor());
    ++pool_busy;
    asio::post(where,
               [job, fn = std::move(fn), busy = &pool_busy, ex = io.get_executor()]() mutable {
                 std::optional<R> value;
                 std::exception_ptr error;
                 try {
                   value.emplace(fn());
                 } catch (...) {
                   error = std::current_exception();
                 }
                 --*busy;
                 // Everything shared moves to the loop: the last reference to the job (and its
                 // timer) and to the exception must not drop here, on a worker.
                 asio::post(ex, [job = std::move(job), value = std::move(value),
                                 error = std::move(error)]() mutable {
                   job->value = std::move(value);
                   job->error = std::move(error);
                   job->finish();
                 });
               });
    co_await (job->done.async_wait(kTuple) || wake.async_wait(kTuple));
    if (!job->finished) throw boost::system::system_error(asio::error::operation_aborted);
    if (job->error) std::rethrow_exception(job->error);
    co_return std::move(*job->value);
  }

  // One send at a time on the connection: frames and replies take turns.
  awaitable<void> send(bool binary, std::string data) {
    while (sending) {
      if (finishing) throw net::RelayClosed("session ending");
      co_await (send_gate.async_wait(kTuple) || wake.async_wait(kTuple));
    }
    if (finishing || !conn) throw net::RelayClosed("session ending");
    sending = true;
    try {
      if (binary) {
        co_await conn->send_binary(std::move(data));
      } else {
        co_await conn->send_text(std::move(data));
      }
    } catch (...) {
      sending = false;
      send_gate.cancel();
      throw;
    }
    sending = false;
    send_gate.cancel();
  }

  awaitable<void> send_text(const json& message) { co_await send(false, message.dump()); }

  // A failure of the first task to fail ends the session; anything failing after that is
  // the others being woken up.
  awaitable<void> guarded(awaitable<void> task) {
    try {
      co_await std::move(task);
    } catch (...) {
      if (finishing) co_return;
      end_now(true);
      throw;
    }
  }

  awaitable<void> procedure();
  awaitable<void> receive_loop(ScreenSize screen);
  // false: the viewer left and the loop ends.
  awaitable<bool> handle(const json& msg, ScreenSize& screen);
  // One handler a message type (the table after this class); each returns what handle does.
  awaitable<bool> on_viewer_connected(const std::string& type, const json& msg, ScreenSize& screen);
  awaitable<bool> on_switch_monitor(const std::string& type, const json& msg, ScreenSize& screen);
  awaitable<bool> on_viewer_disconnected(const std::string& type, const json& msg,
                                         ScreenSize& screen);
  awaitable<bool> on_pointer(const std::string& type, const json& msg, ScreenSize& screen);
  awaitable<bool> on_key(const std::string& type, const json& msg, ScreenSize& screen);
  awaitable<bool> on_type_text(const std::string& type, const json& msg, ScreenSize& screen);
  awaitable<bool> on_clipboard_set(const std::string& type, const json& msg, ScreenSize& screen);
  awaitable<bool> on_clipboard_get(const std::string& type, const json& msg, ScreenSize& screen);
  awaitable<bool> on_quality(const std::string& type, const json& msg, ScreenSize& screen);
  awaitable<bool> on_ping(const std::string& type, const json& msg, ScreenSize& screen);
  awaitable<void> pointer(const std::string& type, const json& msg);
  awaitable<void> stream_loop();
  Clock::duration idle_interval(std::size_t frame_bytes) const {
    Clock::duration d = deps.idle_resend;
    if (deps.idle_bytes_per_second > 0) {
      const auto by_size =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
              static_cast<double>(frame_bytes) / static_cast<double>(deps.idle_bytes_per_second)));
      d = std::max(d, by_size);
    }
    return d;
  }
  awaitable<void> poll_session_status();
  awaitable<void> _send_health_report();
  awaitable<std::unique_ptr<net::RelayConnection>> connect(std::string url);
  awaitable<void> close(std::unique_ptr<net::RelayConnection> owned);
  void report_failure(const std::exception_ptr& e);
};

awaitable<std::unique_ptr<net::RelayConnection>> AdhocSession::State::connect(std::string url) {
  auto job = std::make_shared<ConnectHandoff>(io.get_executor());
  asio::co_spawn(io, run_connect(job, deps.connect, io.get_executor(), std::move(url), deps.relay),
                 asio::detached);
  co_await (job->done.async_wait(kTuple) || wake.async_wait(kTuple));
  if (!job->finished) throw boost::system::system_error(asio::error::operation_aborted);
  if (job->error) std::rethrow_exception(job->error);
  if (!*job->value) throw std::runtime_error("relay connector returned no connection");
  co_return std::move(*job->value);
}

awaitable<void> AdhocSession::State::close(std::unique_ptr<net::RelayConnection> owned) {
  conn = nullptr;
  auto job = std::make_shared<Handoff<bool>>(io.get_executor());
  asio::co_spawn(io, run_close(job, std::move(owned)), asio::detached);
  asio::steady_timer limit(io, stop_requested ? std::chrono::milliseconds(0) : kCloseWait);
  close_limit = &limit;
  co_await (job->done.async_wait(kTuple) || limit.async_wait(kTuple));
  close_limit = nullptr;
}

void AdhocSession::State::report_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::multiple_exceptions& m) {
    // Several tasks failed together; the first one is the cause.
    report_failure(m.first_exception());
  } catch (const net::RelayClosed& c) {
    if (!stop_requested) log->warn("Relay closed: {}", c.what());
  } catch (...) {
    if (!stop_requested) log->error("Session error: {}", platform::describe_current_exception());
  }
}

awaitable<void> AdhocSession::State::procedure() {
  assert(on_loop());
  std::unique_ptr<net::RelayConnection> owned;
  try {
    const std::string token = _make_token(params.session_id, "agent", params.relay_secret);
    const std::string url = _connection_url(params.relay_url, params.session_id, token);
    if (!deps.capturer) throw std::runtime_error("no screen capturer");
    auto screen_size = [cap = deps.capturer] { return _get_screen_size(*cap); };
    const auto [screen_w, screen_h] = co_await on_pool(std::move(screen_size));
    const ScreenSize screen{screen_w, screen_h};

    log->info("Connecting to relay: {}", _connection_url(params.relay_url, params.session_id, ""));
    owned = co_await connect(url);
    conn = owned.get();
    if (finishing) {
      // stop() came while the connection opened; stop's cancel found nothing to cancel.
      conn->cancel();
    } else {
      log->info("Connected to relay \xe2\x80\x94 waiting for technician to join");
      if (params.on_relay_live) params.on_relay_live(params.session_id);
      co_await (guarded(receive_loop(screen)) && guarded(stream_loop()) &&
                guarded(poll_session_status()));
    }
  } catch (...) {
    report_failure(std::current_exception());
  }
  running = false;
  streaming = false;
  end_now(false);
  if (owned) co_await close(std::move(owned));
  call_on_end();
}

awaitable<void> AdhocSession::State::receive_loop(ScreenSize screen) {
  for (;;) {
    net::RelayMessage message = co_await conn->receive();
    if (!running || finishing) co_return;
    if (message.binary) continue;
    // Too deep to handle safely (answering it walks the tree recursively): malformed.
    if (!text::json_depth_within(message.data)) continue;
    const json msg = json::parse(message.data, nullptr, /*allow_exceptions=*/false);
    if (msg.is_discarded()) continue;
    std::string failure;
    try {
      if (!msg.is_object()) throw std::invalid_argument("message is not a JSON object");
      if (!co_await handle(msg, screen)) co_return;
    } catch (...) {
      failure = platform::describe_current_exception();
    }
    if (finishing) co_return;
    if (!failure.empty()) log->error("Message error: {}", failure);
  }
}

awaitable<bool> AdhocSession::State::handle(const json& msg, ScreenSize& screen) {
  assert(on_loop());  // the injector and the clipboard are called from the session thread only
  // What a message needs from the desktop: without it (a session with no injector or no
  // clipboard) the message is ignored.
  enum class Needs : std::uint8_t { nothing, input, clipboard };
  struct MessageHandler {
    std::string_view type;
    Needs needs;
    awaitable<bool> (State::*run)(const std::string& type, const json& msg, ScreenSize& screen);
  };
  // clang-format off
  static constexpr MessageHandler kMessageHandlers[] = {
    {"viewer_connected",    Needs::nothing,   &State::on_viewer_connected},
    {"switch_monitor",      Needs::input,     &State::on_switch_monitor},
    {"viewer_disconnected", Needs::nothing,   &State::on_viewer_disconnected},
    {"mouse_move",          Needs::input,     &State::on_pointer},
    {"mouse_click",         Needs::input,     &State::on_pointer},
    {"mouse_down",          Needs::input,     &State::on_pointer},
    {"mouse_up",            Needs::input,     &State::on_pointer},
    {"scroll",              Needs::input,     &State::on_pointer},
    {"key_down",            Needs::input,     &State::on_key},
    {"key_up",              Needs::input,     &State::on_key},
    {"key_press",           Needs::input,     &State::on_key},
    {"type_text",           Needs::input,     &State::on_type_text},
    {"clipboard_set",       Needs::clipboard, &State::on_clipboard_set},
    {"clipboard_get",       Needs::clipboard, &State::on_clipboard_get},
    {"quality",             Needs::nothing,   &State::on_quality},
    {"ping",                Needs::nothing,   &State::on_ping},
  };
  // clang-format on

  const auto type_it = msg.find("type");
  const std::string type =
      (type_it != msg.end() && type_it->is_string()) ? type_it->get<std::string>() : "";
  const auto handler = std::find_if(std::begin(kMessageHandlers), std::end(kMessageHandlers),
                                    [&](const MessageHandler& h) { return h.type == type; });
  if (handler == std::end(kMessageHandlers)) co_return true;  // not ours: ignored
  if (handler->needs == Needs::input && !deps.input) co_return true;
  if (handler->needs == Needs::clipboard && !deps.clipboard) co_return true;
  // A named local: GCC 12 destroys temporaries inside a co_await expression wrongly.
  awaitable<bool> step = (this->*handler->run)(type, msg, screen);
  const bool go_on = co_await std::move(step);
  co_return go_on;
}

awaitable<bool> AdhocSession::State::on_viewer_connected(const std::string&, const json& msg,
                                                         ScreenSize& screen) {
  streaming = true;
  std::string relay_session_id = params.session_id;
  if (const auto it = msg.find("relay_session_id"); it != msg.end() && !it->is_null()) {
    relay_session_id = it->is_string() ? it->get<std::string>() : it->dump();
  }
  const json info = screen_info(screen.width, screen.height);
  co_await send_text(info);
  log->info("Viewer connected \xe2\x80\x94 technician joined, starting stream");
  if (params.on_ready) params.on_ready(relay_session_id);
  // Its own task: the snapshot takes from a second to a minute.
  asio::co_spawn(io, _send_health_report(), asio::detached);
  auto list = [cap = deps.capturer] { return _get_monitors(*cap); };
  const auto monitors = co_await on_pool(std::move(list));
  const json layout = monitor_layout(monitors, current_monitor.load());
  co_await send_text(layout);
  co_return true;
}

awaitable<bool> AdhocSession::State::on_switch_monitor(const std::string&, const json& msg,
                                                       ScreenSize& screen) {
  const int index = int_member(msg, "monitor_index", 1);
  auto list = [cap = deps.capturer] { return _get_monitors(*cap); };
  const auto monitors = co_await on_pool(std::move(list));
  for (const auto& m : monitors) {
    if (m.index != index) continue;
    current_monitor = index;
    screen = {m.width, m.height};
    const json reply = screen_info(screen.width, screen.height);
    co_await send_text(reply);
    log->info("Switched to monitor {} ({}x{})", index, screen.width, screen.height);
    break;
  }
  co_return true;
}

awaitable<bool> AdhocSession::State::on_viewer_disconnected(const std::string&, const json&,
                                                            ScreenSize&) {
  streaming = false;
  running = false;
  log->info("Viewer disconnected - ending session");
  call_on_end();
  end_now(false);
  co_return false;
}

awaitable<bool> AdhocSession::State::on_pointer(const std::string& type, const json& msg,
                                                ScreenSize&) {
  co_await pointer(type, msg);
  co_return true;
}

awaitable<bool> AdhocSession::State::on_key(const std::string& type, const json& msg, ScreenSize&) {
  const std::string key = text_member(msg, "key", "");
  if (key.empty()) co_return true;
  // Parsed before anything is pressed: an unknown name fails the message on its own.
  const Key pressed = viewer_key(key);
  if (type != "key_up") deps.input->key_down(pressed);
  if (type != "key_down") deps.input->key_up(pressed);
  co_return true;
}

awaitable<bool> AdhocSession::State::on_type_text(const std::string&, const json& msg,
                                                  ScreenSize&) {
  const std::string text = text_member(msg, "text", "");
  if (text.empty()) co_return true;
  const std::u32string chars = decode_utf8(text);
  // A character with no key (a control character) is left out and the rest is typed;
  // the message gets one line for all it left out.
  std::vector<char32_t> skipped;
  std::string refusal;
  // Paced by the clock, not by the timer's wake-ups, which Windows rounds up to its tick.
  Pacer pace(deps.type_delay, kTypingBurst, Clock::now());
  std::size_t allowed = 0;  // characters the pacer let go, not typed yet
  for (const char32_t ch : chars) {
    if (!is_typeable(ch)) {
      skipped.push_back(ch);
      continue;
    }
    while (allowed == 0) {
      allowed = pace.take(Clock::now());
      // A timer, not a blocking sleep: frames keep flowing while a long text is typed.
      if (allowed == 0) co_await sleep(pace.next() - Clock::now());
      if (finishing) co_return false;
    }
    --allowed;
    try {
      deps.input->type_char(ch);
    } catch (const std::invalid_argument& e) {
      skipped.push_back(ch);
      if (refusal.empty()) refusal = e.what();
    }
  }
  if (!skipped.empty()) log->warn("{}", skipped_typing(skipped, refusal));
  co_return true;
}

awaitable<bool> AdhocSession::State::on_clipboard_set(const std::string&, const json& msg,
                                                      ScreenSize&) {
  // On a worker: a clipboard owner that answers slowly (up to the adapters' 1 s limit)
  // must not hold up frames, pongs and the other messages.
  auto set = [clipboard = deps.clipboard, text = text_member(msg, "text", "")] {
    clipboard->set_text(text);
    return true;
  };
  co_await on_pool(std::move(set));
  co_return true;
}

awaitable<bool> AdhocSession::State::on_clipboard_get(const std::string&, const json&,
                                                      ScreenSize&) {
  auto get = [clipboard = deps.clipboard] { return clipboard->get_text(); };
  const std::string text = co_await on_pool(std::move(get));
  const json reply = clipboard_content(text);
  co_await send_text(reply);
  co_return true;
}

awaitable<bool> AdhocSession::State::on_quality(const std::string&, const json& msg, ScreenSize&) {
  long long value = quality.load();
  if (const auto it = msg.find("value"); it != msg.end()) value = integer_value(*it, "value");
  quality = clamp_quality(value);
  co_return true;
}

awaitable<bool> AdhocSession::State::on_ping(const std::string&, const json&, ScreenSize&) {
  const json reply = pong();
  co_await send_text(reply);
  co_return true;
}

awaitable<void> AdhocSession::State::pointer(const std::string& type, const json& msg) {
  const double x = number_member(msg, "x");
  const double y = number_member(msg, "y");
  // Read now, not cached: a monitor change takes effect with the next message.
  const MonitorRect geometry = monitor_geometry(*deps.capturer, current_monitor.load());
  const auto [px, py] = map_pointer(geometry, x, y);
  auto& input = *deps.input;
  // The button is read before the pointer moves: an unknown one fails the message whole.
  const bool has_button = type == "mouse_click" || type == "mouse_down" || type == "mouse_up";
  const MouseButton button =
      has_button ? viewer_button(text_member(msg, "button", "left")) : MouseButton::left;
  if (type == "mouse_move") {
    input.move_to(px, py);
  } else if (type == "mouse_click") {
    const auto d = msg.find("double");
    const bool twice = d != msg.end() && d->is_boolean() && d->get<bool>();
    input.move_to(px, py);
    input.click(button, twice ? 2 : 1);
  } else if (type == "mouse_down") {
    input.move_to(px, py);
    input.button_down(button);
  } else if (type == "mouse_up") {
    input.move_to(px, py);
    input.button_up(button);
  } else {  // scroll
    const int delta = int_member(msg, "delta", 3);
    input.move_to(px, py);
    input.scroll(delta);
  }
  co_return;
}

// Frames go out no faster than the link takes them: send() returns once the connection
// has the frame nearly on the wire, and only then is the next screen captured, so the
// viewer gets the newest picture instead of a queue of old ones. A change's frame goes
// once more when the screen has come to rest; an unchanged screen is sent again at most
// every idle_resend.
awaitable<void> AdhocSession::State::stream_loop() {
  bool failing = false;   // "Frame error" is logged once per run of failures
  bool sent_any = false;  // a frame went out since the viewer joined
  Clock::time_point last_sent{};
  Clock::duration resend_after = deps.idle_resend;
  bool repeat_due = false;  // the last frame sent was a change, not sent again yet
  Clock::duration repeat_after{};
  // Frames start min_frame apart by the clock: a wake-up Windows rounds up to its tick
  // does not push every later frame back.
  Pacer frames(deps.min_frame, 1, Clock::now());
  while (running && !finishing) {
    if (!streaming) {
      sent_any = false;
      repeat_due = false;
      co_await sleep(deps.idle_wait);
      continue;
    }
    if (frames.take(Clock::now()) == 0) {
      co_await sleep(frames.next() - Clock::now());
      continue;
    }
    const auto started = Clock::now();
    std::optional<Frame> frame;
    std::string failure;
    try {
      auto capture = [fn = deps.capture_frame, q = quality.load(),
                      monitor = current_monitor.load()] {
        if (!fn) throw std::runtime_error("no frame source");
        return fn(q, monitor);
      };
      frame.emplace(co_await on_pool(std::move(capture)));
    } catch (...) {
      failure = platform::describe_current_exception();
    }
    if (finishing) co_return;
    if (!failure.empty()) {
      // A display change or the secure desktop can make captures fail for a while; the
      // technician's view comes back when they work again.
      if (running && !failing) log->error("Frame error: {}", failure);
      failing = true;
      co_await sleep(deps.frame_retry);
      continue;
    }
    failing = false;
    // The viewer may have left while this frame was taken.
    if (!running || !streaming) continue;
    // The viewer's first picture counts as a change.
    const bool change = !sent_any || frame->changed;
    const bool repeat = repeat_due && started - last_sent >= repeat_after;
    if (change || repeat || started - last_sent >= resend_after) {
      resend_after = idle_interval(frame->jpeg.size());
      const auto send_started = Clock::now();
      try {
        co_await send(true, std::move(frame->jpeg));
      } catch (const std::exception& e) {
        if (!finishing && running) log->error("Frame error: {}", e.what());
        throw;  // the connection is gone: this ends the session
      }
      const auto took = Clock::now() - send_started;
      if (deps.idle_link_share > 0)
        resend_after = std::max(
            resend_after, std::chrono::duration_cast<Clock::duration>(took / deps.idle_link_share));
      repeat_due = change;
      if (change) {
        repeat_after = deps.change_repeat;
        if (deps.change_repeat_link_share > 0)
          repeat_after = std::max(repeat_after, std::chrono::duration_cast<Clock::duration>(
                                                    took / deps.change_repeat_link_share));
      }
      sent_any = true;
      last_sent = started;
    }
  }
}

awaitable<void> AdhocSession::State::poll_session_status() {
  if (!params.session_token) co_return;
  const std::string token = *params.session_token;
  while (running && !finishing) {
    co_await sleep(deps.poll_interval);
    if (!running || finishing) co_return;
    std::string status;
    try {
      auto poll = [fn = deps.poll_status, api_url = params.api_url, token] {
        if (!fn) throw std::runtime_error("no portal poll");
        return fn(api_url, token);
      };
      status = co_await on_pool(std::move(poll));
    } catch (...) {
      // The poll is only a fallback: a failed one is tried again next time.
      if (finishing) co_return;
      continue;
    }
    if (status == "ended" || status == "expired") {
      log->info("Session ended via poll \xe2\x80\x94 disconnecting");
      running = false;
      streaming = false;
      call_on_end();
      end_now(true);
      co_return;
    }
  }
}

awaitable<void> AdhocSession::State::_send_health_report() {
  if (!params.session_token || !params.send_diagnostics) co_return;
  std::string failure;
  try {
    log->info("Collecting diagnostic snapshot...");
    auto collect = [fn = deps.collect_health] { return _collect_health(fn); };
    json snapshot = co_await run_on(report_lane, std::move(collect));
    if (snapshot.empty()) co_return;
    auto post = [fn = deps.post_diagnostics, api_url = params.api_url,
                 token = *params.session_token, snapshot = std::move(snapshot)] {
      if (!fn) throw std::runtime_error("no portal report");
      fn(api_url, token, snapshot);
      return true;
    };
    co_await run_on(report_lane, std::move(post));
    log->info("Diagnostic snapshot sent");
  } catch (...) {
    failure = platform::describe_current_exception();
  }
  if (!failure.empty() && !finishing) log->warn("_send_health_report failed: {}", failure);
}

AdhocSession::AdhocSession(SessionParams params, SessionDeps deps)
    : state_(std::make_shared<State>(std::move(params), std::move(deps))) {}

AdhocSession::~AdhocSession() {
  try {
    if (started_) stop();
  } catch (...) {
    // stop() throws only when a lock or an allocation fails; a destructor must not pass that
    // on, and the session's thread finishes on its own (it owns what it uses).
  }
  if (thread_.joinable()) thread_.detach();
}

bool AdhocSession::HAS_INPUT() const { return state_->deps.input != nullptr; }
bool AdhocSession::HAS_CLIPBOARD() const { return state_->deps.clipboard != nullptr; }

bool AdhocSession::running() const { return state_->running.load(); }
bool AdhocSession::streaming() const { return state_->streaming.load(); }
int AdhocSession::quality() const { return state_->quality.load(); }
int AdhocSession::current_monitor() const { return state_->current_monitor.load(); }
void AdhocSession::set_quality(int value) { state_->quality = State::clamp_quality(value); }

void AdhocSession::start() {
  if (started_) return;  // one session per object, never restarted
  started_ = true;
  state_->running = true;
  state_->log->info("Adhoc session {} starting", state_->params.session_id);
  thread_ = std::thread(&AdhocSession::run_thread, state_);
}

void AdhocSession::stop() {
  state_->running = false;
  state_->streaming = false;
  if (!started_ || stopped_) return;
  stopped_ = true;

  // Closing the connection on the loop ends the session now, not at the next message.
  // The handler lives in the loop, so the raw pointer is valid whenever it runs.
  State* st = state_.get();
  asio::post(st->io, [st] {
    st->stop_requested = true;
    st->end_now(true);
    if (st->close_limit) st->close_limit->expires_at(Clock::time_point::min());
  });

  const bool own_thread = std::this_thread::get_id() == thread_.get_id();
  bool finished = false;
  if (!own_thread) {
    std::unique_lock lock(st->done_mutex);
    finished = st->done_cv.wait_for(lock, st->deps.stop_wait, [st] { return st->done; });
  }
  if (thread_.joinable()) {
    // Joining is quick only when no worker is still inside a blocking call; otherwise the
    // thread finishes on its own, holding the state it needs.
    if (finished && st->pool_busy == 0) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  st->log->info("Adhoc session {} stopped", st->params.session_id);
}

void AdhocSession::run_thread(const std::shared_ptr<State>& st) {
  State* raw = st.get();
  asio::co_spawn(raw->io, raw->procedure(), [raw](const std::exception_ptr&) {
    // Whatever is left (a diagnostic report in progress, a connect given up) is abandoned.
    raw->io.stop();
  });
  try {
    raw->io.run();
  } catch (const std::exception& e) {
    raw->log->error("Session error: {}", e.what());
  }
  {
    std::lock_guard lock(raw->done_mutex);
    raw->done = true;
  }
  raw->done_cv.notify_all();
  raw->pool.stop();
  raw->report_lane.stop();
  raw->pool.join();
  raw->report_lane.join();
}

}  // namespace quorvel::session
