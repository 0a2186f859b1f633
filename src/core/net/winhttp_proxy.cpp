#include "core/net/winhttp_proxy.hpp"

#include <atomic>
#include <memory>

namespace quorvel::net::winhttp {

namespace {

struct GlobalString {
  wchar_t* p = nullptr;
  ~GlobalString() {
    if (p) GlobalFree(p);
  }
};

std::string scheme_names(DWORD schemes) {
  std::string out;
  auto add = [&](DWORD bit, const char* name) {
    if (!(schemes & bit)) return;
    if (!out.empty()) out += ", ";
    out += name;
  };
  add(WINHTTP_AUTH_SCHEME_NEGOTIATE, "Negotiate");
  add(WINHTTP_AUTH_SCHEME_NTLM, "NTLM");
  add(WINHTTP_AUTH_SCHEME_DIGEST, "Digest");
  add(WINHTTP_AUTH_SCHEME_BASIC, "Basic");
  add(WINHTTP_AUTH_SCHEME_PASSPORT, "Passport");
  return out;
}

// The version the system really is: RtlGetVersion is not subject to the manifest-based
// version lie of GetVersionEx/VerifyVersionInfo.
bool windows_8_1_or_later() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  static const bool later = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                    : nullptr;
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (!fn || fn(&v) != 0) return true;  // cannot tell: let WinHttpOpen decide
    return v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 3);
  }();
  return later;
}

}  // namespace

ProxySession open_proxy_session(const wchar_t* agent, DWORD flags) {
  ProxySession s;
  // Wine workaround: Wine (reporting Windows 7) accepts WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
  // but then ignores every proxy setting; on a system that reports a version before 8.1
  // the documented older path below is taken even when WinHttpOpen would accept it. On real
  // Windows before 8.1 WinHttpOpen fails with that access type anyway.
  if (windows_8_1_or_later()) {
    s.session = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, flags);
    if (s.session) {
      s.automatic = true;
      return s;
    }
  }
  // Before Windows 8.1 the access type is unknown and WinHttpOpen fails.
  s.session = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, flags);
  return s;
}

void apply_user_proxy(const ProxySession& session, HINTERNET request,
                      const std::wstring& full_url) {
  if (session.automatic || !request) return;
  // A proxy script is the network's, not ours: it learns the scheme and the host, never the
  // path or query (the relay's carries its token).
  std::wstring url = full_url;
  if (const auto scheme = url.find(L"://"); scheme != std::wstring::npos) {
    const auto path = url.find_first_of(L"/?#", scheme + 3);
    if (path != std::wstring::npos) url.erase(path);
    url += L"/";
  }
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return;
  GlobalString auto_url{ie.lpszAutoConfigUrl}, proxy{ie.lpszProxy}, bypass{ie.lpszProxyBypass};

  // WPAD discovery that found nothing once is not repeated for every request.
  static std::atomic<bool> detect_failed{false};
  if (auto_url.p || (ie.fAutoDetect && !detect_failed.load())) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (auto_url.p) {
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = auto_url.p;
    } else {
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    // The script's server may itself want the user's logon.
    options.fAutoLogonIfChallenged = TRUE;
    // A synchronous session of its own: the caller's may be asynchronous.
    HINTERNET lookup = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
    if (lookup) {
      WINHTTP_PROXY_INFO info{};
      const BOOL found = WinHttpGetProxyForUrl(lookup, url.c_str(), &options, &info);
      WinHttpCloseHandle(lookup);
      GlobalString found_proxy{info.lpszProxy}, found_bypass{info.lpszProxyBypass};
      if (found) {
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
        return;
      }
      if (!auto_url.p) detect_failed = true;
    }
    // No script or no answer: the static setting below, if any, still applies.
  }
  if (proxy.p) {
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxy.p;
    info.lpszProxyBypass = bypass.p;
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
  }
}

bool answer_proxy_challenge(HINTERNET request, std::string& why) {
  DWORD supported = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) {
    why = "the proxy named no authentication scheme";
    return false;
  }
  for (DWORD scheme : {static_cast<DWORD>(WINHTTP_AUTH_SCHEME_NEGOTIATE),
                       static_cast<DWORD>(WINHTTP_AUTH_SCHEME_NTLM)}) {
    if (!(supported & scheme)) continue;
    // No user name and password: the logged-on user's own credentials, for the proxy only.
    if (WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr,
                              nullptr))
      return true;
  }
  why = "it asks for " + scheme_names(supported) + ", which needs a user name and password";
  return false;
}

NextRound next_round(DWORD status, DWORD error, int round) {
  const bool round_left = round + 1 < kMaxProxyAuthRounds;
  if (error == ERROR_WINHTTP_RESEND_REQUEST)
    return round_left ? NextRound::send_again : NextRound::failed;
  if (error != NO_ERROR) return NextRound::failed;
  if (status == HTTP_STATUS_PROXY_AUTH_REQ)
    return round_left ? NextRound::answer_proxy : NextRound::refused;
  return NextRound::done;
}

std::string proxy_refusal_text(HINTERNET request, const std::string& why) {
  std::string text = "proxy refused the request: HTTP 407 Proxy Authentication Required";
  if (!why.empty()) {
    text += " (" + why + ")";
  } else {
    DWORD supported = 0, first = 0, target = 0;
    if (WinHttpQueryAuthSchemes(request, &supported, &first, &target))
      text += " (the logged-on user's credentials were not accepted; it asks for " +
              scheme_names(supported) + ")";
  }
  return text;
}

}  // namespace quorvel::net::winhttp
