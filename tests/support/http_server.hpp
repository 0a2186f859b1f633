// A small HTTP/1.1 server for tests, on 127.0.0.1 with an ephemeral port, running on its
// own thread. It answers each request through a handler (or stays silent, to test time
// limits) and records what it received. Works in both builds (under Wine too).
//
//   quorvel::testing::HttpServer server([](const auto& req) { return Reply{200, "{}"}; });
//   client.send({.url = server.url("/api?endpoint=x"), ...});
//   ASSERT_TRUE(server.wait_for_requests(1));
//   server.requests()[0].body ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent: "/api?endpoint=adhoc_connect"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // The first header of that name (case-insensitive), if present.
  std::optional<std::string> header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Streamed mode (stream_bytes > 0): instead of body, that many filler bytes are written
  // piece by piece, never held whole, until done or the client goes away.
  std::uint64_t stream_bytes = 0;
  enum class Framing { length, chunked, until_close } framing = Framing::length;
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Replies 200 "{}" when no handler is given.
  explicit HttpServer(Handler handler = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" + path_and_query
  std::string url(const std::string& path_and_query = "/") const;

  void set_handler(Handler handler);
  // Silent: read each request, record it, never answer; the connection stays open until
  // the server is destroyed.
  void set_silent(bool silent);

  std::vector<RecordedRequest> requests() const;
  // Body bytes written so far by streamed replies (all connections).
  std::uint64_t streamed_bytes() const;
  // Waits until at least n requests have been recorded.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that is bound but not listening for as long as this object lives,
// so connecting to it is refused at once and no other test can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path_and_query = "/") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvel::testing
