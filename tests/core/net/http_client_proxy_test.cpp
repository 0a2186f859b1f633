// The platform's HttpClient through the devstack proxies (tools/devstack/proxy.js, started
// by relay_fixture.sh). Linux: libcurl takes the proxy from the environment. Wine: WinHTTP's
// default proxy, which Wine reads from http_proxy (see docs/wine-findings.md); Wine cannot
// show a 407 over a tunnel, NTLM/Negotiate, WPAD or PAC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/http_client.hpp"
#include "support/http_server.hpp"
#include "support/test_files.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using quorvel::net::HttpClient;
using quorvel::net::HttpError;
using quorvel::net::HttpRequest;
using quorvel::testing::HttpServer;
using quorvel::testing::RecordedRequest;
using quorvel::testing::Reply;
using namespace std::chrono_literals;

using quorvel::testing::local_path;
using quorvel::testing::read_file;

// What the tests know about the running proxies. The directory holds the port files, read once in
// SetUp, and the logs, which are read again on every log() call so that a test sees lines written
// since its last look.
struct Fixture {
  std::string dir;
  bool started_here = false;
  int tls_port = 0;
  std::string ca_file;
  std::map<std::string, int> proxy_ports;
  std::string log(const std::string& kind) const {
    return read_file(local_path(dir + "/" + kind + ".log"));
  }
};
// Stays null until SetUp has finished; the helpers below dereference it unchecked, so they may be
// called from test bodies but not from static initialisers.
Fixture* g_fx = nullptr;

#ifndef _WIN32
// The Windows run finds its proxies started by ctest's fixture (QUORVEL_RELAY_DIR).
std::string source_dir() {
  // The fallback "." works only when the test binary is run from the top of the source tree.
  return std::getenv("QUORVEL_SOURCE_DIR") ? std::getenv("QUORVEL_SOURCE_DIR") : ".";
}
#endif

// Attaches to proxies that are already running, or starts its own set, and then publishes their
// ports and CA file through g_fx for all tests in this binary.
class ProxyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto* f = new Fixture;
    // An empty variable counts as unset.
    if (const char* d = std::getenv("QUORVEL_RELAY_DIR"); d && *d) {
      f->dir = d;
    } else {
#ifdef _WIN32
      FAIL() << "QUORVEL_RELAY_DIR not set: run through ctest";
#else
      // mkdtemp writes the final name over the X characters, so this has to be a writable array
      // and not a pointer to a literal.
      char tmpl[] = "/tmp/quorvel-proxy-test-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      f->dir = tmpl;
      const std::string cmd =
          "sh '" + source_dir() + "/tests/core/net/relay_fixture.sh' start '" + f->dir + "'";
      // system() waits for the script to exit, and the port files are read straight afterwards, so
      // the script must have written them before it returns.
      ASSERT_EQ(std::system(cmd.c_str()), 0) << "could not start the devstack proxies";
      f->started_here = true;
#endif
    }
    // std::stoi throws on text that does not start with a number, so an empty port file stops the
    // setup here.
    f->tls_port = std::stoi(read_file(local_path(f->dir + "/tls.port")));
    for (const char* kind : {"open", "auth", "refuse", "silent"})
      f->proxy_ports[kind] = std::stoi(read_file(local_path(f->dir + "/proxy-" + kind + ".port")));
    // The CA path comes from the TLS relay's log, one JSON object per line. Parsing with
    // exceptions off turns a malformed line into a discarded value, which is_object() rejects, so
    // stray output is skipped. If there are several "listening" lines, the last one wins.
    std::istringstream lines(f->log("tls"));
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "listening")
        f->ca_file = local_path(j.value("ca", ""));
    }
    ASSERT_FALSE(f->ca_file.empty());
    g_fx = f;
  }
  void TearDown() override {
#ifndef _WIN32
    // Proxies supplied through QUORVEL_RELAY_DIR belong to whoever started them and are left
    // running. The null check covers a SetUp that gave up early, since gtest still calls TearDown
    // then.
    if (g_fx && g_fx->started_here) {
      // Stop comes before the removal because the script is handed the directory to find what it
      // has to stop.
      std::system(
          ("sh '" + source_dir() + "/tests/core/net/relay_fixture.sh' stop '" + g_fx->dir + "'")
              .c_str());
      std::system(("rm -rf '" + g_fx->dir + "'").c_str());
    }
#endif
  }
};
// Registration happens during static initialisation, before the tests run; gtest takes ownership
// of the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ProxyEnvironment);

