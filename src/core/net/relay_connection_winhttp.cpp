// RelayConnection over the WinHTTP WebSocket API in asynchronous mode. Wine workaround:
// synchronous mode corrupts the TLS stream under Wine when an automatic pong overlaps a send; here
// every operation completes through the status callback, which hands the result back to the
// connection's Asio executor.
//
// WinHTTP cannot send pings: WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL sends unsolicited
// pongs, which nobody answers (and a pending receive answers the relay's pings), so a failed
// receive or send is the loss. ping_interval sets that keep-alive (WinHTTP's minimum is 15 s).
// What bounds a dead relay:
//   - a send pending for send_stall_timeout (a relay that no longer reads, a host that is
//     gone, while frames go out);
//   - TCP keep-alive (WINHTTP_OPTION_TCP_KEEPALIVE, Windows 10 2004 and later; refused
//     elsewhere, which is harmless): ping_interval idle, then Windows' fixed 10 probes
//     pong_timeout / 10 apart, so a vanished host is dropped by the system after
//     ping_interval + pong_timeout of silence, as Beast's keep-alive does;
//   - the relay's own pings, where the system shows them (RelayLiveness below).
#include <windows.h>
#include <winhttp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/net/relay_close_order.hpp"
#include "core/net/relay_connection.hpp"
#include "core/net/relay_liveness.hpp"
#include "core/net/relay_url.hpp"
#include "core/net/winhttp_proxy.hpp"
#include "core/net/winhttp_trust.hpp"
#include "core/platform/win32_error.hpp"
#include "core/text/utf16_win32.hpp"

namespace quorvel::net {
namespace {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

using utf16::widen;

std::string error_text(DWORD e) {
  return platform::win32_error_text(e, GetModuleHandleW(L"winhttp.dll"));
}

// What the system's send buffers still hold of our binary messages, estimated from how
// WinHTTP completes the pieces: a piece taken at once went into a buffer; a piece the
// system made us wait for went out at the link's pace, which gives the link's rate (and
// says the buffers are full). A frame's send then also waits until the estimate is down
// to the bound, so the next frame is taken fresh instead of queueing behind this one.
class DrainEstimate {
 public:
  using seconds = std::chrono::duration<double>;
  static constexpr seconds kBlocked{0.003};  // a piece that took longer waited for the link

  void piece(std::size_t bytes, clock::time_point started, clock::time_point done) {
    drain(done);
    if (first_ == clock::time_point{}) first_ = started;
    total_ += static_cast<double>(bytes);
    queued_ += static_cast<double>(bytes);
    const double took = seconds(done - started).count();
    if (took < kBlocked.count()) return;
    const double r = static_cast<double>(bytes) / took;
    if (rate_ <= 0) {
      rate_ = r;
      // Until now everything went into the buffers while the link drained them: what is
      // left is the buffers' size, and the buffers are full whenever a piece waits.
      full_ = std::max(0.0, total_ - rate_ * seconds(done - first_).count());
      queued_ = full_;
    } else {
      rate_ = 0.75 * rate_ + 0.25 * r;
      queued_ = std::max(queued_, full_);
    }
    unblocked_ = 0;
  }

  // After a message: the time to wait until at most `bound` bytes are estimated queued.
  clock::duration wait_for(std::size_t bound, clock::time_point now) {
    drain(now);
    if (rate_ <= 0 || queued_ <= static_cast<double>(bound)) {
      // No waiting for the link: it may be faster than we saw; find out slowly.
      if (rate_ > 0 && ++unblocked_ >= 4) rate_ *= 1.02;
      return clock::duration::zero();
    }
    return std::chrono::duration_cast<clock::duration>(
        seconds((queued_ - static_cast<double>(bound)) / rate_));
  }

  double rate() const { return rate_; }

 private:
  void drain(clock::time_point now) {
    if (rate_ > 0 && at_ != clock::time_point{})
      queued_ = std::max(0.0, queued_ - rate_ * seconds(now - at_).count());
    at_ = now;
  }

