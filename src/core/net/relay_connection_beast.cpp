// RelayConnection over Boost.Beast: ws:// on a plain TCP stream, wss:// over OpenSSL with
// peer verification (system paths plus an optional extra CA file), SNI and host-name check.
// Through the environment's proxy (proxy_env.hpp) when one applies: an HTTP CONNECT tunnel,
// with Basic credentials from the proxy URL, before TLS; the handshake time limit covers it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#ifdef __linux__
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "core/net/proxy_env.hpp"
#include "core/net/relay_connection.hpp"
#include "core/net/relay_url.hpp"

namespace quorvel::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string close_text(const websocket::close_reason& r) {
  std::string s = "closed by the relay with code " + std::to_string(r.code);
  if (!r.reason.empty()) s += " (" + std::string(r.reason.c_str()) + ")";
  return s;
}

template <class Ws>
class BeastImpl : public std::enable_shared_from_this<BeastImpl<Ws>> {
 public:
  // keep: whatever the stream refers to (the TLS context) and must outlive it.
  template <class... Args>
  BeastImpl(RelayOptions options, std::shared_ptr<void> keep, Args&&... args)
      : options_(std::move(options)),
        keep_(std::move(keep)),
        ws_(std::forward<Args>(args)...),
        ping_timer_(ws_.get_executor()) {}

  Ws& ws() { return ws_; }

  void start_keepalive() {
    ws_.control_callback(
        [self = this->weak_from_this()](websocket::frame_type kind, beast::string_view) {
          if (auto s = self.lock(); s && kind == websocket::frame_type::pong)
            s->awaiting_pong_.reset();
        });
    asio::co_spawn(ws_.get_executor(), keepalive(this->shared_from_this()), asio::detached);
  }

  // Counts the message while it arrives and never holds more than max_message_bytes: a
  // larger one is refused with close 1009 as soon as it passes the limit.
  asio::awaitable<RelayMessage> receive() {
    auto self = this->shared_from_this();
    fail_if_done();
    const std::size_t max = options_.max_message_bytes;
    // Pongs are only seen while a read is outstanding; the keep-alive needs to know.
    struct Reading {
      BeastImpl& s;
      explicit Reading(BeastImpl& s) : s(s) {
        s.reading_ = true;
        s.read_since_ = clock::now();
      }
      ~Reading() { s.reading_ = false; }
    } reading(*this);
    std::vector<char> buf;
    for (;;) {
      const std::size_t n = buf.size();
      error_code ec;
      std::size_t got = 0;
      if (n == max) {
        // At the limit: one more byte means too big; an empty final fragment does not.
        char probe = 0;
        got = co_await ws_.async_read_some(asio::buffer(&probe, 1),
                                           asio::redirect_error(asio::use_awaitable, ec));
        if (ec) fail(ec);
        if (got > 0) {
          co_await refuse_too_big();
        }
      } else {
        if (n == buf.capacity()) buf.reserve(std::min(max, std::max<std::size_t>(n * 2, 4096)));
        buf.resize(std::min(buf.capacity(), max));
        got = co_await ws_.async_read_some(asio::buffer(buf.data() + n, buf.size() - n),
                                           asio::redirect_error(asio::use_awaitable, ec));
        buf.resize(n + got);
        if (ec) fail(ec);
      }
      if (ws_.is_message_done()) break;
    }
    RelayMessage m;
    m.binary = ws_.got_binary();
    m.data.assign(buf.data(), buf.size());
    co_return m;
  }

  asio::awaitable<void> send(std::string data, bool binary) {
    auto self = this->shared_from_this();
    fail_if_done();
    ws_.binary(binary);
    error_code ec;
    co_await ws_.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail(ec);
    if (binary && queue_bounded_) co_await drained();
  }

  // Waits until less than half the bound of what we wrote is still unsent. The socket's
  // writability cannot tell: its edge may have come and gone while the write was in
  // progress, so this looks at the unsent byte count itself, every couple of milliseconds.
  asio::awaitable<void> drained() {
#if defined(__linux__) && defined(SIOCOUTQNSD)
    auto& sock = beast::get_lowest_layer(ws_).socket();
    const int want =
        static_cast<int>(std::min<std::size_t>(options_.send_queue_bytes / 2, 1u << 30));
    asio::steady_timer tick(ws_.get_executor());
    for (;;) {
      int unsent = 0;
      if (::ioctl(sock.native_handle(), SIOCOUTQNSD, &unsent) != 0) {
        fail_if_done();  // closed meanwhile
        co_return;
      }
      if (unsent <= want) co_return;
      tick.expires_after(std::chrono::milliseconds(2));
      error_code ec;
      co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      fail_if_done();
    }
#else
    co_return;
#endif
  }

