// Blocking HTTPS client port: one new connection per request, the server certificate
// verified, a time limit per request. Adapters: libcurl (Linux), WinHTTP (Windows).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::net {

struct HttpRequest {
  std::string method = "POST";  // "POST" or "GET"
  std::string url;              // https:// (or http:// for local development)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{15000};  // whole request, connect included
  // Longest reply body accepted; a longer one is an HttpError, found out as soon as the
  // body passes the limit (or its declared length does), so memory stays bounded whatever
  // the server sends. Callers set what their reply can sensibly reach.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  static constexpr std::size_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Any transport failure (name lookup, connect, TLS, time-out, proxy refusal, a reply body
// over max_body_bytes); what() is the platform's text.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The adapters' text for a reply body over the request's limit.
inline std::string body_over_limit_text(std::size_t max_body_bytes) {
  return "reply body over the limit of " + std::to_string(max_body_bytes) + " bytes";
}

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Thread-safe. Returns any HTTP status; throws HttpError only when no reply arrived.
  virtual HttpResponse send(const HttpRequest& request) = 0;

  // The platform's adapter. extra_ca_file: PEM of CAs trusted besides the system store ("" = none).
  // The client is shared by the window, the session and the collector: hand it to a
  // std::shared_ptr.
  static std::unique_ptr<HttpClient> Create(const std::string& extra_ca_file = "");
};

}  // namespace quorvel::net
