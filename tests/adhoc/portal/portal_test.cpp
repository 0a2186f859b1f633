// Portal requests against a real local HTTP server through the platform's HttpClient.
#include "adhoc/portal/portal_api.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "core/logger/logger_testing.hpp"
#ifdef _WIN32
#include "core/health_collector/sources_win32.hpp"
#else
#include "core/health_collector/platform_posix.hpp"
#endif
#include "support/http_server.hpp"

namespace {

using nlohmann::ordered_json;
using quorvel::adhoc::Portal;
using quorvel::adhoc::PortalTimeouts;
using quorvel::testing::ClosedPort;
using quorvel::testing::HttpServer;
using quorvel::testing::RecordedRequest;
using quorvel::testing::Reply;
using namespace std::chrono_literals;
namespace settings = quorvel::settings;

constexpr const char* kPath = "/api/quorvel/adhoc.php";

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// Log lines are captured from the console output (INFO and above).
class PortalTest : public ::testing::Test {
 protected:
  // Also called inside table loops to start each case with an empty log.
  void SetUp() override {
    {
      std::lock_guard lock(mutex_);
      log_.clear();
    }
    quorvel::logger::testing::Options options;
    options.console = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.append(line);
    };
    quorvel::logger::testing::reset(options);
  }
  void TearDown() override {
    quorvel::logger::testing::reset(quorvel::logger::testing::unconfigured());
  }

  std::string log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The one line of that level, with the timestamp cut off: "adhoc: message".
  std::vector<std::string> lines_at(const std::string& level) {
    std::vector<std::string> out;
    const std::string tag = " [" + level + "] ";
    for (const auto& l : log_lines()) {
      const auto at = l.find(tag);
      if (at != std::string::npos) out.push_back(l.substr(at + tag.size()));
    }
    return out;
  }

  static Portal portal_for(const std::string& base, PortalTimeouts t = {}) {
    return Portal(quorvel::net::HttpClient::Create(), base + kPath, t);
  }

  std::mutex mutex_;
  std::string log_;
};

template <class Fn>
auto finishes(Fn fn) {
  auto f = std::async(std::launch::async, std::move(fn));
  if (f.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the portal call did not end";
    std::abort();
  }
  return f.get();
}

TEST_F(PortalTest, ValidatePinSendsTheConnectRequest) {
  HttpServer server;
  const Portal portal = portal_for(server.url(""));
  portal.validate_pin("123456");

  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, std::string(kPath) + "?endpoint=adhoc_connect");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "QUORVEL-Adhoc/1.0");
  const auto os = quorvel::adhoc::get_os_info();
  const std::string expected =
      "{\"ticket_pin\":\"123456\",\"hostname\":" + quoted(quorvel::adhoc::get_hostname()) +
      ",\"os_type\":" + quoted(os.type) +
      ",\"os_version\":" + quoted(os.release + " " + os.version) + ",\"agent_version\":\"1.0.0\"}";
  EXPECT_EQ(req.body, expected);
}

TEST_F(PortalTest, PinIsSentAsGivenWithQuotesAndUnicodeEscaped) {
  HttpServer server;
  portal_for(server.url("")).validate_pin(" 12\"3\\ ж ");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto body = ordered_json::parse(server.requests()[0].body);
  EXPECT_EQ(body["ticket_pin"], " 12\"3\\ ж ");
  EXPECT_EQ(body.begin().key(), "ticket_pin");
}

TEST_F(PortalTest, AcceptedReplyIsReturnedAsItStands) {
  const std::string reply =
      R"({"success":true,"remote_code":"482-193","session_token":"tok-1","session_id":42,)"
      R"("relay_url":"wss://relay.test/r","relay_secret":"s3cr3t","extra":{"z":1,"a":[true,null]}})";
  HttpServer server([&](const RecordedRequest&) { return Reply{200, reply}; });
  const ordered_json got = portal_for(server.url("")).validate_pin("123456");
  EXPECT_EQ(got.dump(), reply);  // same members, same order
  EXPECT_TRUE(lines_at("ERROR").empty());
}

