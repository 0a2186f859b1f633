/*
 * Checks a server certificate against the CAs of a PEM file instead of the system's roots.
 * load_pem_store turns the file into an in-memory store, which verify_against_roots then takes as
 * its set of acceptable roots, building a chain, checking where it ends and matching it to the
 * host name. Loading reports failure by exception, verification by a returned text that is empty
 * on success. is_certificate_error is independent of both and sorts WinHTTP error codes.
 */
#include "core/net/winhttp_trust.hpp"

#include <winhttp.h>

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/platform/win32_error.hpp"
#include "core/text/utf16_win32.hpp"

namespace quorvel::net::winhttp {
namespace {

std::string read_all(const std::string& path) {
  FILE* f = _wfopen(utf16::widen(path).c_str(), L"rb");
  if (!f) throw std::runtime_error("cannot open CA file " + path);
  std::string data;
  char buf[8192];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
  std::fclose(f);
  return data;
}

// Eight digits at least, zero-padded: 1 becomes "0x00000001". A DWORD needs 10 characters and the
// terminator, so buf has room.
std::string hex(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(v));
  return buf;
}

// HCERTCHAINENGINE is a plain void pointer, hence the unique_ptr<void, EngineFree> below.
struct EngineFree {
  void operator()(HCERTCHAINENGINE e) const noexcept { CertFreeCertificateChainEngine(e); }
};

struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT c) const noexcept { CertFreeCertificateChain(c); }
};

}  // namespace

// Each BEGIN/END block is decoded on its own and text between blocks is ignored. A block that does
// not decode or cannot be added is skipped; only a file that yields no certificate at all throws.
CertStore load_pem_store(const std::string& path) {
  const std::string pem = read_all(path);
  CertStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) throw std::runtime_error("cannot create a certificate store");
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    // A last block without its END line ends the scan; what was added before it stays.
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    // Moves past the block before any continue, so a block that fails is not found again in an
    // endless loop.
    at = end + kEnd.size();
    DWORD len = 0;
    // The first call, with no buffer, only asks for the decoded size; the second fills der and
    // sets len to the bytes written.
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &len, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(len);
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &len, nullptr, nullptr))
      continue;
    // ADD_ALWAYS takes duplicates too, so a certificate listed twice counts twice in added.
    if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), len,
                                         CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  }
  if (added == 0) throw std::runtime_error("no certificate in CA file " + path);
  return store;
}

// Returns an empty string when the certificate is accepted, otherwise the reason. server_cert and
// roots stay the caller's and are not released here.
std::string verify_against_roots(PCCERT_CONTEXT server_cert, HCERTSTORE roots,
                                 const std::wstring& host) {
  // The extra CAs are the engine's only roots (hExclusiveRoot).
  // Wine workaround: Wine builds the chain but ignores that store, so the root's membership
  // is checked below as well.
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof config;
  config.hExclusiveRoot = roots;
  HCERTCHAINENGINE raw_engine = nullptr;
  bool made = CertCreateCertificateChainEngine(&config, &raw_engine);
  if (!made) {
    // Wine workaround: Wine knows the Windows 7 form of the structure only (no
    // dwExclusiveFlags), so it is asked again with that size.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    made = CertCreateCertificateChainEngine(&config, &raw_engine);
  }
  if (!made)
    return "cannot create a certificate chain engine: " +
           platform::win32_error_text(GetLastError());
  // Declared before the chain, so it is destroyed after it.
  std::unique_ptr<void, EngineFree> engine(raw_engine);

  // Intermediates may come with the server's certificate or from the file.
  CertStore extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!extra) return "cannot create a certificate store";
  CertAddStoreToCollection(extra.get(), roots, 0, 0);
  // The certificate's own store, where there is one, supplies the intermediates the server sent.
  // Being in this collection helps build a chain but does not make a certificate an accepted root.
  if (server_cert->hCertStore) CertAddStoreToCollection(extra.get(), server_cert->hCertStore, 0, 0);

  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  // With a single usage listed, AND means the chain must be good for server authentication.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  PCCERT_CHAIN_CONTEXT raw = nullptr;
  if (!CertGetCertificateChain(engine.get(), server_cert, nullptr, extra.get(), &para, 0, nullptr,
                               &raw))
    return "cannot build the certificate chain: " + platform::win32_error_text(GetLastError());
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(raw);

  // The only complaint allowed is the one we answer: a root the system does not know.
  const DWORD status =
      chain->TrustStatus.dwErrorStatus & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  // Any other bit still fails: an expired certificate under an unknown root has status 0x21, the
  // mask clears 0x20, and 0x00000001 is reported.
  if (status != CERT_TRUST_NO_ERROR)
    return "certificate chain invalid (status " + hex(status) + ")";
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return "empty certificate chain";
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  // Elements run from the server's certificate upwards, so the last one is the root. A chain that
  // stops short of a root has its own status bit and was turned away above.
  PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
  // CERT_FIND_EXISTING looks for this exact certificate, not just one with the same name. The
  // match comes back as a context of its own, which has to be freed.
  if (!found) return "certificate does not chain to the extra CA";
  CertFreeCertificateContext(found);

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;  // the root was checked above
  // The SSL policy compares this name with the certificate; the chain building above knew nothing
  // of the host.
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS result{};
  result.cbSize = sizeof result;
  // A false return means only that the check could not be run. The verdict is in result.dwError,
  // so both have to be tested.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &result))
    return "cannot check the certificate policy";
  if (result.dwError != 0)
    return "certificate not valid for this host (error " + hex(result.dwError) + ")";
  return {};
}

bool is_certificate_error(DWORD error) {
  return error == ERROR_WINHTTP_SECURE_FAILURE || error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR ||
         error == ERROR_WINHTTP_SECURE_INVALID_CA;
}

}  // namespace quorvel::net::winhttp