// nullopt removes the variable. On Windows both the C runtime's copy and the process environment
// are written, because code may read either one.
void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _putenv_s(name, value ? value->c_str() : "");
  SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
#else
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
#endif
}

// Sets proxy variables for one test and puts every one back afterwards; starts from none.
class ProxyEnv {
 public:
  ProxyEnv() {
    for (const char* n : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* v = std::getenv(n);
      // The value is copied before the variable is cleared, as the pointer from getenv may not
      // survive the change. nullopt records "was not set", so the destructor removes such a
      // variable instead of leaving it empty.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      set_env(n, std::nullopt);
    }
  }
  ~ProxyEnv() {
    for (const auto& [n, v] : saved_) set_env(n.c_str(), v);
  }
  void set(const char* name, const std::string& value) { set_env(name, value); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string proxy_url(const std::string& kind, const std::string& credentials = "") {
  return "http://" + (credentials.empty() ? "" : credentials + "@") +
         "127.0.0.1:" + std::to_string(g_fx->proxy_ports.at(kind));
}

// The fixture proxy's credentials ("relay user", "pa:ss word"), percent-encoded.
const std::string kGoodCredentials = "relay%20user:pa%3Ass%20word";

// GET of the devstack relay's HTTPS port: any HTTP status shows the request arrived.
HttpRequest relay_get() {
  HttpRequest r;
  r.method = "GET";
  r.url = "https://localhost:" + std::to_string(g_fx->tls_port) + "/";
  r.timeout = 20s;
  return r;
}

// Returns what the proxy has logged since the caller noted the log's size as "from". The logs are
// shared by all tests, so searching the whole text could match an earlier test's request.
std::string new_log(const std::string& kind, std::size_t from) {
  return g_fx->log("proxy-" + kind).substr(from);
}

#ifdef _WIN32
// Wine's WinHTTP takes its default proxy from http_proxy, for https:// too.
constexpr const char* kTlsProxyVariable = "http_proxy";
#else
constexpr const char* kTlsProxyVariable = "https_proxy";
#endif

TEST(HttpClientProxy, HttpsRequestGoesThroughTheTunnel) {
  ProxyEnv env;
  env.set(kTlsProxyVariable, proxy_url("open"));
  // Has to be taken before the request is sent, or the tunnel's own line would fall outside the
  // searched part.
  const std::size_t before = g_fx->log("proxy-open").size();
  const auto resp = HttpClient::Create(g_fx->ca_file)->send(relay_get());
  EXPECT_GT(resp.status, 0);
  const std::string log = new_log("open", before);
  // Matches raw log text such as "event":"connect","target":"localhost:8443","status":200, so the
  // proxy's field order and lack of spaces matter.
  EXPECT_NE(log.find(R"("event":"connect","target":"localhost:)" + std::to_string(g_fx->tls_port) +
                     R"(","status":200)"),
            std::string::npos)
      << log;
}

#ifndef _WIN32
TEST(HttpClientProxy, PlainRequestIsForwardedWithCredentials) {
  HttpServer server([](const RecordedRequest& r) {
    // The body is pasted into the JSON unescaped, which is fine for the "x" sent below but not for
    // text with quotes or backslashes.
    return Reply{200, "{\"echo\":\"" + r.body + "\"}"};
  });
  ProxyEnv env;
  env.set("http_proxy", proxy_url("auth", kGoodCredentials));
  const std::size_t before = g_fx->log("proxy-auth").size();
  HttpRequest r;
  r.url = server.url("/api?endpoint=adhoc_poll");
  r.body = "x";
  r.headers = {{"Content-Type", "application/json"}};
  const auto resp = HttpClient::Create()->send(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"echo":"x"})");
  // Fatal on a mismatch because the next check indexes the first request.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].header("Proxy-Authorization").has_value())
      << "credentials passed on to the server";
  // A request that bypassed the proxy would satisfy every check above; only this log line shows
  // that it was forwarded.
  EXPECT_NE(new_log("auth", before).find(R"("event":"forward")"), std::string::npos);
}