struct ReplyCase {
  const char* what;
  int status;
  std::string body;
  std::string expected;    // the whole record returned, as JSON text
  std::string error_line;  // "" = no ERROR line
};

TEST_F(PortalTest, RepliesBecomeRecordsOrRefusals) {
  const std::string phone = settings::SUPPORT_PHONE;
  const std::string unreadable =
      "The support portal sent an unreadable reply. Please try again or call " + phone + ".";
  const ReplyCase cases[] = {
      {"server error", 500, R"({"success":true})",
       R"({"success":false,"error":"Server error (500). Please try again or call )" + phone +
           R"(."})",
       "adhoc: HTTP error: 500"},
      {"not found", 404, "<html>",
       R"({"success":false,"error":"Server error (404). Please try again or call )" + phone +
           R"(."})",
       "adhoc: HTTP error: 404"},
      {"redirect is not followed", 302, "",
       R"({"success":false,"error":"Server error (302). Please try again or call )" + phone +
           R"(."})",
       "adhoc: HTTP error: 302"},
      {"refusal passes through unchanged", 200, R"({"success": false})", R"({"success":false})",
       ""},
      {"portal's own error text passes through", 200, R"({"success":false,"error":"PIN expired"})",
       R"({"success":false,"error":"PIN expired"})", ""},
      {"any 2xx counts", 201, R"({"success":true,"remote_code":"1"})",
       R"({"success":true,"remote_code":"1"})", ""},
      {"html instead of JSON", 200, "<html>maintenance</html>",
       R"({"success":false,"error":)" + quoted(unreadable) + "}", "adhoc: Unreadable reply: "},
      {"empty body", 200, "", R"({"success":false,"error":)" + quoted(unreadable) + "}",
       "adhoc: Unreadable reply: "},
      {"a JSON array is no record", 200, "[1,2]",
       R"({"success":false,"error":)" + quoted(unreadable) + "}", "adhoc: Unreadable reply: "},
      {"a JSON string is no record", 200, "\"ok\"",
       R"({"success":false,"error":)" + quoted(unreadable) + "}", "adhoc: Unreadable reply: "},
      // The window copies the reply and writes the id out again, one stack frame per level.
      {"session_id nested 100000 deep", 200,
       R"({"success":true,"remote_code":"1","session_token":"t","session_id":)" +
           std::string(100000, '[') + std::string(100000, ']') + "}",
       R"({"success":false,"error":)" + quoted(unreadable) + "}",
       "adhoc: Unreadable reply: the reply is nested too deeply"},
      {"nesting a real record uses still passes", 200,
       R"({"success":true,"session_id":[[{"a":[1]}]]})",
       R"({"success":true,"session_id":[[{"a":[1]}]]})", ""},
  };
  for (const auto& c : cases) {
    SetUp();
    HttpServer server([&](const RecordedRequest&) { return Reply{c.status, c.body}; });
    const ordered_json got = portal_for(server.url("")).validate_pin("123456");
    EXPECT_EQ(got.dump(), c.expected) << c.what;
    const auto errors = lines_at("ERROR");
    if (c.error_line.empty()) {
      EXPECT_TRUE(errors.empty()) << c.what;
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.what;
      EXPECT_EQ(errors[0].rfind(c.error_line, 0), 0u) << c.what << ": " << errors[0];
    }
  }
}

