#include "adhoc/portal/portal_api.hpp"

#include <fmt/format.h>

#include "core/logger/logger.hpp"
#include "core/text/json_depth.hpp"

namespace quorvel::adhoc {

namespace {

using nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> portal_log() {
  static const auto logger = logger::get_logger("adhoc");
  return logger;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

ordered_json refusal(const std::string& error) {
  ordered_json r;
  r["success"] = false;
  r["error"] = error;
  return r;
}

// Invalid UTF-8 (a host name in a legacy code page, say) is replaced, never thrown on.
std::string dump(const ordered_json& body) {
  return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

Portal::Portal(std::shared_ptr<net::HttpClient> http, std::string api_url, PortalTimeouts timeouts)
    : http_(std::move(http)), api_url_(std::move(api_url)), timeouts_(timeouts) {}

namespace {

net::HttpRequest make_request(const std::string& api_url, const char* operation,
                              const ordered_json& body, std::chrono::milliseconds timeout,
                              bool identify) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = api_url + "?endpoint=" + operation;
  req.headers.emplace_back("Content-Type", "application/json");
  if (identify) req.headers.emplace_back("User-Agent", settings::CLIENT_ID);
  req.body = dump(body);
  req.timeout = timeout;
  req.max_body_bytes = 1024 * 1024;  // the portal's replies are small JSON records
  return req;
}

}  // namespace

ordered_json Portal::validate_pin(const std::string& ticket_pin) const {
  net::HttpResponse resp;
  try {
    const OsInfo os = get_os_info();
    ordered_json body;
    body["ticket_pin"] = ticket_pin;
    body["hostname"] = get_hostname();
    body["os_type"] = os.type;
    body["os_version"] = os.release + " " + os.version;
    body["agent_version"] = settings::AGENT_VERSION;
    resp = http_->send(make_request(api_url_, "adhoc_connect", body, timeouts_.connect, true));
  } catch (const std::exception& e) {
    portal_log()->error("Connection error: {}", e.what());
    return refusal("Could not connect. Please check your internet connection.");
  }
  if (!is_success(resp.status)) {
    portal_log()->error("HTTP error: {}", resp.status);
    return refusal(fmt::format("Server error ({}). Please try again or call {}.", resp.status,
                               settings::SUPPORT_PHONE));
  }
  // A 2xx reply that is not a JSON object cannot be a session record; refuse it rather
  // than leave the PIN check without an answer.
  std::string problem;
  try {
    // The reply is copied and written out again by the window: a tree nested deeper than
    // any real record would overflow the stack there.
    if (!text::json_depth_within(resp.body))
      throw std::runtime_error("the reply is nested too deeply");
    ordered_json reply = ordered_json::parse(resp.body);
    if (reply.is_object()) return reply;
    problem = fmt::format("expected a JSON object, got {}", reply.type_name());
  } catch (const std::exception& e) {
    problem = e.what();
  }
  portal_log()->error("Unreadable reply: {}", problem);
  return refusal(
      fmt::format("The support portal sent an unreadable reply. Please try again or call {}.",
                  settings::SUPPORT_PHONE));
}

void Portal::notify_connected(const std::string& session_token,
                              const std::string& relay_session_id) const {
  try {
    ordered_json body;
    body["session_token"] = session_token;
    body["relay_session_id"] = relay_session_id;
    http_->send(make_request(api_url_, "adhoc_ready", body, timeouts_.ready, true));
  } catch (const std::exception& e) {
    portal_log()->warn("notify_connected failed: {}", e.what());
  }
}

void Portal::notify_disconnected(const std::string& session_token) const {
  try {
    ordered_json body;
    body["session_token"] = session_token;
    http_->send(make_request(api_url_, "adhoc_end", body, timeouts_.end, true));
  } catch (const std::exception& e) {
    portal_log()->warn("notify_disconnected failed: {}", e.what());
  }
}

std::string Portal::poll_status(const std::string& session_token) const {
  ordered_json body;
  body["session_token"] = session_token;
  const net::HttpResponse resp =
      http_->send(make_request(api_url_, "adhoc_poll", body, timeouts_.poll, false));
  if (!is_success(resp.status))
    throw std::runtime_error(fmt::format("HTTP error: {}", resp.status));
  if (!text::json_depth_within(resp.body))
    throw std::runtime_error("poll reply is nested too deeply");
  const ordered_json reply = ordered_json::parse(resp.body);  // throws on an unreadable reply
  if (!reply.is_object()) throw std::runtime_error("poll reply is not a JSON object");
  const auto it = reply.find("status");
  return (it != reply.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

int Portal::send_diagnostics(const std::string& session_token, const ordered_json& health) const {
  ordered_json body;
  body["session_token"] = session_token;
  body["health"] = health;
  return http_
      ->send(make_request(api_url_, "adhoc_diagnostics", body, timeouts_.diagnostics, false))
      .status;
}

std::function<std::string(const std::string&, const std::string&)> session_poll(
    std::shared_ptr<net::HttpClient> http) {
  return [http = std::move(http)](const std::string& api_url, const std::string& session_token) {
    return Portal(http, api_url).poll_status(session_token);
  };
}

std::function<void(const std::string&, const std::string&, const ordered_json&)>
session_diagnostics(std::shared_ptr<net::HttpClient> http) {
  return [http = std::move(http)](const std::string& api_url, const std::string& session_token,
                                  const ordered_json& health) {
    Portal(http, api_url).send_diagnostics(session_token, health);
  };
}

}  // namespace quorvel::adhoc
