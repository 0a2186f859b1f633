// Splits a ws:// or wss:// URL into the parts a WebSocket client needs. Shared by both
// relay adapters.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvel::net {

// Filled by parse_relay_url. The port is in range 1 to 65535 there; the 0 here only stands until
// parsing sets it.
struct RelayUrl {
  bool secure = false;
  std::string host;  // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  bool default_port = true;
};

inline RelayUrl parse_relay_url(const std::string& url) {
  RelayUrl u;
  std::string rest;
  auto starts = [&](const char* p) { return url.rfind(p, 0) == 0; };
  if (starts("wss://")) {
    u.secure = true;
    rest = url.substr(6);
  } else if (starts("ws://")) {
    rest = url.substr(5);
  } else {
    throw std::invalid_argument("relay URL must start with ws:// or wss://: " + url);
  }
  const auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // The fragment goes first: a rest of "#f" leaves an empty target, which the next line turns into
  // "/".
  if (const auto hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
  if (u.target.empty() || u.target[0] != '/') u.target.insert(0, "/");
  // Only the authority is searched, so an "@" in the path or query passes. The message leaves out
  // the URL, which would repeat the credentials.
  if (authority.find('@') != std::string::npos)
    throw std::invalid_argument("relay URL must not carry credentials");
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) throw std::invalid_argument("bad IPv6 host in relay URL");
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw std::invalid_argument("bad relay URL authority");
      port_text = authority.substr(close + 2);
    }
  } else {
    // The bracket branch is separate because an IPv6 literal has colons of its own. With no colon
    // here, substr(0, npos) takes the whole authority as host.
    const auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (u.host.empty()) throw std::invalid_argument("relay URL has no host: " + url);
  // The scheme's port stands when no port text follows, also for a bare "host:".
  u.port = u.secure ? 443 : 80;
  if (!port_text.empty()) {
    unsigned long p = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') throw std::invalid_argument("bad port in relay URL: " + url);
      p = p * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so p is at most 65535 before the next multiplication and cannot
      // overflow however long the text is.
      if (p > 65535) throw std::invalid_argument("bad port in relay URL: " + url);
    }
    if (p == 0) throw std::invalid_argument("bad port in relay URL: " + url);
    // Must come before u.port is overwritten, as it compares with the scheme's port: ":443" on wss
    // keeps default_port true.
    u.default_port = p == u.port;
    u.port = static_cast<std::uint16_t>(p);
  }
  return u;
}

}  // namespace quorvel::net
