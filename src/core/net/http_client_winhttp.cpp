// HttpClient on WinHTTP: a session, connection and request of its own for every call.
// Trust is the Windows certificate store; extra development CAs are checked by hand
// (winhttp_trust) only after the system's own check has refused the server.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cwchar>
#include <optional>
#include <stdexcept>

#include "core/logger/logger.hpp"
#include "core/net/http_client.hpp"
#include "core/net/winhttp_proxy.hpp"
#include "core/net/winhttp_trust.hpp"
#include "core/platform/win32_error.hpp"
#include "core/text/utf16_win32.hpp"

namespace quorvel::net {

namespace {

using Clock = std::chrono::steady_clock;

using utf16::widen;

// Wine workaround: Wine's winhttp.dll carries no message texts; these are the ones a user
// can meet.
const char* known_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was reset or terminated";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server response could not be parsed";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "An error occurred in the secure channel support";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "The server certificate is invalid or not trusted";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "The server certificate was issued by an untrusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "The server certificate names another host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "The server certificate has expired or is not yet valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "The URL scheme is not supported";
    case ERROR_WINHTTP_INVALID_URL:
      return "The URL is invalid";
    case 10060:
      return "The connection timed out";  // WSAETIMEDOUT
    default:
      return nullptr;
  }
}

