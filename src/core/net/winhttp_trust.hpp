// Trusting an extra CA file (PEM) with WinHTTP without touching the machine's stores: when
// system verification fails for an unknown root, the request is repeated with
// SECURITY_FLAG_IGNORE_UNKNOWN_CA and the server's chain is checked here instead, against
// the file's certificates only. Windows only.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <string>

namespace quorvel::net::winhttp {

struct StoreCloser {
  void operator()(HCERTSTORE s) const noexcept { CertCloseStore(s, 0); }
};
using CertStore = std::unique_ptr<void, StoreCloser>;

// Every certificate of a PEM file in a new in-memory store. Throws std::runtime_error when
// the file cannot be read or holds no certificate.
CertStore load_pem_store(const std::string& path);

// Checks that server_cert chains to a root held in roots (intermediates may come from the
// server or the store) and is valid for host now. Returns "" when trusted, else the reason.
std::string verify_against_roots(PCCERT_CONTEXT server_cert, HCERTSTORE roots,
                                 const std::wstring& host);

// True for the WinHTTP errors an untrusted server certificate produces (12175, 12045 on
// Windows). Wine workaround: Wine reports 12157 for the same certificate, so that counts too.
bool is_certificate_error(DWORD error);

}  // namespace quorvel::net::winhttp
