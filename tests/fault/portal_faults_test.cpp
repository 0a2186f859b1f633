// The portal misbehaving, seen through the real libcurl client: silence, bodies that are
// not JSON, members of the wrong type, certificates that must not be trusted. Each test
// checks what the customer is shown (or what the session did), the log line, and that
// every request ended within its own limit.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "adhoc/adhoc_app.hpp"
#include "adhoc/portal/portal_api.hpp"
#include "adhoc_session/session/adhoc_session.hpp"
#include "core/net/http_client.hpp"
#include "fault/fault_support.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_toolkit.hpp"
#include "support/http_server.hpp"
#include "support/test_files.hpp"

#include <unistd.h>

namespace {

using namespace quorvel;
using namespace quorvel::fault;
using json = nlohmann::ordered_json;

const std::string PHONE = settings::SUPPORT_PHONE;
// Compared as a whole with the reply and the screen text, so a change of the wording in the
// application must be made here too.
const std::string COULD_NOT_CONNECT = "Could not connect. Please check your internet connection.";

// Installs the log capture once, ahead of the first test. The tests below share that one log, so
// they either wait for a line or compare counts from before and after.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char scratch[] = "/tmp/quorvel-fault-portal-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    ConsoleLog::instance().install(std::string(scratch) + "/not-a-folder");
  }
};
// Adding it from a global's initializer needs no main of its own. GoogleTest owns and deletes the
// object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// The one address for all portal calls; the operation is chosen by the endpoint query parameter,
// such as endpoint=adhoc_poll.
std::string api(const quorvel::testing::HttpServer& s) { return s.url("/api/quorvel/adhoc.php"); }

// Runs fn on a thread of its own; false when it is still running after limit.
template <class F>
bool returns_within(F fn, std::chrono::seconds limit) {
  // std::launch::async forces a new thread. A deferred call would not start by itself, and
  // wait_for would then report deferred, never ready.
  auto done = std::async(std::launch::async, std::move(fn));
  return done.wait_for(limit) == std::future_status::ready;
}

