// Secure WebSocket to the relay. Adapters: Boost.Beast over OpenSSL (Linux), WinHTTP
// WebSocket in async mode (Windows). A fake in-memory pair lives in tests/support.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorvel::net {

struct RelayMessage {
  bool binary = false;
  std::string data;
};

struct RelayOptions {
  std::chrono::milliseconds ping_interval{20000};
  std::chrono::milliseconds pong_timeout{30000};
  std::size_t max_message_bytes = 10485760;  // 10 MiB; larger closes with 1009
  std::chrono::milliseconds handshake_timeout{30000};
  std::string extra_ca_file;  // PEM trusted besides the system store ("" = none)
  // A binary send completes once no more than this many of its bytes wait to be sent:
  // the next frame is then taken fresh instead of queueing behind the last one.
  std::size_t send_queue_bytes = 16384;
  // A send that makes no progress for this long means the relay stopped taking data
  // (WinHTTP, which cannot ping; Beast's keep-alive covers it there).
  std::chrono::milliseconds send_stall_timeout{15000};
};

// The connection-closed kind of failure: closed by the relay (normally or not), lost,
// keep-alive timed out, or an incoming message over the size limit.
class RelayClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One receive and one send may be outstanding at the same time, both from the
// executor the connection was opened on. Other failures throw std::exception kinds.
class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  virtual boost::asio::awaitable<RelayMessage> receive() = 0;
  virtual boost::asio::awaitable<void> send_text(std::string text) = 0;
  // Completes when the link is ready for the next message, not merely when the bytes
  // are queued (see RelayOptions::send_queue_bytes).
  virtual boost::asio::awaitable<void> send_binary(std::string bytes) = 0;
  // Closing handshake (best effort); wakes a pending receive with RelayClosed.
  virtual boost::asio::awaitable<void> close() = 0;
  // Immediate, non-blocking; callable from the connection's executor only. Pending
  // operations end with RelayClosed.
  virtual void cancel() = 0;
};

// Opens ws:// or wss:// url (TLS verified against the system store plus extra_ca_file).
boost::asio::awaitable<std::unique_ptr<RelayConnection>> connect_relay(
    boost::asio::any_io_executor executor, std::string url, RelayOptions options);

}  // namespace quorvel::net