TEST_F(PortalTest, UnreachablePortalCannotConnect) {
  ClosedPort closed;
  const ordered_json got =
      finishes([&] { return portal_for(closed.url("")).validate_pin("123456"); });
  EXPECT_EQ(
      got.dump(),
      R"({"success":false,"error":"Could not connect. Please check your internet connection."})");
  const auto errors = lines_at("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("adhoc: Connection error: ", 0), 0u) << errors[0];
  EXPECT_GT(errors[0].size(), std::string("adhoc: Connection error: ").size())
      << "the error text is missing";
}

TEST_F(PortalTest, SilentPortalIsRefusedByTheLimit) {
  HttpServer server;
  server.set_silent(true);
  PortalTimeouts t;
  t.connect = 2s;
  const ordered_json got =
      finishes([&] { return portal_for(server.url(""), t).validate_pin("123456"); });
  EXPECT_EQ(got["success"], false);
  EXPECT_EQ(got["error"], "Could not connect. Please check your internet connection.");
  EXPECT_TRUE(server.wait_for_requests(1)) << "the request should have reached the portal";
}

// A portal (or something posing as one) that streams without end is cut off near 1 MiB
// and counts as no usable connection.
TEST_F(PortalTest, EndlessReplyCannotConnect) {
  HttpServer server([](const RecordedRequest&) {
    Reply r;
    r.stream_bytes = 4ull << 30;
    r.framing = Reply::Framing::chunked;
    return r;
  });
  const ordered_json got =
      finishes([&] { return portal_for(server.url("")).validate_pin("123456"); });
  EXPECT_EQ(
      got.dump(),
      R"({"success":false,"error":"Could not connect. Please check your internet connection."})");
  const auto errors = lines_at("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "adhoc: Connection error: reply body over the limit of 1048576 bytes");
  EXPECT_LT(server.streamed_bytes(), 64ull << 20);
}

TEST_F(PortalTest, PinNeverReachesTheLog) {
  HttpServer server([](const RecordedRequest& r) {
    return r.target.find("adhoc_connect") != std::string::npos &&
                   r.body.find("918273") != std::string::npos
               ? Reply{500, "{}"}
               : Reply{200, "{}"};
  });
  quorvel::logger::set_level("DEBUG");
  portal_for(server.url("")).validate_pin("918273");
  ClosedPort closed;
  portal_for(closed.url("")).validate_pin("918273");
  EXPECT_FALSE(log().empty());
  EXPECT_EQ(log().find("918273"), std::string::npos) << log();
}

TEST_F(PortalTest, NoticesSendTheirBodiesAndIgnoreTheStatus) {
  HttpServer server([](const RecordedRequest&) { return Reply{500, "not json"}; });
  const Portal portal = portal_for(server.url(""));
  portal.notify_connected("tok-1", "relay-9");
  portal.notify_disconnected("tok-1");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, std::string(kPath) + "?endpoint=adhoc_ready");
  EXPECT_EQ(reqs[0].body, R"({"session_token":"tok-1","relay_session_id":"relay-9"})");
  EXPECT_EQ(reqs[1].target, std::string(kPath) + "?endpoint=adhoc_end");
  EXPECT_EQ(reqs[1].body, R"({"session_token":"tok-1"})");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("User-Agent"), "QUORVEL-Adhoc/1.0");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_TRUE(lines_at("WARNING").empty());
  EXPECT_TRUE(lines_at("ERROR").empty());
}

