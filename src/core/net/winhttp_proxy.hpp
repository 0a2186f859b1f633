// The system's proxy for both WinHTTP adapters (portal requests and the relay WebSocket),
// so the relay goes wherever the PIN check went. Windows only.
//
// Windows 8.1 and later: WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, which reads the user's and the
// machine's settings (WPAD, PAC, static) itself. Before that the access type does not exist
// (WinHttpOpen fails): the session is opened with WINHTTP_ACCESS_TYPE_DEFAULT_PROXY (the
// netsh/registry setting) and each request gets the user's own settings on top through
// apply_user_proxy (static proxy with its bypass list, or auto-detect/PAC resolved for the URL).
//
// Proxy authentication uses the logged-on user's default credentials, offered to the proxy
// only (never to the server): after a 407, answer_proxy_challenge picks Negotiate or NTLM
// and the request is sent again; WinHTTP carries the legs of the handshake on the same
// kept-alive connection, and asks for a leg to be sent again by failing the send or the
// receive with ERROR_WINHTTP_RESEND_REQUEST (next_round decides).
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <string>

namespace quorvel::net::winhttp {

struct ProxySession {
  HINTERNET session = nullptr;
  bool automatic = false;  // false: the fallback, apply_user_proxy does the per-user part
};

// WinHttpOpen with the system's proxy. session is null on failure (GetLastError as usual).
ProxySession open_proxy_session(const wchar_t* agent, DWORD flags);

// Fallback sessions only: sets WINHTTP_OPTION_PROXY on request from the user's settings for
// url (of which a proxy script sees only the scheme and host). Quietly leaves the request alone
// when the user has no settings or they cannot be resolved (the session's default then applies).
void apply_user_proxy(const ProxySession& session, HINTERNET request, const std::wstring& url);

// After a 407: sets the user's default credentials for the proxy's strongest scheme that
// can use them (Negotiate, then NTLM). Returns false when there is none (Basic or Digest
// only: there are no default credentials for those), with why set.
bool answer_proxy_challenge(HINTERNET request, std::string& why);

// How many rounds a request gets in all (each 407 or resend request costs one).
constexpr int kMaxProxyAuthRounds = 3;

// What follows one round of a request: `error` is the send or receive failure (NO_ERROR
// when a response came), `status` its status code, `round` counts from 0.
enum class NextRound {
  done,          // a response for the caller, the origin's 401 included (it gets no logon)
  send_again,    // ERROR_WINHTTP_RESEND_REQUEST: a logon leg; the same request, body and all
  answer_proxy,  // a 407: set the proxy credentials (answer_proxy_challenge), then send again
  refused,       // a 407 with no round left
  failed,        // the error stands
};
NextRound next_round(DWORD status, DWORD error, int round);

// The text for a request the proxy still refuses (407) after what could be done.
std::string proxy_refusal_text(HINTERNET request, const std::string& why);

}  // namespace quorvel::net::winhttp
