// The portal's answer to a PIN as the window reads it. The input is the body of a 200
// reply to adhoc_connect; the real Portal parses it, the real AdhocApp (on the recording
// fake toolkit) decides between the error screen and the code screen, and when it starts
// a session, the session's relay URL is built from what the reply said.
//
// Checked for every input: the window reaches one of the two screens (never stays on the
// connecting screen), a started session has the members it needs, and the session id
// cannot change what the relay URL asks for: the relay reads back exactly the id given.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_app.hpp"
#include "adhoc/portal/portal_api.hpp"
#include "adhoc_session/session/adhoc_session.hpp"
#include "core/net/relay_url.hpp"
#include "fuzz/fuzz_support.hpp"
#include "support/fake_toolkit.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel::fuzz::check;
namespace adhoc = quorvel::adhoc;

class ReplyHttp : public quorvel::net::HttpClient {
 public:
  explicit ReplyHttp(std::string body) : body_(std::move(body)) {}
  quorvel::net::HttpResponse send(const quorvel::net::HttpRequest& request) override {
    if (request.url.find("?endpoint=adhoc_connect") == std::string::npos) {
      throw quorvel::net::HttpError("not served here");  // the logo
    }
    return {200, body_};
  }

 private:
  std::string body_;
};

struct Started {
  std::mutex mu;
  std::vector<quorvel::session::SessionParams> params;
};

class NoSession : public adhoc::SessionControl {
 public:
  void start() override {}
  void stop() override {}
};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The query of a URL target as a relay reads it: name -> every value, %XX decoded.
std::multimap<std::string, std::string> query_of(const std::string& target) {
  std::multimap<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    auto amp = rest.find('&', pos);
    if (amp == std::string::npos) amp = rest.size();
    const std::string pair = rest.substr(pos, amp - pos);
    const auto eq = pair.find('=');
    const std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
        value.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
        i += 2;
      } else {
        value.push_back(raw[i] == '+' ? ' ' : raw[i]);  // as URLSearchParams reads it
      }
    }
    out.emplace(pair.substr(0, eq), value);
    pos = amp + 1;
  }
  return out;
}

void check_relay_url(const quorvel::session::SessionParams& p) {
  const std::string token = quorvel::session::_make_token(p.session_id, "agent", p.relay_secret);
  check(token.size() == 64, "token is not 64 hex digits");
  const std::string url = quorvel::session::_connection_url(p.relay_url, p.session_id, token);
  quorvel::net::RelayUrl u;
  try {
    u = quorvel::net::parse_relay_url(url);
  } catch (const std::invalid_argument&) {
    return;  // a relay URL the connection refuses before connecting: the session ends
  }
  // A relay URL that brings its own query or fragment is the portal's mistake: the relay
  // refuses the connection and the session ends. The session id must never be one.
  if (p.relay_url.find_first_of("?#") != std::string::npos) return;
  const auto query = query_of(u.target);
  auto role = query.equal_range("role");
  auto session = query.equal_range("session");
  auto tok = query.equal_range("token");
  const auto one = [](auto range) { return std::distance(range.first, range.second) == 1; };
  check(query.size() == 3, "the relay URL asks for more than role, session and token: " + url);
  check(one(role) && role.first->second == "agent", "role lost in " + url);
  check(one(session) && session.first->second == p.session_id,
        "session id not read back intact from " + url);
  check(one(tok) && tok.first->second == token, "token lost in " + url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel::fuzz::quiet_log();
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto http = std::make_shared<ReplyHttp>(body);
  auto portal = std::make_shared<adhoc::Portal>(http, "https://portal.test/api/quorvel/adhoc.php");
  auto started = std::make_shared<Started>();

  auto toolkit = std::make_unique<quorvel::testing::FakeToolkit>();
  auto* tk = toolkit.get();
  adhoc::AppDeps deps;
  deps.toolkit = std::move(toolkit);
  deps.http = http;
  // The PIN check runs on a detached thread; `alive` is shared with the copy of this call it
  // holds, so its count shows when that thread has let go of everything.
  auto alive = std::make_shared<int>(0);
  deps.portal.validate_pin = [portal, alive](const std::string& pin) {
    return portal->validate_pin(pin);
  };
  deps.portal.notify_connected = [](const std::string&, const std::string&) {};
  deps.portal.notify_disconnected = [](const std::string&) {};
  deps.make_session =
      [started](quorvel::session::SessionParams p) -> std::unique_ptr<adhoc::SessionControl> {
    std::lock_guard lock(started->mu);
    started->params.push_back(std::move(p));
    return std::make_unique<NoSession>();
  };
  deps.hostname = "fuzzhost";
  deps.decode_logo = [](const std::string&, int, int) -> adhoc::RgbaImage {
    throw std::runtime_error("no logo");
  };

  auto app = std::make_unique<adhoc::AdhocApp>(std::move(deps));
  tk->type(adhoc::ID_PIN_ENTRY, "123456");
  check(tk->click("Connect  →"), "no Connect button");
  const bool answered = tk->wait_for(
      [&] {
        return tk->find_text("❌  Connection Failed") != nullptr ||
               tk->find_text("Give this code to your technician:") != nullptr;
      },
      60s);
  check(answered, "the PIN check never reached a screen");

  std::vector<quorvel::session::SessionParams> params;
  {
    std::lock_guard lock(started->mu);
    params = started->params;
  }
  const bool code_screen = tk->find_text("Give this code to your technician:") != nullptr;
  check(code_screen == (params.size() == 1),
        "a session started without the code screen, or none with it");
  if (code_screen) {
    const auto& stored = app->session_data();
    check(stored.has_value() && stored->is_object(), "code screen without the portal's reply");
    const auto& p = params[0];
    check(p.session_token.has_value() && !p.session_token->empty(),
          "session started without a token");
    // An empty relay_url is passed on as the portal said it; the session then fails to
    // connect and ends, which check_relay_url allows for.
    check_relay_url(p);
  }
  app.reset();
  // The next input starts clean: no thread of this one still holds its reply.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (alive.use_count() > 1) {
    check(std::chrono::steady_clock::now() < until, "the PIN-check thread never finished");
    std::this_thread::sleep_for(100us);
  }
  return 0;
}
