// The platform's HttpClient adapter (libcurl on Linux, WinHTTP under Wine) against a local server.
#include "core/net/http_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/http_server.hpp"

namespace {

using quorvel::net::HttpClient;
using quorvel::net::HttpError;
using quorvel::net::HttpRequest;
using quorvel::testing::ClosedPort;
using quorvel::testing::HttpServer;
using quorvel::testing::RecordedRequest;
using quorvel::testing::Reply;
using namespace std::chrono_literals;

// Runs fn on another thread and waits generously: a hang fails the test instead of the run.
template <class Fn>
auto finishes(Fn fn, std::chrono::seconds limit = 60s) {
  auto f = std::async(std::launch::async, std::move(fn));
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the request did not end";
    std::abort();  // the thread cannot be abandoned safely
  }
  return f;
}

HttpRequest post(const std::string& url, std::string body,
                 std::chrono::milliseconds timeout = 15s) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}, {"X-Probe", "one two"}};
  r.body = std::move(body);
  r.timeout = timeout;
  return r;
}

TEST(HttpClient, PostCarriesMethodPathHeadersAndBody) {
  HttpServer server([](const RecordedRequest& r) {
    return Reply{201, R"({"got":")" + r.body + "\"}"};
  });
  std::shared_ptr<HttpClient> client = HttpClient::Create();
  const auto resp =
      client->send(post(server.url("/api/x.php?endpoint=adhoc_connect"), "payload é"));
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, R"({"got":"payload é"})");

  ASSERT_EQ(server.requests().size(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/x.php?endpoint=adhoc_connect");
  EXPECT_EQ(req.body, "payload é");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("X-Probe"), "one two");
  EXPECT_EQ(req.header("Content-Length"), std::to_string(std::string("payload é").size()));
}

TEST(HttpClient, UserAgentOnlyWhenTheRequestGivesOne) {
  HttpServer server;
  std::shared_ptr<HttpClient> client = HttpClient::Create();
  auto with = post(server.url("/"), "{}");
  with.headers.emplace_back("User-Agent", "QUORVEL-Adhoc/1.0");
  client->send(with);
  client->send(post(server.url("/"), "{}"));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "QUORVEL-Adhoc/1.0");
  EXPECT_NE(reqs[1].header("User-Agent").value_or(""), "QUORVEL-Adhoc/1.0");
}

TEST(HttpClient, GetHasNoBody) {
  HttpServer server([](const RecordedRequest&) {
    return Reply{200, "203.0.113.7\n", "text/plain"};
  });
  HttpRequest r;
  r.method = "GET";
  r.url = server.url("/ip");
  const auto resp = HttpClient::Create()->send(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "203.0.113.7\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].body, "");
}

TEST(HttpClient, EveryStatusIsReturnedNotThrown) {
  for (int status : {200, 204, 302, 400, 404, 500, 503}) {
    HttpServer server([status](const RecordedRequest&) {
      return Reply{status, status == 204 ? "" : "x"};
    });
    const auto resp = HttpClient::Create()->send(post(server.url("/"), "{}"));
    EXPECT_EQ(resp.status, status);
  }
}

TEST(HttpClient, LargeBodiesBothWays) {
  std::string big(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  HttpServer server([](const RecordedRequest& r) { return Reply{200, r.body + r.body}; });
  const auto resp = HttpClient::Create()->send(post(server.url("/"), big));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body.size(), 2 * big.size());
  EXPECT_TRUE(resp.body == big + big);
  EXPECT_FALSE(server.requests()[0].header("Expect").has_value())
      << "no extra 100-continue round trip";
}

// A reply body is bounded by the request's limit however the server frames it: exactly the
// limit passes, one byte more is a transport failure, and a huge stream is cut off early
// instead of being read (or held) whole.
TEST(HttpClient, ReplyBodyIsBoundedByTheRequestLimit) {
  using Framing = Reply::Framing;
  constexpr std::size_t kLimit = 64 * 1024 + 7;
  struct Case {
    const char* name;
    Framing framing;
    std::uint64_t bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"declared length at the limit", Framing::length, kLimit, true},
      {"declared length one over", Framing::length, kLimit + 1, false},
      {"chunked at the limit", Framing::chunked, kLimit, true},
      {"chunked one over", Framing::chunked, kLimit + 1, false},
      {"until close at the limit", Framing::until_close, kLimit, true},
      {"until close one over", Framing::until_close, kLimit + 1, false},
      {"chunked, 4 GiB", Framing::chunked, 4ull << 30, false},
      {"until close, 4 GiB", Framing::until_close, 4ull << 30, false},
      {"declared 4 GiB", Framing::length, 4ull << 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    reply.content_type = "application/octet-stream";
    reply.stream_bytes = c.bytes;
    reply.framing = c.framing;
    HttpServer server([reply](const RecordedRequest&) { return reply; });
    HttpRequest r;
    r.method = "GET";
    r.url = server.url("/big");
    r.timeout = 60s;
    r.max_body_bytes = kLimit;
    std::shared_ptr<HttpClient> client = HttpClient::Create();
    auto f = finishes([&] { return client->send(r); });
    if (c.accepted) {
      const auto resp = f.get();
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.body.size(), c.bytes);
    } else {
      try {
        f.get();
        ADD_FAILURE() << "an over-long body was accepted";
      } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("limit of " + std::to_string(kLimit) + " bytes"),
                  std::string::npos)
            << e.what();
      }
      // Cut off near the limit, not after gigabytes (socket buffers hold a few MiB).
      EXPECT_LT(server.streamed_bytes(), 64ull << 20);
    }
  }
}

TEST(HttpClient, RefusedConnectionIsAnHttpErrorWithText) {
  ClosedPort closed;
  std::shared_ptr<HttpClient> client = HttpClient::Create();
  auto f = finishes([&] { client->send(post(closed.url("/"), "{}")); });
  try {
    f.get();
    FAIL() << "no error for a closed port";
  } catch (const HttpError& e) {
    EXPECT_STRNE(e.what(), "");
  }
}

TEST(HttpClient, UnusableUrlIsAnHttpError) {
  std::shared_ptr<HttpClient> client = HttpClient::Create();
  for (const char* url : {"ftp://127.0.0.1:1/", "not a url", ""}) {
    EXPECT_THROW(finishes([&] { client->send(post(url, "{}", 5s)); }).get(), HttpError) << url;
  }
}

TEST(HttpClient, SilentServerFailsByTheLimit) {
  HttpServer server;
  server.set_silent(true);
  std::shared_ptr<HttpClient> client = HttpClient::Create();
  auto f = finishes([&] { client->send(post(server.url("/slow"), "{}", 2s)); });
  EXPECT_THROW(f.get(), HttpError);
  EXPECT_TRUE(server.wait_for_requests(1)) << "the request should have reached the server";
}

TEST(HttpClient, ConcurrentRequestsEachGetTheirOwnReply) {
  HttpServer server([](const RecordedRequest& r) { return Reply{200, "echo:" + r.body}; });
  std::shared_ptr<HttpClient> client = HttpClient::Create();
  constexpr int kThreads = 8, kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        try {
          if (client->send(post(server.url("/"), body)).body == "echo:" + body) ++right;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(right, kThreads * kEach);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