  // Keeps what we have written but the link has not taken small, so a slow uplink slows
  // the frame rate instead of building a backlog in the socket.
  void bound_send_queue() {
#if defined(__linux__) && defined(TCP_NOTSENT_LOWAT)
    const int lowat = static_cast<int>(std::min<std::size_t>(options_.send_queue_bytes, 1u << 30));
    if (lowat <= 0) return;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    queue_bounded_ = ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat,
                                  sizeof lowat) == 0;
#endif
  }

  asio::awaitable<void> close() {
    auto self = this->shared_from_this();
    if (done()) co_return;
    co_await close_with(websocket::close_code::normal);
    shut("connection closed");
  }

  // Closes the socket at once; pending operations complete with operation_aborted.
  void shut(const std::string& why) {
    if (!reason_) reason_ = why;
    ping_timer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  bool done() const { return reason_.has_value(); }

  void fail_if_done() {
    if (reason_) throw RelayClosed(*reason_);
  }

  // Closing handshake with a time limit: a peer that never answers must not hold us up.
  // Beast reads and discards whatever still arrives until the peer's close frame.
  asio::awaitable<void> close_with(websocket::close_code code) {
    closing_ = true;
    asio::steady_timer guard(ws_.get_executor());
    guard.expires_after(
        std::min<clock::duration>(options_.handshake_timeout, std::chrono::seconds(5)));
    guard.async_wait([weak = this->weak_from_this()](error_code ec) {
      if (auto s = weak.lock(); s && !ec) s->shut("connection closed");
    });
    error_code ec;
    co_await ws_.async_close(code, asio::redirect_error(asio::use_awaitable, ec));
    guard.cancel();
  }

  asio::awaitable<void> refuse_too_big() {
    const std::string why = "incoming message over " + std::to_string(options_.max_message_bytes) +
                            " bytes, closed with code 1009";
    reason_ = why;  // a concurrent send fails the same way from now on
    co_await close_with(websocket::close_code::too_big);
    shut(why);
    throw RelayClosed(why);
  }

  [[noreturn]] void fail(error_code ec) {
    if (ec == websocket::error::closed) {
      if (!reason_)
        reason_ = closing_ ? std::string("connection closed") : close_text(ws_.reason());
    } else if (!reason_) {
      reason_ = "connection lost: " + ec.message();
    }
    shut(*reason_);
    throw RelayClosed(*reason_);
  }

  // Ping every ping_interval; lost when a ping stays unanswered for pong_timeout. Beast
  // reads pongs only inside a read, so the verdict waits until a receive has been
  // outstanding for a moment: a pong sitting unread in the socket is not a lost link.
  static asio::awaitable<void> keepalive(std::shared_ptr<BeastImpl> self) {
    const auto& o = self->options_;
    const clock::duration grace =
        std::min<clock::duration>(o.pong_timeout / 2, std::chrono::seconds(1));
    auto next_ping = clock::now() + o.ping_interval;
    auto recheck = clock::time_point::min();
    while (!self->done()) {
      auto wake = next_ping;
      if (self->awaiting_pong_)
        wake = std::min(wake, std::max(*self->awaiting_pong_ + o.pong_timeout, recheck));
      self->ping_timer_.expires_at(wake);
      error_code ec;
      co_await self->ping_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->done()) co_return;
      const auto now = clock::now();
      if (self->awaiting_pong_ && now >= *self->awaiting_pong_ + o.pong_timeout && now >= recheck) {
        if (self->reading_ && now - self->read_since_ >= grace) {
          self->shut("keep-alive timed out: no pong within " +
                     std::to_string(o.pong_timeout.count()) + " ms");
          co_return;
        }
        recheck = (self->reading_ ? self->read_since_ : now) + grace;
      }
      if (now >= next_ping) {
        next_ping = now + o.ping_interval;
        if (!self->awaiting_pong_ && !self->ping_in_flight_) {
          self->awaiting_pong_ = now;
          self->ping_in_flight_ = true;
          // Empty payload: some peers drop a connection on a ping that carries data.
          self->ws_.async_ping({}, [self](error_code) { self->ping_in_flight_ = false; });
        }
      }
    }
  }

  RelayOptions options_;
  std::shared_ptr<void> keep_;
  Ws ws_;
  asio::steady_timer ping_timer_;
  std::optional<clock::time_point> awaiting_pong_;
  bool ping_in_flight_ = false;
  bool reading_ = false;
  clock::time_point read_since_{};
  bool closing_ = false;
  bool queue_bounded_ = false;
  std::optional<std::string> reason_;
};

