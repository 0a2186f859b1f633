// The support portal's ad-hoc endpoint: HTTPS POST of JSON to API_URL?endpoint=<operation>.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/net/http_client.hpp"
#include "quorvel/settings.hpp"

namespace quorvel::adhoc {

struct PortalTimeouts {
  std::chrono::milliseconds connect{15000};      // adhoc_connect
  std::chrono::milliseconds ready{10000};        // adhoc_ready
  std::chrono::milliseconds end{10000};          // adhoc_end
  std::chrono::milliseconds poll{5000};          // adhoc_poll
  std::chrono::milliseconds diagnostics{30000};  // adhoc_diagnostics
};

class Portal {
 public:
  explicit Portal(std::shared_ptr<net::HttpClient> http, std::string api_url = settings::API_URL,
                  PortalTimeouts timeouts = {});

  // adhoc_connect. The parsed 2xx reply as it stands, or a refusal record
  // {"success": false, "error": "..."}. Never throws.
  nlohmann::ordered_json validate_pin(const std::string& ticket_pin) const;
  // adhoc_ready / adhoc_end. Reply ignored; failures logged as warnings. Never throw.
  void notify_connected(const std::string& session_token,
                        const std::string& relay_session_id) const;
  void notify_disconnected(const std::string& session_token) const;
  // adhoc_poll: the reply's "status" text ("" when missing or not text). Throws on failure.
  std::string poll_status(const std::string& session_token) const;
  // adhoc_diagnostics: returns the HTTP status. Throws on transport failure.
  int send_diagnostics(const std::string& session_token,
                       const nlohmann::ordered_json& health) const;

  const std::string& api_url() const { return api_url_; }

 private:
  std::shared_ptr<net::HttpClient> http_;
  std::string api_url_;
  PortalTimeouts timeouts_;
};

// adhoc_poll and adhoc_diagnostics in the form the session takes them (its poll_status and
// post_diagnostics), each call going to the api_url it is given through http.
std::function<std::string(const std::string& api_url, const std::string& session_token)>
session_poll(std::shared_ptr<net::HttpClient> http);
std::function<void(const std::string& api_url, const std::string& session_token,
                   const nlohmann::ordered_json& health)>
session_diagnostics(std::shared_ptr<net::HttpClient> http);

struct OsInfo {
  std::string type;     // "windows", "linux"
  std::string release;  // "10"
  std::string version;  // "10.0.19045"
};

std::string get_hostname();
OsInfo get_os_info();

}  // namespace quorvel::adhoc
