// The close of a relay connection with a send in flight, against a fake link that refuses a
// close frame while a send is pending, as WinHTTP does (ERROR_INVALID_OPERATION).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

#include "core/net/relay_close_order.hpp"

namespace quorvel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

struct FakeLink {
  explicit FakeLink(asio::io_context& io) : send(io.get_executor()), send_timer(io) {}
  SendInFlight send;
  asio::steady_timer send_timer;
  int frames = 0, refused = 0;

  asio::awaitable<void> send_for(clock::duration d) {
    send.started();
    send_timer.expires_after(d);
    auto [ec] = co_await send_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    send.finished();
  }
  asio::awaitable<void> close_frame() {
    if (send.pending())
      ++refused;  // ERROR_INVALID_OPERATION
    else
      ++frames;
    co_return;
  }
};

TEST(RelayCloseOrder, TheCloseFrameWaitsForThePendingSendWithinItsBound) {
  struct Case {
    const char* name;
    std::optional<clock::duration> send;  // a send pending for this long; none if unset
    bool want_frame;
  };
  const Case cases[] = {
      {"no send pending", std::nullopt, true},
      {"a send that completes soon", 200ms, true},
      {"a send that outlasts the bound", 30s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeLink link(io);
    if (c.send) asio::co_spawn(io, link.send_for(*c.send), asio::detached);
    std::optional<bool> sent;
    clock::time_point returned{};
    const auto t0 = clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          sent = co_await close_after_send(link.send, t0 + 1s, [&] { return link.close_frame(); });
          returned = clock::now();
          link.send_timer.cancel();  // the teardown that follows ends a send still pending
        },
        asio::detached);
    io.run_for(10s);
    ASSERT_TRUE(sent.has_value()) << "the close never returned";
    EXPECT_EQ(*sent, c.want_frame);
    EXPECT_EQ(link.refused, 0) << "a close frame went to a link with a send pending";
    EXPECT_EQ(link.frames, c.want_frame ? 1 : 0);
    EXPECT_LT(returned - t0, 5s);  // bounded by the deadline, not by the send
  }
}

}  // namespace
}  // namespace quorvel::net