TEST(PortalFaults, SilentPortalEveryWindowRequestEndsAtItsOwnLimit) {
  quorvel::testing::HttpServer server;
  // The server takes in and records requests but leaves them unanswered, so each call can end only
  // through its own time limit.
  server.set_silent(true);
  // Limits of 1 to 1.5 s keep the test short. The 60 s allowed around each call is far above them
  // and serves only to tell a hang from a slow machine.
  adhoc::PortalTimeouts limits;
  limits.connect = 1500ms;
  limits.ready = 1000ms;
  limits.end = 1000ms;
  adhoc::Portal portal(net::HttpClient::Create(), api(server), limits);
  auto& log = ConsoleLog::instance();

  json refusal;
  // The lambda fills refusal from another thread. It is read only after the future is ready, which
  // orders the write before the read.
  ASSERT_TRUE(returns_within([&] { refusal = portal.validate_pin("123456"); }, 60s))
      << "validate_pin hung";
  // A timeout comes back as an ordinary refusal in JSON, the same shape as a rejected PIN, so the
  // window needs no separate path for it.
  EXPECT_EQ(refusal, (json{{"success", false}, {"error", COULD_NOT_CONNECT}}));
  EXPECT_TRUE(log.wait("[ERROR] adhoc: Connection error: ")) << log.dump();

  // The notifications have no result to show the customer, so a failure is logged as a warning
  // where the PIN check logs an error.
  ASSERT_TRUE(returns_within([&] { portal.notify_connected("tok", "relay-1"); }, 60s))
      << "notify_connected hung";
  EXPECT_TRUE(log.wait("[WARNING] adhoc: notify_connected failed: ")) << log.dump();
  ASSERT_TRUE(returns_within([&] { portal.notify_disconnected("tok"); }, 60s))
      << "notify_disconnected hung";
  EXPECT_TRUE(log.wait("[WARNING] adhoc: notify_disconnected failed: ")) << log.dump();
  // Three calls, three requests: none of them was retried.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(PortalFaults, SilentPortalPollIsGivenUpAtItsLimitAndTriedAgainQuietly) {
  quorvel::testing::HttpServer server;
  server.set_silent(true);
  auto relay = quorvel::testing::FakeRelay::create();
  session::SessionParams params;
  params.relay_url = "wss://relay.test/quorvel-relay";
  params.session_id = "poll-silent";
  params.relay_secret = "s";
  params.session_token = "tok-poll";
  params.api_url = api(server);
  params.send_diagnostics = false;
  // Atomic because on_end may run on a different thread from the test.
  std::atomic<int> ends{0};
  params.on_end = [&] { ++ends; };
  session::SessionDeps deps;
  deps.capturer = std::make_shared<quorvel::testing::FakeScreenCapturer>();
  deps.capture_frame = quorvel::testing::FakeFrameSource::create()->fn();
  deps.connect = relay->connector();
  deps.poll_status = adhoc::session_poll(net::HttpClient::Create());
  // The pause between polls is tiny next to the poll's own limit, so the arrival of the second
  // request is governed by that limit.
  deps.poll_interval = 100ms;
  deps.stop_wait = 20s;
  auto& log = ConsoleLog::instance();
  // Earlier tests leave errors and warnings in the shared log, so only growth from this point
  // counts.
  const int errors_before = log.count("[ERROR]") + log.count("[WARNING]");
  session::AdhocSession s(params, deps);
  s.start();
  // A second poll only goes out once the first one's 5-second limit has passed.
  ASSERT_TRUE(server.wait_for_requests(2, 60s)) << "the first poll never gave up";
  EXPECT_TRUE(s.running());
  // An unanswered poll says nothing about the session's state, so it must neither end the session
  // nor log a problem.
  EXPECT_EQ(ends.load(), 0);
  EXPECT_EQ(log.count("[ERROR]") + log.count("[WARNING]"), errors_before) << log.dump();
  for (const auto& r : server.requests())
    EXPECT_EQ(r.target, "/api/quorvel/adhoc.php?endpoint=adhoc_poll");
  s.stop();
  // Stopping reports the end exactly once.
  EXPECT_EQ(ends.load(), 1);
}

// The window on the recording toolkit, its portal calls going through libcurl to a local
// server that answers adhoc_connect with the case's body.
struct Window {
  explicit Window(quorvel::testing::HttpServer& server,
                  std::shared_ptr<net::HttpClient> http = net::HttpClient::Create(),
                  std::string api_url = "") {
    // A default argument cannot refer to another parameter, so an empty api_url stands for the
    // given server's address.
    if (api_url.empty()) api_url = api(server);
    auto portal = std::make_shared<adhoc::Portal>(http, api_url);
    auto toolkit = std::make_unique<quorvel::testing::FakeToolkit>();
    // Taken before ownership moves into deps. The pointer is good only while the toolkit lives.
    tk = toolkit.get();
    adhoc::AppDeps deps;
    deps.toolkit = std::move(toolkit);
    deps.http = http;
    deps.logo_url = server.url("/logo.png");
    // The lambda holds the shared pointer, so the portal lives as long as the callback does.
    deps.portal.validate_pin = [portal](const std::string& pin) {
      return portal->validate_pin(pin);
    };
    // The notifications do nothing here, so they add no requests or log lines to a case about the
    // PIN reply.
    deps.portal.notify_connected = [](const std::string&, const std::string&) {};
    deps.portal.notify_disconnected = [](const std::string&) {};
    // Records the parameters instead of opening a relay connection. An empty started therefore
    // proves that no session was made. The lambda captures this, so a Window must stay where it
    // was built.
    deps.make_session = [this](session::SessionParams p) -> std::unique_ptr<adhoc::SessionControl> {
      started.push_back(std::move(p));
      return std::make_unique<NoSession>();
    };
    deps.hostname = "faulthost";
    app = std::make_unique<adhoc::AdhocApp>(std::move(deps));
  }
  struct NoSession : adhoc::SessionControl {
    void start() override {}
    void stop() override {}
  };
  bool shows(const std::string& text) { return tk->find_text(text) != nullptr; }
  // Types the PIN, presses Connect and plays the window thread until a screen answers.
  bool connect() {
    tk->type(adhoc::ID_PIN_ENTRY, "123456");
    // False when there is no such button; otherwise the result tells whether one of the two
    // screens appeared within 60 s. The caller still has to check which one.
    if (!tk->click("Connect  →")) return false;
    return tk->wait_for(
        [&] {
          return shows("❌  Connection Failed") || shows("Give this code to your technician:");
        },
        60s);
  }
  quorvel::testing::FakeToolkit* tk = nullptr;
  std::vector<session::SessionParams> started;
  // Declared last, so the app is destroyed before the list its make_session callback writes to.
  std::unique_ptr<adhoc::AdhocApp> app;
};

