// The proxy a connection should take, from the environment the way libcurl reads it, so
// the relay (Boost.Beast) goes where the portal requests (libcurl) go:
//   https://, wss://  https_proxy, then HTTPS_PROXY, then all_proxy / ALL_PROXY
//   http://, ws://    http_proxy (lower case only, as libcurl: HTTP_PROXY can be set by a
//                     CGI caller's "Proxy:" header), then all_proxy / ALL_PROXY
//   no_proxy, then NO_PROXY: "*", or host names (matching the name and its sub-domains;
//   a leading "." is ignored) and IP addresses with an optional /prefix, comma-separated.
// Only http:// proxies (or a bare host[:port]) are spoken; the default port is 1080, as
// libcurl's. Header-only and portable.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace quorvel::net {

struct ProxyServer {
  std::string host;  // without brackets for IPv6 literals
  std::uint16_t port = 1080;
  bool has_credentials = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; never logged or put in an error text
  std::string variable;  // the environment variable it came from, for messages
};

namespace proxy_detail {

inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

inline std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

inline std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// IP address with optional /prefix, matched against an address host.
inline bool cidr_matches(const std::string& entry, const boost::asio::ip::address& host) {
  const auto slash = entry.find('/');
  boost::system::error_code ec;
  auto net = boost::asio::ip::make_address(entry.substr(0, slash), ec);
  if (ec) return false;
  if (net.is_v4() != host.is_v4()) return false;
  const unsigned bits = net.is_v4() ? 32 : 128;
  unsigned prefix = bits;
  if (slash != std::string::npos) {
    const std::string p = entry.substr(slash + 1);
    if (p.empty() || p.size() > 3 ||
        !std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); }))
      return false;
    prefix = static_cast<unsigned>(std::stoul(p));
    if (prefix > bits) return false;
  }
  const auto a =
      net.is_v4() ? std::string(reinterpret_cast<const char*>(net.to_v4().to_bytes().data()), 4)
                  : std::string(reinterpret_cast<const char*>(net.to_v6().to_bytes().data()), 16);
  const auto b =
      host.is_v4() ? std::string(reinterpret_cast<const char*>(host.to_v4().to_bytes().data()), 4)
                   : std::string(reinterpret_cast<const char*>(host.to_v6().to_bytes().data()), 16);
  for (unsigned i = 0; i < prefix; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (i % 8));
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace proxy_detail

// True when the no_proxy list says host is reached directly.
inline bool no_proxy_matches(const std::string& list, std::string host) {
  using namespace proxy_detail;
  host = lower(host);
  if (!host.empty() && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  const bool is_address = !ec;
  std::size_t at = 0;
  while (at <= list.size()) {
    const auto comma = list.find(',', at);
    std::string entry = lower(trim(std::string_view(list).substr(
        at, comma == std::string::npos ? std::string::npos : comma - at)));
    at = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (is_address) {
      if (entry.front() == '[') {
        entry.erase(0, 1);
        if (const auto close = entry.find(']'); close != std::string::npos) entry.erase(close, 1);
      }
      if (cidr_matches(entry, address)) return true;
      continue;
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() &&
        host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

// Parses "http://user:password@host:port/" (scheme optional). Throws std::invalid_argument
// naming `variable` but never echoing the value, which may hold a password.
inline ProxyServer parse_proxy_url(const std::string& value, const std::string& variable) {
  using namespace proxy_detail;
  auto bad = [&](const std::string& why) {
    return std::invalid_argument("proxy setting " + variable + ": " + why);
  };
  std::string rest = trim(value);
  if (const auto sep = rest.find("://"); sep != std::string::npos) {
    const std::string scheme = lower(rest.substr(0, sep));
    if (scheme != "http") throw bad("only http:// proxies are supported, not " + scheme + "://");
    rest = rest.substr(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyServer p;
  p.variable = variable;
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    const std::string info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = info.find(':');
    auto user = percent_decode(info.substr(0, colon));
    auto password =
        percent_decode(colon == std::string::npos ? std::string() : info.substr(colon + 1));
    if (!user || !password) throw bad("bad percent-encoding in the credentials");
    p.has_credentials = true;
    p.user = std::move(*user);
    p.password = std::move(*password);
  }
  std::string port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) throw bad("bad IPv6 host");
    p.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') throw bad("bad host");
      port_text = rest.substr(close + 2);
    }
  } else {
    const auto colon = rest.rfind(':');
    p.host = rest.substr(0, colon);
    if (colon != std::string::npos) port_text = rest.substr(colon + 1);
  }
  if (p.host.empty()) throw bad("no host");
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                             [](unsigned char c) { return std::isdigit(c); }))
      throw bad("bad port");
    const unsigned long n = std::stoul(port_text);
    if (n == 0 || n > 65535) throw bad("bad port");
    p.port = static_cast<std::uint16_t>(n);
  }
  return p;
}

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

inline std::optional<std::string> process_env(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

// The proxy for a connection to host over TLS (secure) or not; nothing for a direct one.
inline std::optional<ProxyServer> proxy_for(bool secure, const std::string& host,
                                            const EnvLookup& env = process_env) {
  auto first = [&](std::initializer_list<const char*> names)
      -> std::optional<std::pair<std::string, std::string>> {
    for (const char* n : names)
      if (auto v = env(n); v && !proxy_detail::trim(*v).empty())
        return std::pair{std::string(n), *v};
    return std::nullopt;
  };
  auto chosen = secure ? first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                       : first({"http_proxy", "all_proxy", "ALL_PROXY"});
  if (!chosen) return std::nullopt;
  if (auto skip = first({"no_proxy", "NO_PROXY"}); skip && no_proxy_matches(skip->second, host))
    return std::nullopt;
  return parse_proxy_url(chosen->second, chosen->first);
}

// "Basic " + base64(user ":" password), for Proxy-Authorization.
inline std::string basic_credentials(const ProxyServer& p) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = p.user + ":" + p.password;
  std::string out = "Basic ";
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace quorvel::net