TEST_F(PortalTest, NoticesSwallowFailuresWithAWarning) {
  ClosedPort closed;
  HttpServer silent;
  silent.set_silent(true);
  PortalTimeouts t;
  t.ready = 1500ms;
  t.end = 1500ms;
  for (const std::string& base : {closed.url(""), silent.url("")}) {
    SetUp();
    const Portal portal = portal_for(base, t);
    finishes([&] {
      portal.notify_connected("tok", "r");
      portal.notify_disconnected("tok");
      return 0;
    });
    const auto warnings = lines_at("WARNING");
    ASSERT_EQ(warnings.size(), 2u) << base;
    EXPECT_EQ(warnings[0].rfind("adhoc: notify_connected failed: ", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("adhoc: notify_disconnected failed: ", 0), 0u) << warnings[1];
    EXPECT_GT(warnings[1].size(), std::string("adhoc: notify_disconnected failed: ").size());
  }
  EXPECT_TRUE(silent.wait_for_requests(2));
}

TEST_F(PortalTest, OverlappingEndNoticesFromTwoThreads) {
  HttpServer server;
  const Portal portal = portal_for(server.url(""));
  std::thread a([&] { portal.notify_disconnected("tok"); });
  std::thread b([&] { portal.notify_disconnected("tok"); });
  a.join();
  b.join();
  EXPECT_EQ(server.requests().size(), 2u);
}

struct PollCase {
  const char* what;
  int status;
  std::string body;
  std::string expected;  // status text, or "throws"
};

TEST_F(PortalTest, PollReadsTheStatusMember) {
  const PollCase cases[] = {
      {"ended", 200, R"({"status":"ended"})", "ended"},
      {"expired", 200, R"({"status":"expired","x":1})", "expired"},
      {"active", 200, R"({"status":"active"})", "active"},
      {"missing", 200, R"({"success":true})", ""},
      {"not text", 200, R"({"status":5})", ""},
      {"server error", 500, R"({"status":"ended"})", "throws"},
      {"unreadable", 200, "<html>", "throws"},
      {"not an object", 200, R"(["ended"])", "throws"},
      {"nested too deeply", 200,
       R"({"status":"ended","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
       "throws"},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const RecordedRequest&) { return Reply{c.status, c.body}; });
    const Portal portal = portal_for(server.url(""));
    if (c.expected == "throws") {
      EXPECT_ANY_THROW(portal.poll_status("tok-7")) << c.what;
    } else {
      EXPECT_EQ(portal.poll_status("tok-7"), c.expected) << c.what;
    }
    ASSERT_EQ(server.requests().size(), 1u);
    const auto req = server.requests()[0];
    EXPECT_EQ(req.target, std::string(kPath) + "?endpoint=adhoc_poll");
    EXPECT_EQ(req.body, R"({"session_token":"tok-7"})");
    EXPECT_NE(req.header("User-Agent").value_or(""), "QUORVEL-Adhoc/1.0")
        << "no client id on the poll";
  }
  ClosedPort closed;
  EXPECT_THROW(portal_for(closed.url("")).poll_status("tok"), quorvel::net::HttpError);
}

TEST_F(PortalTest, DiagnosticsCarryTheSnapshotInOrder) {
  HttpServer server([](const RecordedRequest&) { return Reply{202, "{}"}; });
  ordered_json health;
  health["system"] = {{"os", "Windows"}, {"arch", "x64"}};
  health["memory"]["total_gb"] = 15.9;
  health["alerts"] = ordered_json::array({"disk", "av"});
  EXPECT_EQ(portal_for(server.url("")).send_diagnostics("tok-3", health), 202);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.target, std::string(kPath) + "?endpoint=adhoc_diagnostics");
  EXPECT_EQ(
      req.body,
      R"({"session_token":"tok-3","health":{"system":{"os":"Windows","arch":"x64"},"memory":{"total_gb":15.9},)"
      R"("alerts":["disk","av"]}})");
  EXPECT_NE(req.header("User-Agent").value_or(""), "QUORVEL-Adhoc/1.0");
  ClosedPort closed;
  EXPECT_THROW(portal_for(closed.url("")).send_diagnostics("tok", health), quorvel::net::HttpError);
}

TEST(HostIdentity, NamesThisMachine) {
  EXPECT_FALSE(quorvel::adhoc::get_hostname().empty());
  const auto os = quorvel::adhoc::get_os_info();
#ifdef _WIN32
  EXPECT_EQ(os.type, "windows");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(os.version, m, std::regex(R"((\d+)\.(\d+)\.(\d+))"))) << os.version;
  if (m[1] == "10") {
    EXPECT_EQ(os.release, std::stoi(m[3]) >= 22000 ? "11" : "10");
  }
#else
  EXPECT_EQ(os.type, "linux");
  EXPECT_FALSE(os.release.empty());
  EXPECT_FALSE(os.version.empty());
#endif
}

// The PIN check and the health snapshot describe the same machine in the same words.
TEST(HostIdentity, AgreesWithTheHealthSnapshot) {
#ifdef _WIN32
  quorvel::health::Win32Platform platform;
#else
  quorvel::health::PosixPlatform platform;
#endif
  const auto os = quorvel::adhoc::get_os_info();
  std::string system = platform.system();
  for (auto& c : system) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(os.type, system);
  EXPECT_EQ(os.release, platform.release());
  EXPECT_EQ(os.version, platform.version());
}

}  // namespace
