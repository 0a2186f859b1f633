// Win32 error codes as text for messages and the log, the same way in every adapter.
#pragma once

#include <windows.h>

#include <string>

namespace quorvel::platform {

// The system's text for code without its trailing line break and full stop; "" when there
// is none. module: a DLL whose message table is tried first (winhttp.dll for WinHTTP's
// 12xxx codes), then the system's.
std::string win32_error_message(DWORD code, HMODULE module = nullptr);

// "text (error N)", or "error N" when neither the module, the system nor fallback (a text
// of our own for codes whose text may be missing) has one.
std::string win32_error_text(DWORD code, HMODULE module = nullptr, const char* fallback = nullptr);

}  // namespace quorvel::platform
