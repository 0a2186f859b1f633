// The public-address request through the platform's HTTP client, against local servers.
#include <gtest/gtest.h>

#include "core/health_collector/health_collector.hpp"
#include "support/http_server.hpp"

namespace quorvel::health {
namespace {

Sources http_only(const std::string& url) {
  Sources s;
  s.http = net::HttpClient::Create();
  s.external_ip_url = url;
  return s;
}

TEST(ExternalIp, WholeBodyOfTheGet) {
  quorvel::testing::HttpServer server([](const quorvel::testing::RecordedRequest&) {
    return quorvel::testing::Reply{200, "203.0.113.9\n", "text/plain"};
  });
  Sources s = http_only(server.url("/ip"));
  EXPECT_EQ(_get_external_ip(s), "203.0.113.9\n");
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/ip");
}

TEST(ExternalIp, RefusedSilentOrErrorGivesNull) {
  quorvel::testing::ClosedPort closed;
  Sources refused = http_only(closed.url("/ip"));
  EXPECT_TRUE(_get_external_ip(refused).is_null());

  quorvel::testing::HttpServer failing([](const quorvel::testing::RecordedRequest&) {
    return quorvel::testing::Reply{503, "<html>busy</html>", "text/html"};
  });
  Sources error = http_only(failing.url("/ip"));
  EXPECT_TRUE(_get_external_ip(error).is_null());

  // A server that never answers: the 5 s limit ends the request.
  quorvel::testing::HttpServer silent;
  silent.set_silent(true);
  Sources hang = http_only(silent.url("/ip"));
  EXPECT_TRUE(_get_external_ip(hang).is_null());
  EXPECT_TRUE(silent.wait_for_requests(1));
}

// An address is a few bytes: a reply past 64 KiB is no address, and is not read on.
TEST(ExternalIp, OverLongReplyGivesNull) {
  for (std::uint64_t bytes : {std::uint64_t{64 * 1024 + 1}, std::uint64_t{4ull << 30}}) {
    quorvel::testing::HttpServer server([bytes](const quorvel::testing::RecordedRequest&) {
      quorvel::testing::Reply r;
      r.content_type = "text/plain";
      r.stream_bytes = bytes;
      r.framing = quorvel::testing::Reply::Framing::until_close;
      return r;
    });
    Sources s = http_only(server.url("/ip"));
    EXPECT_TRUE(_get_external_ip(s).is_null()) << bytes;
    EXPECT_LT(server.streamed_bytes(), 64ull << 20);
  }
}

}  // namespace
}  // namespace quorvel::health