TEST(HttpClientProxy, RefusalsAreTransportFailuresWithoutThePassword) {
  struct Case {
    const char* name;
    const char* variable;
    std::string proxy;
    bool tls;
  };
  // The variable and the tls flag go together: https_proxy applies to the relay's https URL,
  // http_proxy to the plain server's http URL.
  const Case cases[] = {
      {"tunnel, no credentials", "https_proxy", proxy_url("auth"), true},
      {"tunnel, wrong password", "https_proxy", proxy_url("auth", "relay%20user:pa%3Ass%20wrong"),
       true},
      {"tunnel, policy refusal", "https_proxy", proxy_url("refuse", kGoodCredentials), true},
      {"forward, wrong password", "http_proxy", proxy_url("auth", "relay%20user:pa%3Ass%20wrong"),
       false},
  };
  HttpServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the https_proxy of one case is gone before the http_proxy case
    // runs.
    ProxyEnv env;
    env.set(c.variable, c.proxy);
    HttpRequest r = relay_get();
    if (!c.tls) r.url = server.url("/");
    try {
      const auto resp = HttpClient::Create(g_fx->ca_file)->send(r);
      // Non-fatal, so the remaining cases still run.
      ADD_FAILURE() << "got HTTP " << resp.status << " through a refusing proxy";
    } catch (const HttpError& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.find("407") != std::string::npos || what.find("403") != std::string::npos)
          << what;
      // Both the decoded and the percent-encoded spelling are searched for. The prefix is common
      // to the right and the wrong password, so one pair of checks serves every case.
      EXPECT_EQ(what.find("pa:ss"), std::string::npos) << what;
      EXPECT_EQ(what.find("pa%3Ass"), std::string::npos) << what;
    }
  }
  EXPECT_TRUE(server.requests().empty()) << "a refused request reached the server";
}

TEST(HttpClientProxy, NoProxyGoesDirect) {
  for (const char* variable : {"no_proxy", "NO_PROXY"}) {
    SCOPED_TRACE(variable);
    ProxyEnv env;
    // The refusing proxy makes the bypass visible: if the exclusion list were ignored, send()
    // would throw instead of returning a status.
    env.set("https_proxy", proxy_url("refuse"));
    env.set(variable, "example.org,localhost");
    EXPECT_GT(HttpClient::Create(g_fx->ca_file)->send(relay_get()).status, 0);
  }
}
#else
// Windows counterpart of the refusal test: first the tunnel, then a plain request whose error text
// can be examined.
TEST(HttpClientProxy, ProxyThatWantsCredentialsFailsClearly) {
  ProxyEnv env;
  env.set("http_proxy", proxy_url("auth"));
  // Wine fails a 407 to CONNECT as a secure-channel error instead of showing the status,
  // so only the failure itself can be checked here.
  EXPECT_THROW(HttpClient::Create(g_fx->ca_file)->send(relay_get()), HttpError);
  // A plain request shows the 407: there are no default credentials for Basic.
  HttpServer server;
  HttpRequest r;
  r.method = "GET";
  r.url = server.url("/");
  r.timeout = 20s;
  try {
    const auto resp = HttpClient::Create()->send(r);
    ADD_FAILURE() << "got HTTP " << resp.status << " through a proxy that wants credentials";
  } catch (const HttpError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("HTTP 407"), std::string::npos) << what;
    EXPECT_NE(what.find("Basic"), std::string::npos) << what;
  }
  // The proxy has to answer the 407 itself, without the request ever reaching the server.
  EXPECT_TRUE(server.requests().empty());
}
#endif

}  // namespace
