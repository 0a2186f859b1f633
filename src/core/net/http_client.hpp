// Blocking HTTPS client port: one new connection per request, the server certificate
// verified, a time limit per request. Adapters: libcurl (Linux), WinHTTP (Windows).
#pragma once

#include <chrono>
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
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Any transport failure (name lookup, connect, TLS, time-out); what() is the platform's text.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Thread-safe. Returns any HTTP status; throws HttpError only when no reply arrived.
  virtual HttpResponse send(const HttpRequest& request) = 0;

  // The platform's adapter. extra_ca_file: PEM of CAs trusted besides the system store ("" = none).
  static std::shared_ptr<HttpClient> Create(const std::string& extra_ca_file = "");
};

}  // namespace quorvel::net
