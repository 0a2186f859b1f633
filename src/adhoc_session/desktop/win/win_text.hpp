// UTF-8 <-> UTF-16 for the Win32 adapters.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/platform/win32_error.hpp"
#include "core/text/utf16_win32.hpp"

namespace quorvel::session::win {

using utf16::narrow;
using utf16::widen;

inline std::string narrow(const wchar_t* w, std::size_t len) {
  return utf16::narrow(std::wstring_view(w, len));
}

// "what failed: text (error N)" from GetLastError.
inline std::string last_error(const char* what) {
  const DWORD code = GetLastError();
  return std::string(what) + " failed: " + platform::win32_error_text(code);
}

}  // namespace quorvel::session::win