TEST(PortalFaults, RepliesThatAreNotJsonOrHaveWrongTypesReachAScreenNeverACrash) {
  // Three levels of failure: the body is not a JSON object, the PIN was accepted but a needed
  // member is unusable, or the PIN was refused without a reason.
  const std::string unreadable =
      "The support portal sent an unreadable reply. Please try again or call " + PHONE + ".";
  const std::string incomplete =
      "The support portal sent an incomplete reply. Please call " + PHONE + ".";
  const std::string unknown = "Unknown error. Please call " + PHONE + ".";
  struct Case {
    const char* name;
    std::string content_type, body;
    std::string shown;   // error text, or "" for the code screen
    std::string logged;  // a piece of the log line
  };
  // Types are taken strictly where they decide something: success as the string "true" is no
  // acceptance, and as no error member explains it, the unknown text appears. A numeric
  // remote_code counts as missing. An error object is not dropped but shown as its JSON text. In
  // the last row only members the code screen can do without are wrong, so the connection goes
  // ahead.
  const Case cases[] = {
      {"HTML page", "text/html", "<html>maintenance</html>", unreadable,
       "[ERROR] adhoc: Unreadable reply: "},
      {"empty body", "application/json", "", unreadable, "[ERROR] adhoc: Unreadable reply: "},
      {"JSON but an array", "application/json", R"([{"success":true}])", unreadable,
       "[ERROR] adhoc: Unreadable reply: expected a JSON object, got array"},
      {"success as a string", "application/json",
       R"({"success":"true","remote_code":"1","session_token":"t"})", unknown,
       "[ERROR] adhoc: PIN failed: " + unknown},
      {"remote_code as a number", "application/json",
       R"({"success":true,"remote_code":5,"session_token":"t"})", incomplete,
       "[ERROR] adhoc: PIN accepted but the reply lacks remote_code"},
      {"error as an object", "application/json", R"({"success":false,"error":{"text":"x"}})",
       R"({"text":"x"})", R"([ERROR] adhoc: PIN failed: {"text":"x"})"},
      {"session_id as an object, relay_url as a number", "application/json",
       R"({"success":true,"remote_code":"1","session_token":"t","session_id":{"a":1},"relay_url":42,"relay_secret":[]})",
       "", "[INFO] adhoc: PIN accepted; showing the remote code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvel::testing::HttpServer server([&](const quorvel::testing::RecordedRequest& r) {
      // Other requests, such as the one for the logo, get a 404, so the case's body reaches only
      // the PIN check.
      if (r.target.find("endpoint=adhoc_connect") == std::string::npos)
        return quorvel::testing::Reply{404, "", "text/plain"};
      // Even the broken bodies come with status 200, so it is the body alone that is judged.
      return quorvel::testing::Reply{200, c.body, c.content_type};
    });
    Window w(server);
    ASSERT_TRUE(w.connect()) << "the PIN check never reached a screen";
    // Waits instead of checking once, as the line may be written after the screen has changed.
    EXPECT_TRUE(ConsoleLog::instance().wait(c.logged)) << ConsoleLog::instance().dump();
    if (c.shown.empty()) {
      EXPECT_TRUE(w.shows("Give this code to your technician:"));
      ASSERT_EQ(w.started.size(), 1u);
      const auto& p = w.started[0];
      // Each wrong type ends differently: the session_id object becomes its JSON text, the numeric
      // relay_url gives way to the default, and the relay_secret array becomes an empty string.
      EXPECT_EQ(p.session_id, R"({"a":1})");
      EXPECT_EQ(p.relay_url, settings::RELAY_URL_DEFAULT);
      EXPECT_EQ(p.relay_secret, "");
      // Escaped on the way to the relay: the braces and quotes cannot bend the URL.
      EXPECT_EQ(session::_connection_url(p.relay_url, p.session_id, "T"),
                std::string(settings::RELAY_URL_DEFAULT) +
                    "/?role=agent&session=%7B%22a%22%3A1%7D&token=T");
    } else {
      EXPECT_TRUE(w.shows(c.shown)) << "error screen without " << c.shown;
      // A refused or unusable reply must not start a session.
      EXPECT_TRUE(w.started.empty());
    }
  }
}

