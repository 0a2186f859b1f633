// Certificate checks of the platform's HttpClient against HTTPS servers started by the
// http_tls fixture (tests/support/tls_server): a throw-away CA that no system store trusts.
#include "core/net/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <atomic>

#include <nlohmann/json.hpp>

namespace {

using quorvel::net::HttpClient;
using quorvel::net::HttpError;
using quorvel::net::HttpRequest;

std::string fixture_dir() {
  const char* d = std::getenv("QUORVEL_TLS_DIR");
  return d ? d : "";
}

// The test runs under Wine in the Windows build: Linux paths live on drive Z:.
std::string native_path(std::string unix_path) {
#ifdef _WIN32
  for (auto& c : unix_path)
    if (c == '/') c = '\\';
  return "Z:" + unix_path;
#else
  return unix_path;
#endif
}

int port(const char* name) {
  std::ifstream in(native_path(fixture_dir() + "/ports.json"));
  std::stringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str()).at(name).get<int>();
}

HttpRequest post_to(const char* server) {
  HttpRequest r;
  r.url = "https://localhost:" + std::to_string(port(server)) + "/api?endpoint=probe";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"ticket_pin":"123456"})";
  r.timeout = std::chrono::seconds(20);
  return r;
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fixture_dir().empty()) GTEST_SKIP() << "QUORVEL_TLS_DIR not set (run through ctest)";
  }
  std::string ca_file() const { return native_path(fixture_dir() + "/ca.crt"); }
};

TEST_F(Tls, UntrustedCaIsRefused) {
  std::shared_ptr<HttpClient> client = HttpClient::Create();
  EXPECT_THROW(client->send(post_to("localhost")), HttpError);
}

TEST_F(Tls, ExtraCaIsTrustedBesidesTheSystemStore) {
  std::shared_ptr<HttpClient> client = HttpClient::Create(ca_file());
  const auto resp = client->send(post_to("localhost"));
  EXPECT_EQ(resp.status, 200);
  const auto echo = nlohmann::json::parse(resp.body);
  EXPECT_EQ(echo["server"], "localhost");
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["url"], "/api?endpoint=probe");
  EXPECT_EQ(echo["body"], R"({"ticket_pin":"123456"})");
}

TEST_F(Tls, EveryCertificateOfAnExtraCaFileCounts) {
  auto client =
      HttpClient::Create(native_path(fixture_dir() + "/both-cas.crt"));  // the signer comes second
  EXPECT_EQ(client->send(post_to("localhost")).status, 200);
}

TEST_F(Tls, ExtraCaNamedByItsLinuxPath) {
  // What a Windows development build cross-compiled on Linux carries in its settings.
  std::shared_ptr<HttpClient> client = HttpClient::Create(fixture_dir() + "/ca.crt");
  EXPECT_EQ(client->send(post_to("localhost")).status, 200);
}

TEST_F(Tls, CertificateForAnotherHostIsRefusedEvenFromATrustedCa) {
  std::shared_ptr<HttpClient> client = HttpClient::Create(ca_file());
  try {
    client->send(post_to("otherhost"));
    FAIL() << "a certificate for another host name was accepted";
  } catch (const HttpError& e) {
    EXPECT_STRNE(e.what(), "");
  }
}

TEST_F(Tls, AnExtraCaThatDidNotSignTheServerIsRefused) {
  std::shared_ptr<HttpClient> client =
      HttpClient::Create(native_path(fixture_dir() + "/unrelated-ca.crt"));
  EXPECT_THROW(client->send(post_to("localhost")), HttpError);
}

TEST_F(Tls, TrustedAndRefusedRequestsFromManyThreads) {
  std::shared_ptr<HttpClient> trusting = HttpClient::Create(ca_file());
  std::shared_ptr<HttpClient> plain = HttpClient::Create();
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        try {
          (t % 2 ? plain : trusting)->send(post_to("localhost"));
          ++accepted;
        } catch (const HttpError&) {
          ++refused;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted, 9);
  EXPECT_EQ(refused, 9);
}

TEST_F(Tls, AMissingExtraCaFileTrustsTheSystemStoreOnly) {
  std::shared_ptr<HttpClient> client =
      HttpClient::Create(native_path(fixture_dir() + "/no-such-ca.crt"));
  EXPECT_THROW(client->send(post_to("localhost")), HttpError);
}

}  // namespace
