/*
 * Checks hmac_sha256_hex against published and project-specific digests, then checks that one call
 * leaves nothing behind for the next. The first test walks a table of key, message and expected
 * lowercase hex digest. The second repeats one input with unrelated calls in between and compares
 * the function with itself, so the absolute value of that digest is proved only by the table.
 */
#include "core/net/hmac.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using quorvel::net::hmac_sha256_hex;

// Key and message are std::string so that their length travels with the bytes; zero bytes and
// bytes above 0x7f reach the function unchanged.
struct Vector {
  const char* what;
  std::string key;
  std::string message;
  const char* digest;
};

// RFC 4231 test cases 1-4, 6 and 7 (case 5 is a truncated output), plus the keys the relay
// token meets in practice: empty (a portal reply without relay_secret), UTF-8, embedded NULs.
TEST(HmacSha256, KnownVectors) {
  // SHA-256 works in 64-byte blocks, so the 131-byte keys take HMAC's extra step of hashing the
  // key first, while the 20-byte ones are padded. A literal holding a NUL needs its explicit
  // length: "k\0ey" with 4 keeps k, NUL, e, y, where the plain constructor would stop after "k".
  const Vector vectors[] = {
      {"RFC 4231 case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"RFC 4231 case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"RFC 4231 case 4",
       "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
       "\x16\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"RFC 4231 case 6 (key longer than a block)", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"RFC 4231 case 7 (key and data longer than a block)", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"token form", "secret", "abc123:agent",
       "076e99bd4f6ed8579671741882f81fd81d08052a44cb619d4d9e1f6abb34035e"},
      {"empty key", "", "4711:agent",
       "9b1321f94befa7b4292ba027525e27e680cc8e5b472f19780aa9b3ba5487819a"},
      {"empty key and message", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"UTF-8 key and message", "schl\xc3\xbcssel-\xd0\xb6", "sitzung-\xc3\xa9:agent",
       "d95b57b0438c586ca3fcc1d7ba4ad4e7d2e1c19a3e34dcd60b5076f1576bb557"},
      {"embedded NUL bytes are data", std::string("k\0ey", 4), std::string("m\0sg", 4),
       "d846dc7408aafb0032c18fe477e530dcffc8dd88bd95953f4ea555df894338be"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(hmac_sha256_hex(v.key, v.message), v.digest) << v.what;
  }
}

TEST(HmacSha256, RepeatedCallsDoNotShareState) {
  const std::string first = hmac_sha256_hex("Jefe", "what do ya want for nothing?");
  // A key longer than a block and then an empty one sit between the two equal calls, so leftover
  // key or hash state of either kind would change the last digest.
  hmac_sha256_hex(std::string(131, '\xaa'), "something else");
  hmac_sha256_hex("", "");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"), first);
}

}  // namespace