  double rate_ = 0;    // bytes per second; 0 until a piece had to wait
  double queued_ = 0;  // estimated bytes in the system's buffers at at_
  double full_ = 0;    // estimated size of those buffers
  double total_ = 0;
  int unblocked_ = 0;
  clock::time_point at_{}, first_{};
};

// Outgoing messages go out as fragments of this size. Wine workaround: under Wine, one large
// send that overlaps other traffic on the socket now and then skips 16 KiB pieces of the
// stream; with sends of 8 KiB it held in every run. Peers reassemble fragments as usual.
constexpr std::size_t kSendPiece = 8192;

// Not in MinGW's winhttp.h: the option (Windows 10 2004) and the statistics it returns.
constexpr DWORD kOptionTcpKeepAlive = 152;  // WINHTTP_OPTION_TCP_KEEPALIVE, struct tcp_keepalive
constexpr DWORD kOptionConnectionStats = WINHTTP_OPTION_CONNECTION_STATS_V0;  // TCP_INFO_v0
struct TcpKeepAlive {  // struct tcp_keepalive (mstcpip.h)
  ULONG onoff, keepalivetime, keepaliveinterval;
};
struct TcpInfoV0 {  // TCP_INFO_v0 (mstcpip.h, Windows 10 1703)
  int State;        // TCPSTATE
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs, MinRttUs, BytesInFlight, Cwnd, SndWnd, RcvWnd, RcvBuf;
  ULONG64 BytesOut, BytesIn;
  ULONG BytesReordered, BytesRetrans, FastRetrans, DupAcksIn, TimeoutEpisodes;
  UCHAR SynRetrans;
};

// How often the connection's receive counter is read, and the most bytes one poll may see
// arrive for them to count as a ping of the relay's rather than the start of a message (an
// empty ping frame is 2 bytes, about 30 with its TLS record).
constexpr std::chrono::milliseconds kLivenessPoll{1000};
constexpr ULONG64 kPingBytes = 256;

struct Completion {
  DWORD error = 0;
  DWORD bytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
};

// One kind of outstanding operation. Completed at most once per arming, from any thread;
// the handler always runs on the executor.
class Slot {
 public:
  void arm(std::function<void(Completion)> h) {
    std::lock_guard lock(m_);
    h_ = std::move(h);
  }
  bool armed() {
    std::lock_guard lock(m_);
    return static_cast<bool>(h_);
  }
  void complete(const asio::any_io_executor& ex, Completion c) {
    std::function<void(Completion)> h;
    {
      std::lock_guard lock(m_);
      h.swap(h_);
    }
    if (h) asio::post(ex, [h = std::move(h), c] { h(c); });
  }

 private:
  std::mutex m_;
  std::function<void(Completion)> h_;
};

// Everything WinHTTP may touch from its threads. It keeps itself alive until WinHTTP has
// closed every handle that points at it, so late callbacks and buffers stay valid.
class State : public std::enable_shared_from_this<State> {
 public:
  State(asio::any_io_executor ex, RelayOptions options)
      : ex_(std::move(ex)), options_(std::move(options)) {}

  const asio::any_io_executor& executor() const { return ex_; }
  const RelayOptions& options() const { return options_; }

  // Binds a handle to this state: context value for the callbacks, one self-reference.
  void adopt(HINTERNET h) {
    State* self = this;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the option's value is the pointer itself
    WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &self, sizeof self);
    std::lock_guard lock(life_);
    if (open_handles_++ == 0) keep_ = shared_from_this();
  }

