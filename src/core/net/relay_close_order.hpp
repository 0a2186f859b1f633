// The order of a WebSocket close when a send may be pending. WinHTTP refuses a close frame
// (WinHttpWebSocketClose and Shutdown fail with ERROR_INVALID_OPERATION) while a send is
// pending, and the relay's too-big and closed-by-peer paths close from the receive side
// while frames go out. The close waits for the send, bounded; a send that is still pending
// by then is a stalled link, and the connection is torn down without a close frame.
// Portable: both the adapter and its tests run it on one Asio executor.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace quorvel::net {

// Whether a send is pending, and a wake-up for a close that waits for it. Used from the
// connection's executor only.
class SendInFlight {
 public:
  explicit SendInFlight(const boost::asio::any_io_executor& ex) : timer_(ex) {}

  void started() { pending_ = true; }
  void finished() {
    pending_ = false;
    timer_.cancel();
  }
  bool pending() const { return pending_; }

  // True once no send is pending; false if one still is at `deadline`.
  boost::asio::awaitable<bool> settled_by(std::chrono::steady_clock::time_point deadline) {
    while (pending_ && std::chrono::steady_clock::now() < deadline) {
      timer_.expires_at(deadline);
      auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;
    }
    co_return !pending_;
  }

 private:
  bool pending_ = false;
  boost::asio::steady_timer timer_;
};

// Runs `send_close_frame` (an awaitable) once no send is pending, waiting until `deadline`
// at most. False when it did not run: the caller tears down without a close frame.
template <class SendCloseFrame>
boost::asio::awaitable<bool> close_after_send(SendInFlight& send,
                                              std::chrono::steady_clock::time_point deadline,
                                              SendCloseFrame send_close_frame) {
  const bool settled = co_await send.settled_by(deadline);
  if (!settled) co_return false;
  auto frame = send_close_frame();  // a named local: GCC 12 and temporaries in co_await
  co_await std::move(frame);
  co_return true;
}

}  // namespace quorvel::net
