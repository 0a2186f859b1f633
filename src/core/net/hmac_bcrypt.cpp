/*
 * Computes HMAC-SHA256 through Windows CNG, opening a provider and a hash object for each call and
 * returning the digest as hex. Each step's status is checked, and a failure becomes a
 * std::runtime_error while the handle wrappers release whatever was already opened.
 */
#include "core/net/hmac.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/net/hex.hpp"

namespace quorvel::net {
namespace {

// wsprintfA is given no buffer size, so step must stay short: the longest name passed here makes
// 71 characters plus the terminator, within the 96.
[[noreturn]] void fail(const char* step, NTSTATUS status) {
  char text[96];
  wsprintfA(text, "HMAC-SHA256 failed in %s (NTSTATUS 0x%08lX)", step,
            static_cast<unsigned long>(status));
  throw std::runtime_error(text);
}

struct Algorithm {
  BCRYPT_ALG_HANDLE handle = nullptr;
  ~Algorithm() {
    if (handle) BCryptCloseAlgorithmProvider(handle, 0);
  }
};

struct Hash {
  BCRYPT_HASH_HANDLE handle = nullptr;
  ~Hash() {
    if (handle) BCryptDestroyHash(handle);
  }
};

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  Algorithm alg;
  NTSTATUS st = BCryptOpenAlgorithmProvider(&alg.handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                            BCRYPT_ALG_HANDLE_HMAC_FLAG);
  if (!BCRYPT_SUCCESS(st)) fail("BCryptOpenAlgorithmProvider", st);

  // HMAC pads short keys with zero bytes, so one zero byte is the same key as none; BCrypt
  // does not accept a zero-length secret everywhere.
  static UCHAR zero = 0;
  PUCHAR secret = key.empty() ? &zero : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  ULONG secret_size = key.empty() ? 1 : static_cast<ULONG>(key.size());

  // Declared after alg so that it is destroyed first: the hash object goes before the provider it
  // was created from.
  Hash hash;
  st = BCryptCreateHash(alg.handle, &hash.handle, nullptr, 0, secret, secret_size, 0);
  if (!BCRYPT_SUCCESS(st)) fail("BCryptCreateHash", st);
  if (!message.empty()) {
    st = BCryptHashData(hash.handle, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                        static_cast<ULONG>(message.size()), 0);
    if (!BCRYPT_SUCCESS(st)) fail("BCryptHashData", st);
  }
  // SHA-256 yields 32 bytes, and BCryptFinishHash requires the size passed to match that exactly;
  // to_hex turns them into 64 digits.
  UCHAR digest[32];
  st = BCryptFinishHash(hash.handle, digest, sizeof digest, 0);
  if (!BCRYPT_SUCCESS(st)) fail("BCryptFinishHash", st);
  return detail::to_hex(digest, sizeof digest);
}

}  // namespace quorvel::net