  template <class Start>
  asio::awaitable<Completion> await(Slot& slot, Start start) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Completion)>(
        [this, &slot, start = std::move(start)](auto handler) mutable {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          slot.arm([h](Completion c) { (*h)(c); });
          const DWORD e = start();
          if (e != NO_ERROR && e != ERROR_IO_PENDING) slot.complete(ex_, {e});
        },
        asio::use_awaitable);
  }

  static void CALLBACK on_status(HINTERNET h, DWORD_PTR ctx, DWORD code, LPVOID info, DWORD) {
    auto* s = reinterpret_cast<State*>(ctx);
    if (!s) return;
    switch (code) {
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info) s->secure_flags_ |= *static_cast<DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        if (!WinHttpReceiveResponse(h, nullptr)) s->handshake_.complete(s->ex_, {GetLastError()});
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        s->handshake_.complete(s->ex_, {});
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
        const auto* st = static_cast<WINHTTP_WEB_SOCKET_STATUS*>(info);
        s->read_.complete(s->ex_, {NO_ERROR, st->dwBytesTransferred, st->eBufferType});
        break;
      }
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        s->write_.complete(s->ex_, {});
        break;
      case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
        s->close_.complete(s->ex_, {});
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        if (h == s->websocket_raw_.load()) {
          const auto* r = static_cast<WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
          const Completion c{r->AsyncResult.dwError};
          switch (r->Operation) {
            case WINHTTP_WEB_SOCKET_RECEIVE_OPERATION:
              s->read_.complete(s->ex_, c);
              break;
            case WINHTTP_WEB_SOCKET_SEND_OPERATION:
              s->write_.complete(s->ex_, c);
              break;
            default:
              s->close_.complete(s->ex_, c);
              break;
          }
        } else {
          s->handshake_.complete(s->ex_, {static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError});
        }
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
        std::shared_ptr<State> last;
        std::lock_guard lock(s->life_);
        if (--s->open_handles_ == 0) last = std::move(s->keep_);
        break;  // `last` may free the state right here, after the lock is released
      }
      default:
        break;
    }
  }

  // ---- handshake ----

  struct Outcome {
    DWORD error = 0;      // transport failure, if any
    std::string refused;  // the relay answered but not with 101
  };

  asio::awaitable<Outcome> open(const RelayUrl& u, bool ignore_unknown_ca) {
    // The system's proxy, as the portal requests use it.
    const winhttp::ProxySession proxy =
        winhttp::open_proxy_session(L"quorvel-adhoc", WINHTTP_FLAG_ASYNC);
    session_ = proxy.session;
    if (!session_) co_return Outcome{GetLastError(), {}};
    WinHttpSetStatusCallback(session_, &State::on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                             0);
    // Wine workaround: Wine ignores WinHttpSetTimeouts for a silent server unless this one is
    // set too; the executor's timer is the real deadline in any case.
    const int t =
        static_cast<int>(std::clamp<long long>(options_.handshake_timeout.count(), 1, 0x7fffffff));
    WinHttpSetTimeouts(session_, t, t, t, t);
    DWORD rrt = static_cast<DWORD>(t);
    WinHttpSetOption(session_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &rrt, sizeof rrt);
    set_tcp_keepalive();

    connect_ = WinHttpConnect(session_, widen(u.host).c_str(), u.port, 0);
    if (!connect_) co_return Outcome{GetLastError(), {}};
    adopt(connect_);
    request_ =
        WinHttpOpenRequest(connect_, L"GET", widen(u.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, u.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request_) co_return Outcome{GetLastError(), {}};
    adopt(request_);
    if (ignore_unknown_ca) {
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      WinHttpSetOption(request_, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
      co_return Outcome{GetLastError(), {}};
    // Proxy rules are written for http(s) URLs; the relay's is the same place.
    winhttp::apply_user_proxy(
        proxy, request_,
        widen(std::string(u.secure ? "https://" : "http://") +
              (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" +
              std::to_string(u.port) + "/"));

    // A proxy that wants the user's logon answers 407, or fails a leg of its handshake with
    // ERROR_WINHTTP_RESEND_REQUEST (from the send, or the receive through REQUEST_ERROR); the
    // upgrade request then goes again, a few rounds at most.
    DWORD status = 0;
    std::string proxy_why;
    for (int round = 0;; ++round) {
      HINTERNET req = request_;
      State* self = this;
      Completion c = co_await await(handshake_, [req, self] {
        return WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                  0, reinterpret_cast<DWORD_PTR>(self))
                   ? NO_ERROR
                   : GetLastError();
      });
      if (timed_out_) co_return Outcome{ERROR_WINHTTP_TIMEOUT, {}};
      status = 0;
      if (!c.error) {
        DWORD size = sizeof status;
        WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
      }
      const winhttp::NextRound next = winhttp::next_round(status, c.error, round);
      if (next == winhttp::NextRound::done) break;
      if (next == winhttp::NextRound::send_again) continue;
      if (next == winhttp::NextRound::failed) co_return Outcome{c.error, {}};
      if (next == winhttp::NextRound::refused ||
          !winhttp::answer_proxy_challenge(request_, proxy_why))
        co_return Outcome{
            0, "relay connection failed: " + winhttp::proxy_refusal_text(request_, proxy_why)};
    }

    if (ignore_unknown_ca) {
      // The root was let through; check the chain against the extra CA here.
      PCCERT_CONTEXT cert = nullptr;
      DWORD size = sizeof cert;  // NOLINT(bugprone-sizeof-expression): the option is the pointer
      if (!WinHttpQueryOption(request_, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert)
        throw std::runtime_error("relay TLS: no server certificate to check");
      const std::string why =
          winhttp::verify_against_roots(cert, extra_roots_.get(), widen(u.host));
      CertFreeCertificateContext(cert);
      if (!why.empty())
        throw std::runtime_error("relay TLS certificate of " + u.host + " not trusted: " + why);
    }

    if (status != 101)
      co_return Outcome{0, "relay refused the connection: HTTP " + std::to_string(status)};

    HINTERNET ws = WinHttpWebSocketCompleteUpgrade(request_, reinterpret_cast<DWORD_PTR>(this));
    if (!ws) co_return Outcome{GetLastError(), {}};
    websocket_raw_ = ws;
    websocket_ = ws;
    {
      std::lock_guard lock(life_);
      if (open_handles_++ == 0) keep_ = shared_from_this();
    }
    DWORD keepalive = static_cast<DWORD>(std::max<long long>(
        options_.ping_interval.count(), WINHTTP_WEB_SOCKET_MIN_KEEPALIVE_VALUE));
    WinHttpSetOption(websocket_, WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &keepalive,
                     sizeof keepalive);
    // The receive counter is documented for the request's connection; the request handle
    // stays open only where it answers for it.
    stats_handle_ = bytes_in(websocket_) ? websocket_ : bytes_in(request_) ? request_ : nullptr;
    if (stats_handle_ != request_) close_handle(request_);
    co_return Outcome{};
  }

  void set_extra_roots(winhttp::CertStore roots) { extra_roots_ = std::move(roots); }

  // Once open: watches the relay's pings where WinHTTP answers WINHTTP_OPTION_CONNECTION_STATS_V0
  // for the connection (Wine answers 12009 / 87: nothing is watched there).
  void start_liveness_watch() {
    if (!stats_handle_ || options_.pong_timeout <= std::chrono::milliseconds::zero()) return;
    const std::optional<ULONG64> in = bytes_in(stats_handle_);
    if (!in) return;
    last_bytes_in_ = *in;
    watch_.emplace(ex_);
    arm_liveness_watch();
  }

  // The connect deadline passed: abandon the handshake.
  void abort_handshake() {
    timed_out_ = true;
    close_handle(request_);
    handshake_.complete(ex_, {ERROR_WINHTTP_TIMEOUT});
  }

  // ---- the open connection ----

  asio::awaitable<RelayMessage> receive() {
    auto self = shared_from_this();
    fail_if_done();
    const std::size_t max = options_.max_message_bytes;
    std::vector<char> msg;
    bool binary = false;
    for (;;) {
      HINTERNET ws = websocket_;
      Completion c = co_await await(read_, [this, ws] {
        return WinHttpWebSocketReceive(ws, chunk_.data(), static_cast<DWORD>(chunk_.size()),
                                       nullptr, nullptr);
      });
      fail_if_done();
      if (c.error) fail("connection lost: " + error_text(c.error));
      message_bytes_ = true;
      liveness_.message_seen(clock::now());
      if (c.type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) co_await closed_by_peer();
      binary = c.type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ||
               c.type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE;
      // Counted as the pieces arrive; never more than max bytes held.
      if (c.bytes > max - msg.size()) co_await refuse_too_big();
      const std::size_t need = msg.size() + c.bytes;
      if (need > msg.capacity()) msg.reserve(std::min(max, std::max(need, msg.capacity() * 2)));
      msg.insert(msg.end(), chunk_.data(), chunk_.data() + c.bytes);
      if (c.type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ||
          c.type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE)
        break;
    }
    RelayMessage m;
    m.binary = binary;
    m.data.assign(msg.data(), msg.size());
    co_return m;
  }

  asio::awaitable<void> send(std::string data, bool binary) {
    auto self = shared_from_this();
    fail_if_done();
    out_ = std::move(data);  // WinHTTP reads it until the write completes
    HINTERNET ws = websocket_;
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(kSendPiece, out_.size() - at);
      const bool last = at + n == out_.size();
      const auto type = binary ? (last ? WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE
                                       : WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE)
                               : (last ? WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE
                                       : WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE);
      const auto started = clock::now();
      arm_stall_watch();
      send_in_flight_.started();
      Completion c = co_await await(write_, [this, ws, type, at, n] {
        return WinHttpWebSocketSend(ws, type, out_.data() + at, static_cast<DWORD>(n));
      });
      send_in_flight_.finished();
      if (stall_) stall_->cancel();
      fail_if_done();
      // A close waits for this send: no piece after it.
      if (closing_) throw RelayClosed("connection closed");
      if (c.error) fail("connection lost: " + error_text(c.error));
      if (binary) drain_.piece(n, started, clock::now());
      at += n;
    } while (at < out_.size());
    if (!binary) co_return;
    // Wine workaround: WinHTTP's send completes once the system's socket buffer has the
    // bytes, and on Wine (Linux sockets) that buffer grows to megabytes; Windows keeps it
    // near what the link has in flight. Pacing by the measured drain serves both.
    const clock::duration wait = drain_.wait_for(options_.send_queue_bytes, clock::now());
    if (wait > clock::duration::zero()) {
      pace_.emplace(ex_);
      pace_->expires_after(std::min<clock::duration>(wait, options_.send_stall_timeout));
      co_await pace_->async_wait(asio::as_tuple(asio::use_awaitable));
      fail_if_done();
    }
  }

  asio::awaitable<void> close() {
    auto self = shared_from_this();
    if (reason_) co_return;
    closing_ = true;
    // With a receive pending, only our half is closed here and the receive gets the
    // relay's answer; otherwise WinHTTP waits for that answer itself.
    co_await closing_handshake(WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, read_.armed());
    teardown("connection closed");
  }

  // Immediate: closes the handles and wakes every pending operation.
  void teardown(const std::string& why) {
    if (!reason_) reason_ = why;
    if (guard_) guard_->cancel();
    if (stall_) stall_->cancel();
    if (pace_) pace_->cancel();
    if (watch_) watch_->cancel();
    stats_handle_ = nullptr;
    close_handle(websocket_);
    close_handle(request_);
    close_handle(connect_);
    if (session_) {
      WinHttpCloseHandle(session_);
      session_ = nullptr;
    }
    for (Slot* s : {&handshake_, &read_, &write_, &close_})
      s->complete(ex_, {ERROR_WINHTTP_OPERATION_CANCELLED});
  }

 private:
  void close_handle(HINTERNET& h) {
    if (h) {
      HINTERNET x = h;
      h = nullptr;
      WinHttpCloseHandle(x);
    }
  }

  void fail_if_done() {
    if (reason_) throw RelayClosed(*reason_);
  }

  void set_tcp_keepalive() {
    const auto ms = [](std::chrono::milliseconds d) {
      return static_cast<ULONG>(std::clamp<long long>(d.count(), 1, 0x7fffffff));
    };
    // Windows sends 10 probes before it gives up, a number no program can change.
    TcpKeepAlive ka{1, ms(options_.ping_interval),
                    std::max<ULONG>(1, ms(options_.pong_timeout) / 10)};
    // Refused before Windows 10 2004 and under Wine (12009): the other bounds still hold.
    WinHttpSetOption(session_, kOptionTcpKeepAlive, &ka, sizeof ka);
  }

  // The connection's count of bytes received, if the system keeps one for this handle.
  static std::optional<ULONG64> bytes_in(HINTERNET h) {
    if (!h) return std::nullopt;
    TcpInfoV0 info{};
    DWORD size = sizeof info;
    if (!WinHttpQueryOption(h, kOptionConnectionStats, &info, &size) ||
        size < offsetof(TcpInfoV0, BytesReordered))
      return std::nullopt;
    return info.BytesIn;
  }

  // Bytes that came in while a receive was pending and delivered no message are a frame
  // WinHTTP handled itself: the relay's ping (or its answer to our keep-alive, which it
  // need not send). The watchdog arms only once it has seen such pings (RelayLiveness).
  void arm_liveness_watch() {
    watch_->expires_after(kLivenessPoll);
    watch_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto s = weak.lock();
      if (!s || ec || s->reason_ || !s->stats_handle_) return;
      s->liveness_tick();
    });
  }

  void liveness_tick() {
    const auto now = clock::now();
    const std::optional<ULONG64> in = bytes_in(stats_handle_);
    if (!in) return;  // the counter went away: watch no more
    // A few bytes with no message after them for a whole poll were a ping; a small message
    // counted before its receive completed has been delivered by then.
    if (ping_candidate_) {
      if (message_bytes_)
        liveness_.message_seen(*ping_candidate_);
      else
        liveness_.ping_seen(*ping_candidate_);
      ping_candidate_.reset();
    }
    if (*in > last_bytes_in_) {
      if (!message_bytes_ && read_.armed() && *in - last_bytes_in_ <= kPingBytes)
        ping_candidate_ = now;
      else
        liveness_.message_seen(now);
      last_bytes_in_ = *in;
    }
    message_bytes_ = false;
    if (liveness_.lost(now)) {
      const auto ms = [](clock::duration d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      };
      teardown("connection lost: nothing from the relay for " + ms(liveness_.silence(now)) +
               " ms (it pinged every " + ms(liveness_.cadence()) + " ms)");
      return;
    }
    arm_liveness_watch();
  }

  // WinHTTP cannot ping, and a relay that stopped reading (or whose host is gone) leaves a
  // send pending for ever once the buffers are full: a send that has not completed within
  // send_stall_timeout ends the connection.
  void arm_stall_watch() {
    if (options_.send_stall_timeout <= std::chrono::milliseconds::zero()) return;
    if (!stall_) stall_.emplace(ex_);
    stall_->expires_after(options_.send_stall_timeout);
    stall_->async_wait([weak = weak_from_this(),
                        ms = options_.send_stall_timeout.count()](boost::system::error_code ec) {
      if (auto s = weak.lock(); s && !ec && !s->reason_)
        s->teardown("connection lost: the relay took no data for " + std::to_string(ms) + " ms");
    });
  }

  [[noreturn]] void fail(const std::string& why) {
    teardown(why);
    throw RelayClosed(*reason_);
  }

  // Sends our close frame and waits for it to complete, at most a few seconds in all. A send
  // still pending keeps WinHTTP from taking the frame (ERROR_INVALID_OPERATION): the frame
  // waits for it within the same few seconds, and a send pending longer than that means a
  // stalled link, so the caller tears down without a frame.
  asio::awaitable<void> closing_handshake(USHORT code, bool shutdown_only) {
    const auto deadline = clock::now() + std::min<clock::duration>(options_.handshake_timeout,
                                                                   std::chrono::seconds(5));
    const bool sent = co_await close_after_send(send_in_flight_, deadline, [=, this] {
      return send_close_frame(code, shutdown_only, deadline);
    });
    (void)sent;  // either way the caller tears down next
  }

  asio::awaitable<void> send_close_frame(USHORT code, bool shutdown_only,
                                         clock::time_point deadline) {
    HINTERNET ws = websocket_;
    if (!ws) co_return;  // torn down while the send was pending
    guard_.emplace(ex_);
    guard_->expires_at(deadline);
    guard_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (auto s = weak.lock(); s && !ec) s->close_.complete(s->ex_, {ERROR_WINHTTP_TIMEOUT});
    });
    co_await await(close_, [ws, code, shutdown_only] {
      return shutdown_only ? WinHttpWebSocketShutdown(ws, code, nullptr, 0)
                           : WinHttpWebSocketClose(ws, code, nullptr, 0);
    });
    if (guard_) guard_->cancel();
  }

  asio::awaitable<void> closed_by_peer() {
    USHORT code = 0;
    char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH + 1] = {};
    DWORD len = 0;
    std::string why;
    if (closing_) {
      why = "connection closed";
    } else if (WinHttpWebSocketQueryCloseStatus(websocket_, &code, reason, sizeof reason - 1,
                                                &len) == NO_ERROR) {
      why = "closed by the relay with code " + std::to_string(code);
      if (len > 0) why += " (" + std::string(reason, std::min<DWORD>(len, sizeof reason - 1)) + ")";
    } else {
      why = "closed by the relay";
    }
    reason_ = why;
    if (!closing_)
      co_await closing_handshake(
          code ? code : static_cast<USHORT>(WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS), true);
    teardown(why);
    throw RelayClosed(why);
  }

  asio::awaitable<void> refuse_too_big() {
    const std::string why = "incoming message over " + std::to_string(options_.max_message_bytes) +
                            " bytes, closed with code 1009";
    reason_ = why;  // a concurrent send fails the same way from now on
    co_await closing_handshake(WINHTTP_WEB_SOCKET_MESSAGE_TOO_BIG_CLOSE_STATUS, false);
    teardown(why);
    throw RelayClosed(why);
  }

  asio::any_io_executor ex_;
  RelayOptions options_;
  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  HINTERNET websocket_ = nullptr;
  std::atomic<HINTERNET> websocket_raw_{nullptr};
  Slot handshake_, read_, write_, close_;
  SendInFlight send_in_flight_{ex_};
  std::atomic<DWORD> secure_flags_{0};
  std::vector<char> chunk_ = std::vector<char>(64 * 1024);
  std::string out_;
  winhttp::CertStore extra_roots_;
  std::optional<asio::steady_timer> guard_;
  std::optional<asio::steady_timer> stall_;
  std::optional<asio::steady_timer> pace_;
  std::optional<asio::steady_timer> watch_;
  HINTERNET stats_handle_ = nullptr;  // answers for the connection's byte counts, if any
  ULONG64 last_bytes_in_ = 0;
  bool message_bytes_ = false;  // a receive delivered bytes since the last poll
  std::optional<clock::time_point> ping_candidate_;
  RelayLiveness liveness_{options_.pong_timeout};
  DrainEstimate drain_;
  std::optional<std::string> reason_;
  bool closing_ = false;
  bool timed_out_ = false;
  std::mutex life_;
  int open_handles_ = 0;
  std::shared_ptr<State> keep_;
};