using quorvel::testing::read_file;

TEST(PortalFaults, UntrustedOrMisnamedCertificateGivesCouldNotConnect) {
  const char* dir = std::getenv("QUORVEL_TLS_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "QUORVEL_TLS_DIR not set (run through ctest)";
  // The file maps each server's name to the port it listens on, so the ports need not be fixed in
  // the test.
  const auto ports = nlohmann::json::parse(read_file(std::string(dir) + "/ports.json"));
  const std::string ca = std::string(dir) + "/ca.crt";
  struct Case {
    const char* name;
    std::string url;
    std::string extra_ca;
  };
  // Each row breaks one condition only. The first has the right host name but no trust in the CA;
  // the second trusts the CA, but that server's certificate names another host.
  const Case cases[] = {
      {"certificate from an untrusted CA",
       "https://localhost:" + std::to_string(ports["localhost"].get<int>()) +
           "/api/quorvel/adhoc.php",
       ""},
      {"trusted CA, certificate for another host name",
       "https://localhost:" + std::to_string(ports["otherhost"].get<int>()) +
           "/api/quorvel/adhoc.php",
       ca},
  };
  // Serves only as the logo's address. The PIN check goes to the row's own HTTPS address, because
  // api_url is not empty.
  quorvel::testing::HttpServer logo_server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows log the same text, so a plain wait would be satisfied in the second by the line
    // from the first. Only a higher count proves that this row logged its own.
    const int before = ConsoleLog::instance().count("[ERROR] adhoc: Connection error: ");
    Window w(logo_server, net::HttpClient::Create(c.extra_ca), c.url);
    ASSERT_TRUE(w.connect());
    EXPECT_TRUE(w.shows(COULD_NOT_CONNECT));
    EXPECT_TRUE(w.started.empty());
    EXPECT_TRUE(eventually([&] {
      return ConsoleLog::instance().count("[ERROR] adhoc: Connection error: ") > before;
    })) << ConsoleLog::instance().dump();
  }
  // The same server is fine once its CA is trusted and the name matches.
  adhoc::Portal ok(net::HttpClient::Create(ca),
                   "https://localhost:" + std::to_string(ports["localhost"].get<int>()) +
                       "/api/quorvel/adhoc.php");
  // The control for the rows above: it shows that the server is up and answering, so the failures
  // come from the certificate checks and not from a dead port.
  const json reply = ok.validate_pin("123456");
  // The reply names the server that sent it, which confirms that the intended one was reached.
  EXPECT_EQ(reply.value("server", ""), "localhost") << reply.dump();
}

}  // namespace
