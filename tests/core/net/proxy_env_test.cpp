// Which proxy the relay takes from the environment, read the way libcurl reads it for the
// portal requests.
#include "core/net/proxy_env.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using quorvel::net::basic_credentials;
using quorvel::net::no_proxy_matches;
using quorvel::net::parse_proxy_url;
using quorvel::net::proxy_for;
using quorvel::net::ProxyServer;

TEST(ProxyEnv, NoProxyList) {
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"", "relay.example.com", false},
      {"*", "relay.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "relay.example.com", true},
      {".example.com", "relay.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil.net", false},
      {" other.org , EXAMPLE.COM ", "Relay.Example.Com", true},
      {"example.com", "relay.example.com.", true},
      {"localhost", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"::1", "::1", true},
      {"[::1]", "[::1]", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/99", "10.0.0.1", false},
      {"10.0.0.1", "relay.example.com", false},
      {",,,", "relay.example.com", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.direct) << c.list << " / " << c.host;
}

TEST(ProxyEnv, ProxyUrl) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    bool credentials;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"http://proxy.corp:3128", "proxy.corp", 3128, false, "", ""},
      {"HTTP://proxy.corp:3128/", "proxy.corp", 3128, false, "", ""},
      {"proxy.corp:8080", "proxy.corp", 8080, false, "", ""},
      {"proxy.corp", "proxy.corp", 1080, false, "", ""},
      {"http://[fd00::1]:3128", "fd00::1", 3128, false, "", ""},
      {"http://jo:secret@proxy.corp:3128", "proxy.corp", 3128, true, "jo", "secret"},
      {"http://DOM%5Cjo:p%40ss%3Aw@proxy.corp:3128", "proxy.corp", 3128, true, "DOM\\jo", "p@ss:w"},
      {"http://jo@proxy.corp:3128", "proxy.corp", 3128, true, "jo", ""},
      {"  http://proxy.corp:3128  ", "proxy.corp", 3128, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const ProxyServer p = parse_proxy_url(c.url, "https_proxy");
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.has_credentials, c.credentials);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
  }
}

TEST(ProxyEnv, BadProxyUrlIsRefusedWithoutEchoingIt) {
  for (const char* url :
       {"socks5://jo:hunter2@proxy:1080", "https://jo:hunter2@proxy:443", "http://jo:hunter2@:3128",
        "http://jo:hunter2@proxy:0", "http://jo:hunter2@proxy:99999", "http://jo:hunter2@proxy:80a",
        "http://jo:hunter2%zz@proxy:3128", "http://jo:hunter2@[fd00::1", ""}) {
    SCOPED_TRACE(url);
    try {
      parse_proxy_url(url, "https_proxy");
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("https_proxy"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
}

TEST(ProxyEnv, VariablesAreReadInLibcurlsOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool secure;
    const char* expected_host;  // nullptr: direct
  };
  const Case cases[] = {
      {"none", {}, true, nullptr},
      {"https_proxy first", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:1"}}, true, "a"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "b:1"}}, true, "b"},
      {"empty value is none", {{"https_proxy", "  "}, {"HTTPS_PROXY", "b:1"}}, true, "b"},
      {"all_proxy last", {{"all_proxy", "c:1"}}, true, "c"},
      {"https over all", {{"all_proxy", "c:1"}, {"https_proxy", "a:1"}}, true, "a"},
      {"ws:// ignores https_proxy", {{"https_proxy", "a:1"}}, false, nullptr},
      {"ws:// http_proxy", {{"http_proxy", "d:1"}}, false, "d"},
      {"ws:// never HTTP_PROXY", {{"HTTP_PROXY", "e:1"}}, false, nullptr},
      {"no_proxy", {{"https_proxy", "a:1"}, {"no_proxy", "relay.example.com"}}, true, nullptr},
      {"NO_PROXY", {{"https_proxy", "a:1"}, {"NO_PROXY", "example.com"}}, true, nullptr},
      {"no_proxy elsewhere", {{"https_proxy", "a:1"}, {"no_proxy", "other.org"}}, true, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = [&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const auto p = proxy_for(c.secure, "relay.example.com", env);
    if (!c.expected_host) {
      EXPECT_FALSE(p.has_value());
    } else {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->host, c.expected_host);
    }
  }
}

TEST(ProxyEnv, BasicCredentials) {
  ProxyServer p;
  p.user = "Aladdin";
  p.password = "open sesame";
  EXPECT_EQ(basic_credentials(p), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  p.user = "a";
  p.password = "";
  EXPECT_EQ(basic_credentials(p), "Basic YTo=");
  p.user = "ab";
  EXPECT_EQ(basic_credentials(p), "Basic YWI6");
}

}  // namespace