class WinHttpRelayConnection final : public RelayConnection {
 public:
  explicit WinHttpRelayConnection(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // teardown throws only std::bad_alloc (the reason's copy, a completion's post).
  ~WinHttpRelayConnection() override {  // NOLINT(bugprone-exception-escape)
    s_->teardown("connection closed");
  }

  asio::awaitable<RelayMessage> receive() override { return s_->receive(); }
  asio::awaitable<void> send_text(std::string text) override {
    return s_->send(std::move(text), false);
  }
  asio::awaitable<void> send_binary(std::string bytes) override {
    return s_->send(std::move(bytes), true);
  }
  asio::awaitable<void> close() override { return s_->close(); }
  void cancel() override { s_->teardown("connection cancelled"); }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

asio::awaitable<std::unique_ptr<RelayConnection>> connect_relay(asio::any_io_executor executor,
                                                                std::string url,
                                                                RelayOptions options) {
  const RelayUrl u = parse_relay_url(url);
  const std::string where = u.host + ":" + std::to_string(u.port);
  winhttp::CertStore roots;
  if (u.secure && !options.extra_ca_file.empty())
    roots = winhttp::load_pem_store(options.extra_ca_file);

  const auto deadline = clock::now() + options.handshake_timeout;
  // First with the system's verdict; again with our own check of the extra CA only when
  // the system did not know the root.
  for (bool own_check : {false, true}) {
    auto state = std::make_shared<State>(executor, options);
    if (own_check) state->set_extra_roots(std::move(roots));
    asio::steady_timer timer(executor);
    timer.expires_at(deadline);
    timer.async_wait([weak = std::weak_ptr<State>(state)](boost::system::error_code ec) {
      if (auto s = weak.lock(); s && !ec) s->abort_handshake();
    });
    std::optional<State::Outcome> outcome;
    std::exception_ptr failure;
    try {
      outcome = co_await state->open(u, own_check);
    } catch (...) {
      failure = std::current_exception();
    }
    timer.cancel();
    if (failure) {
      state->teardown("connection closed");
      std::rethrow_exception(failure);
    }
    if (outcome->error == 0 && outcome->refused.empty()) {
      state->start_liveness_watch();
      co_return std::make_unique<WinHttpRelayConnection>(state);
    }
    state->teardown("connection closed");
    if (!outcome->refused.empty()) throw std::runtime_error(outcome->refused);
    const DWORD e = outcome->error;
    if (e == ERROR_WINHTTP_TIMEOUT || clock::now() >= deadline)
      throw std::runtime_error("relay handshake with " + where + " timed out");
    if (!own_check && u.secure && roots && winhttp::is_certificate_error(e)) continue;
    throw std::runtime_error("relay connection to " + where + " failed: " + error_text(e));
  }
  throw std::runtime_error("relay connection to " + where + " failed");
}

}  // namespace quorvel::net