template <class Ws>
class BeastRelayConnection final : public RelayConnection {
 public:
  explicit BeastRelayConnection(std::shared_ptr<BeastImpl<Ws>> impl) : impl_(std::move(impl)) {}
  ~BeastRelayConnection() override {
    try {
      impl_->shut("connection closed");
    } catch (...) {
      // Only the reason's copy can throw (out of memory): nothing is left to do then.
    }
  }

  asio::awaitable<RelayMessage> receive() override { return impl_->receive(); }
  asio::awaitable<void> send_text(std::string text) override {
    return impl_->send(std::move(text), false);
  }
  asio::awaitable<void> send_binary(std::string bytes) override {
    return impl_->send(std::move(bytes), true);
  }
  asio::awaitable<void> close() override { return impl_->close(); }
  void cancel() override { impl_->shut("connection cancelled"); }

 private:
  std::shared_ptr<BeastImpl<Ws>> impl_;
};

std::string where(const RelayUrl& u) { return u.host + ":" + std::to_string(u.port); }

// Every failing step of opening the relay reads alike: "<step> timed out" when the
// handshake limit ran out, else "<step> failed: <reason>".
[[noreturn]] void step_failed(const std::string& step, error_code ec) {
  if (ec == beast::error::timeout) throw std::runtime_error(step + " timed out");
  throw std::runtime_error(step + " failed: " + ec.message());
}

[[noreturn]] void connect_failed(const RelayUrl& u, const char* step, error_code ec) {
  step_failed(std::string("relay ") + step + " with " + where(u), ec);
}

std::string authority(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string proxy_name(const ProxyServer& p) { return "proxy " + authority(p.host, p.port); }

// Judges the proxy's reply head to CONNECT (status line and headers, up to the blank line).
// Throws with a text naming the proxy, the relay and what the proxy asked for.
void check_tunnel_reply(const std::string& head, const ProxyServer& proxy,
                        const std::string& target) {
  // "HTTP/1.1 407 Proxy Authentication Required\r\n..."
  const auto line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  unsigned status = 0;
  std::string reason;
  if (status_line.rfind("HTTP/1.", 0) == 0 && status_line.size() >= 12 && status_line[8] == ' ' &&
      std::isdigit(static_cast<unsigned char>(status_line[9])) &&
      std::isdigit(static_cast<unsigned char>(status_line[10])) &&
      std::isdigit(static_cast<unsigned char>(status_line[11]))) {
    status = static_cast<unsigned>(std::stoi(status_line.substr(9, 3)));
    if (status_line.size() > 13) reason = status_line.substr(13);
  } else {
    throw std::runtime_error(proxy_name(proxy) + " gave no HTTP answer to the tunnel request");
  }
  if (status >= 200 && status <= 299) return;
  std::string why =
      proxy_name(proxy) + " refused the tunnel to " + target + ": HTTP " + std::to_string(status);
  if (!reason.empty()) why += " " + reason;
  if (status == 407) {
    std::string schemes;
    for (std::size_t at = line_end; at != std::string::npos && at + 2 < head.size();) {
      const auto next = head.find("\r\n", at + 2);
      const std::string line =
          head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      at = next;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name != "proxy-authenticate") continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value = value.substr(0, value.find_first_of(" \t,"));
      if (value.empty()) continue;
      if (!schemes.empty()) schemes += ", ";
      schemes += value;
    }
    why += proxy.has_credentials ? " (the credentials in " + proxy.variable + " were not accepted"
                                 : " (no credentials in " + proxy.variable;
    if (!schemes.empty()) why += "; it asks for " + schemes;
    why += ")";
  }
  throw std::runtime_error(why);
}

// Asks the proxy for a tunnel to the relay. The stream's expiry (the handshake limit) bounds
// it. Errors name the proxy and the relay, never the credentials.
asio::awaitable<void> open_tunnel(beast::tcp_stream& stream, const ProxyServer& proxy,
                                  const RelayUrl& u) {
  const std::string target = authority(u.host, u.port);
  std::string request =
      "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: quorvel-adhoc\r\n";
  if (proxy.has_credentials) request += "Proxy-Authorization: " + basic_credentials(proxy) + "\r\n";
  request += "\r\n";
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, ec));
  const std::string step = "relay tunnel through " + proxy_name(proxy);
  if (ec) step_failed(step, ec);

  // The reply head, bounded: a proxy has no reason to send more than a few hundred bytes.
  std::string head;
  const std::size_t n =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(head, 16 * 1024), "\r\n\r\n",
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::not_found)
    throw std::runtime_error(proxy_name(proxy) + " sent an over-long reply to the tunnel request");
  if (ec) step_failed(step, ec);
  check_tunnel_reply(head.substr(0, n), proxy, target);
  // The relay has not been spoken to yet, so nothing may have come from its side.
  if (head.size() != n)
    throw std::runtime_error(proxy_name(proxy) + " sent data before the tunnel opened");
}

