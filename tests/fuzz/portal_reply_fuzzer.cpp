// The portal's replies as the client reads them: validate_pin, poll_status and the two
// notices against an HttpClient that answers with an arbitrary status and body (or fails).
// Input: byte 0 picks the outcome (status from a table, or a transport failure), the rest
// is the body.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "adhoc/portal/portal_api.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using quorvel::fuzz::check;
using json = nlohmann::ordered_json;

class ScriptedHttp : public quorvel::net::HttpClient {
 public:
  int status = 200;
  bool fail = false;
  std::string body;
  quorvel::net::HttpResponse send(const quorvel::net::HttpRequest& request) override {
    // Whatever the reply, what the client sends must stay a JSON object.
    const json sent = json::parse(request.body, nullptr, false);
    check(sent.is_object(), "request body is not a JSON object: " + request.body);
    if (fail) throw quorvel::net::HttpError("connection refused");
    return {status, body};
  }
};

constexpr int kStatuses[] = {200, 201, 204, 299, 300, 301, 400, 404, 500, 503, 199, 0, -1, 99999};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel::fuzz::quiet_log();
  if (size == 0) return 0;
  auto http = std::make_shared<ScriptedHttp>();
  const std::uint8_t pick = data[0];
  http->fail = pick == 0xff;
  http->status = kStatuses[pick % (sizeof kStatuses / sizeof kStatuses[0])];
  http->body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool ok_status = !http->fail && http->status >= 200 && http->status <= 299;

  quorvel::adhoc::Portal portal(http, "https://portal.test/api/quorvel/adhoc.php");

  // validate_pin never throws and always answers with an object.
  const json r = portal.validate_pin("123456");
  check(r.is_object(), "validate_pin returned a non-object");
  if (!ok_status) {
    check(r.value("success", true) == false && r.contains("error") && r["error"].is_string(),
          "a failed request did not give a refusal record");
  }
  // The reply is handed on as it stands: it must survive being written out again.
  (void)r.dump(-1, ' ', false, json::error_handler_t::replace);

  // The poll either reads a status text or throws an ordinary exception, never anything else.
  try {
    const std::string status = portal.poll_status("tok");
    check(ok_status, "poll_status read a status from a failed request");
  } catch (const std::exception&) {
  }

  // Notices swallow everything.
  portal.notify_connected("tok", "relay-1");
  portal.notify_disconnected("tok");
  return 0;
}