// "WinHttpSendRequest: A connection with the server could not be established (error 12029)"
std::string error_text(const char* step, DWORD code) {
  return std::string(step) + ": " +
         platform::win32_error_text(code, GetModuleHandleW(L"winhttp.dll"), known_text(code));
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

// The extra CA file, also when named by its Linux path: development builds made on Linux
// carry that, and Wine shows the Linux root as drive Z:.
winhttp::CertStore load_extra_cas(const std::string& path) {
  try {
    return winhttp::load_pem_store(path);
  } catch (const std::runtime_error&) {
    if (path.empty() || path[0] != '/') throw;
    std::string z = "Z:" + path;
    std::replace(z.begin(), z.end(), '/', '\\');
    return winhttp::load_pem_store(z);
  }
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(const std::string& extra_ca_file) {
    if (extra_ca_file.empty()) return;
    try {
      extra_cas_ = load_extra_cas(extra_ca_file);
    } catch (const std::runtime_error&) {
      logger::get_logger("QUORVEL")->warn(
          "Could not read extra CA file {}: trusting the system store only", extra_ca_file);
    }
  }

  HttpResponse send(const HttpRequest& request) override {
    const auto deadline = Clock::now() + std::max(request.timeout, std::chrono::milliseconds(1));
    DWORD code = 0;
    std::string error;
    if (auto r = attempt(request, deadline, false, code, error)) return *r;
    // Only an extra CA can turn a refused certificate into an accepted one.
    if (extra_cas_ && winhttp::is_certificate_error(code) && Clock::now() < deadline) {
      if (auto r = attempt(request, deadline, true, code, error)) return *r;
    }
    if (Clock::now() >= deadline)
      error += " (time limit of " + std::to_string(request.timeout.count()) + " ms reached)";
    throw HttpError(error);
  }

 private:
  static DWORD remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::max<long long>(1, left));
  }

  // Every WinHTTP wait is bounded by what is left of the request's time. Wine workaround: the
  // receive time-out alone never fires for a silent server under Wine; RECEIVE_RESPONSE_TIMEOUT
  // does.
  static void bound(HINTERNET h, Clock::time_point deadline) {
    const int ms = static_cast<int>(remaining_ms(deadline));
    WinHttpSetTimeouts(h, ms, ms, ms, ms);
    DWORD v = static_cast<DWORD>(ms);
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof v);
  }

  // One try. Returns the response, or nothing with code/error set.
  std::optional<HttpResponse> attempt(const HttpRequest& request, Clock::time_point deadline,
                                      bool own_ca_check, DWORD& code, std::string& error) {
    auto fail = [&](const char* step) -> std::optional<HttpResponse> {
      code = GetLastError();
      error = error_text(step, code);
      return std::nullopt;
    };

    std::wstring url = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
      return fail("WinHttpCrackUrl");
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    // No agent string: a User-Agent goes out only when the request names one.
    const winhttp::ProxySession proxy = winhttp::open_proxy_session(nullptr, 0);
    Handle session(proxy.session);
    if (!session) return fail("WinHttpOpen");
    bound(session.h, deadline);

    Handle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
    if (!connection) return fail("WinHttpConnect");
    const std::wstring method = widen(request.method);
    Handle req(WinHttpOpenRequest(connection.h, method.c_str(), path.c_str(), nullptr,
                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  secure ? WINHTTP_FLAG_SECURE : 0));
    if (!req) return fail("WinHttpOpenRequest");
    bound(req.h, deadline);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(req.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // Keep-alive stays on: an NTLM/Negotiate proxy logon needs its legs on one connection.
    // The session is this request's own, so nothing is reused after it.
    winhttp::apply_user_proxy(proxy, req.h, url);
    if (own_ca_check) {
      // The system refused the root; the chain is checked against the extra CAs below,
      // before any byte of the body leaves. Name and date checks stay on.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      if (!WinHttpSetOption(req.h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
        return fail("WinHttpSetOption(SECURITY_FLAGS)");
    }

    std::wstring headers;
    for (const auto& [name, value] : request.headers)
      headers += widen(name) + L": " + widen(value) + L"\r\n";
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(req.h, headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return fail("WinHttpAddRequestHeaders");

    const DWORD body_size = static_cast<DWORD>(request.body.size());
    HttpResponse resp;
    DWORD status = 0;
    // A proxy that wants the user's logon answers 407, or fails a leg of its handshake with
    // ERROR_WINHTTP_RESEND_REQUEST; the request then goes again, body and all, with the
    // default credentials set after a 407 (answer_proxy_challenge), a few rounds at most.
    std::string proxy_why;
    for (int round = 0;; ++round) {
      bound(req.h, deadline);
      const char* step = "WinHttpSendRequest";
      DWORD round_error = NO_ERROR;
      status = 0;
      if (WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                             body_size, 0)) {
        if (own_ca_check) {
          std::string why;
          if (!verify_with_extra_cas(req.h, host, why)) {
            code = ERROR_WINHTTP_SECURE_INVALID_CA;
            error = "Server certificate not trusted: " + why;
            return std::nullopt;
          }
        }
        for (DWORD sent = 0; sent < body_size;) {
          bound(req.h, deadline);
          DWORD wrote = 0;
          if (!WinHttpWriteData(req.h, request.body.data() + sent, body_size - sent, &wrote))
            return fail("WinHttpWriteData");
          if (wrote == 0) return fail("WinHttpWriteData");
          sent += wrote;
        }
        bound(req.h, deadline);
        step = "WinHttpReceiveResponse";
        if (WinHttpReceiveResponse(req.h, nullptr)) {
          DWORD size = sizeof status;
          if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                   WINHTTP_NO_HEADER_INDEX))
            return fail("WinHttpQueryHeaders");
        } else {
          round_error = GetLastError();
        }
      } else {
        round_error = GetLastError();
      }
      const winhttp::NextRound next = winhttp::next_round(status, round_error, round);
      if (next == winhttp::NextRound::done) break;
      if (next == winhttp::NextRound::send_again) continue;
      if (next == winhttp::NextRound::failed) {
        SetLastError(round_error);
        return fail(step);
      }
      // Only a proxy sends 407: no reply from the server came, a transport failure.
      if (next == winhttp::NextRound::refused ||
          !winhttp::answer_proxy_challenge(req.h, proxy_why)) {
        code = 0;
        error = winhttp::proxy_refusal_text(req.h, proxy_why);
        return std::nullopt;
      }
    }
    resp.status = static_cast<int>(status);
    const std::size_t max = request.max_body_bytes;
    auto over_limit = [&]() -> std::optional<HttpResponse> {
      code = 0;
      error = body_over_limit_text(max);
      return std::nullopt;
    };
    // A declared length over the limit fails before any of the body is read.
    wchar_t length_text[32] = {};
    DWORD length_size = sizeof length_text;
    if (WinHttpQueryHeaders(req.h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                            length_text, &length_size, WINHTTP_NO_HEADER_INDEX)) {
      const unsigned long long declared = std::wcstoull(length_text, nullptr, 10);
      if (declared > max) return over_limit();
    }
    for (;;) {
      if (Clock::now() >= deadline) {
        SetLastError(ERROR_WINHTTP_TIMEOUT);
        return fail("WinHttpReadData");
      }
      bound(req.h, deadline);
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(req.h, &available)) return fail("WinHttpQueryDataAvailable");
      if (available == 0) break;
      const std::size_t at = resp.body.size();
      if (available > max - at) return over_limit();
      resp.body.resize(at + available);
      DWORD got = 0;
      if (!WinHttpReadData(req.h, resp.body.data() + at, available, &got))
        return fail("WinHttpReadData");
      resp.body.resize(at + got);
      if (got == 0) break;
    }
    return resp;
  }

  // The server's chain must end in one of the extra CAs and pass the SSL policy for this
  // host name.
  bool verify_with_extra_cas(HINTERNET req, const std::wstring& host, std::string& why) const {
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;  // NOLINT(bugprone-sizeof-expression): the option is the pointer
    if (!WinHttpQueryOption(req, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) {
      why = error_text("WinHttpQueryOption(SERVER_CERT_CONTEXT)", GetLastError());
      return false;
    }
    why = winhttp::verify_against_roots(cert, extra_cas_.get(), host);
    CertFreeCertificateContext(cert);
    return why.empty();
  }

  winhttp::CertStore extra_cas_;
};

}  // namespace

std::unique_ptr<HttpClient> HttpClient::Create(const std::string& extra_ca_file) {
  return std::make_unique<WinHttpClient>(extra_ca_file);
}

}  // namespace quorvel::net