// TCP to the relay, or to the proxy and through its tunnel to the relay.
asio::awaitable<void> dial(beast::tcp_stream& stream, const tcp::resolver::results_type& endpoints,
                           const RelayUrl& u, const std::optional<ProxyServer>& proxy) {
  error_code ec;
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec && proxy) step_failed("relay connection to " + proxy_name(*proxy), ec);
  if (ec) connect_failed(u, "connection", ec);
  if (proxy) co_await open_tunnel(stream, *proxy, u);
}

template <class Ws>
asio::awaitable<std::unique_ptr<RelayConnection>> handshake(std::shared_ptr<BeastImpl<Ws>> impl,
                                                            const RelayUrl& u,
                                                            const RelayOptions& options) {
  auto& ws = impl->ws();
  ws.set_option(websocket::permessage_deflate{});  // no compression: frames are JPEG already
  ws.read_message_max(0);                          // receive() enforces max_message_bytes itself
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "quorvel-adhoc");
  }));
  const std::string host_header = u.default_port ? u.host : where(u);
  websocket::response_type res;
  error_code ec;
  co_await ws.async_handshake(res, host_header, u.target,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined) {
    throw std::runtime_error("relay refused the connection: HTTP " +
                             std::to_string(res.result_int()) + " " + std::string(res.reason()));
  }
  if (ec) connect_failed(u, "WebSocket handshake", ec);
  // Handshake done: from here on the keep-alive decides when the link is dead.
  beast::get_lowest_layer(ws).expires_never();
  impl->start_keepalive();
  impl->bound_send_queue();
  co_return std::make_unique<BeastRelayConnection<Ws>>(impl);
}

}  // namespace

asio::awaitable<std::unique_ptr<RelayConnection>> connect_relay(asio::any_io_executor executor,
                                                                std::string url,
                                                                RelayOptions options) {
  const RelayUrl u = parse_relay_url(url);
  const std::optional<ProxyServer> proxy = proxy_for(u.secure, u.host);
  tcp::resolver resolver(executor);
  error_code ec;
  const std::string dial_host = proxy ? proxy->host : u.host;
  const std::string dial_port = std::to_string(proxy ? proxy->port : u.port);
  auto endpoints = co_await resolver.async_resolve(dial_host, dial_port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec && proxy) step_failed("relay " + proxy_name(*proxy) + " name lookup", ec);
  if (ec) connect_failed(u, "name lookup", ec);

  if (!u.secure) {
    auto impl = std::make_shared<BeastImpl<PlainWs>>(options, nullptr, executor);
    auto& tcp_layer = beast::get_lowest_layer(impl->ws());
    tcp_layer.expires_after(options.handshake_timeout);
    co_await dial(tcp_layer, endpoints, u, proxy);
    co_return co_await handshake(impl, u, options);
  }

  // The TLS context lives as long as the stream that uses it.
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  ctx->set_default_verify_paths();
  if (!options.extra_ca_file.empty()) {
    ctx->load_verify_file(options.extra_ca_file, ec);
    if (ec)
      throw std::runtime_error("cannot load CA file " + options.extra_ca_file + ": " +
                               ec.message());
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);

  auto impl = std::make_shared<BeastImpl<TlsWs>>(options, ctx, executor, *ctx);
  auto& tls = impl->ws().next_layer();
  boost::system::error_code addr_ec;
  asio::ip::make_address(u.host, addr_ec);
  if (addr_ec &&
      !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))  // SNI for names only
    throw std::runtime_error("cannot set TLS server name " + u.host);
  tls.set_verify_callback(asio::ssl::host_name_verification(u.host));

  auto& tcp_layer = beast::get_lowest_layer(impl->ws());
  tcp_layer.expires_after(options.handshake_timeout);
  co_await dial(tcp_layer, endpoints, u, proxy);
  co_await tls.async_handshake(asio::ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) connect_failed(u, "TLS handshake", ec);
  co_return co_await handshake(impl, u, options);
}

}  // namespace quorvel::net
