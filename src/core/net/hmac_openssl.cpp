#include "core/net/hmac.hpp"

#include <cstddef>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/net/hex.hpp"

namespace quorvel::net {

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A non-null key pointer even for an empty key: OpenSSL treats a null key as "reuse the
  // previous one" in some paths.
  static const unsigned char empty = 0;
  const void* key_data = key.empty() ? static_cast<const void*>(&empty) : key.data();
  if (!HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
            &size)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return detail::to_hex(digest, size);
}

}  // namespace quorvel::net
