#pragma once

#include <string>
#include <string_view>

namespace quorvel::net {

// HMAC-SHA256 (RFC 2104) of message keyed with key, as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace quorvel::net
