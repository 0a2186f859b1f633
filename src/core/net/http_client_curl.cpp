// HttpClient on libcurl: one easy handle, hence one connection, per request.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/logger/logger.hpp"
#include "core/net/http_client.hpp"

namespace quorvel::net {

namespace {

struct Sink {
  std::string body;
  std::size_t max = 0;
  bool over = false;
};

// Returning less than given makes libcurl abort the transfer (CURLE_WRITE_ERROR).
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (n > sink->max - sink->body.size()) {
    sink->over = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(const std::string& extra_ca_file) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!extra_ca_file.empty()) load_ca_bundle(extra_ca_file);
  }

  HttpResponse send(const HttpRequest& request) override {
    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) throw HttpError("curl_easy_init failed");
    CURL* c = h.get();
    char error[CURL_ERROR_SIZE] = {};
    Sink sink;
    sink.max = request.max_body_bytes;

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM: several threads send at once
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    // The proxy comes from the environment (https_proxy, no_proxy, ...), libcurl's default;
    // credentials in its URL are offered with whatever scheme the proxy asks for.
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, request.timeout.count())));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // A declared length over the limit fails before any of the body is read.
    // (0 would mean "no limit" to libcurl; the write callback holds that case.)
    if (request.max_body_bytes > 0)
      curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.max_body_bytes));
    if (!ca_bundle_.empty()) {
      curl_blob blob{ca_bundle_.data(), ca_bundle_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }

    if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else if (request.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_slist* raw = nullptr;
    // No "Expect: 100-continue" round trip for larger bodies.
    raw = curl_slist_append(raw, "Expect:");
    for (const auto& [name, value] : request.headers) {
      std::string line = name;
      line.append(": ").append(value);
      raw = curl_slist_append(raw, line.c_str());
    }
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = curl_easy_perform(c);
    if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
      throw HttpError(body_over_limit_text(request.max_body_bytes));
    if (rc != CURLE_OK) throw HttpError(error[0] ? error : curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Only a proxy answers 407 (a refused plain-HTTP forward): the server never replied.
    if (status == 407)
      throw HttpError("proxy refused the request: HTTP 407 Proxy Authentication Required");
    return HttpResponse{static_cast<int>(status), std::move(sink.body)};
  }

 private:
  // CURLOPT_CAINFO would replace the system bundle, so the extra CAs are appended to a
  // copy of it and handed over in memory.
  void load_ca_bundle(const std::string& extra_ca_file) {
    const std::string extra = read_file(extra_ca_file);
    if (extra.empty()) {
      logger::get_logger("QUORVEL")->warn(
          "Could not read extra CA file {}: trusting the system store only", extra_ca_file);
      return;
    }
    std::string system;
    if (CURL* probe = curl_easy_init()) {
      char* default_path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &default_path) == CURLE_OK && default_path)
        system = read_file(default_path);
      curl_easy_cleanup(probe);
    }
    if (system.empty()) system = read_file("/etc/ssl/certs/ca-certificates.crt");
    ca_bundle_ = system + "\n" + extra + "\n";
  }

  std::string ca_bundle_;
};

}  // namespace

std::unique_ptr<HttpClient> HttpClient::Create(const std::string& extra_ca_file) {
  return std::make_unique<CurlHttpClient>(extra_ca_file);
}

}  // namespace quorvel::net
