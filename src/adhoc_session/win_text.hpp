// UTF-8 <-> UTF-16 for the Win32 adapters.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/text/utf16_win32.hpp"

namespace quorvel::session::win {

using utf16::narrow;
using utf16::widen;

inline std::string narrow(const wchar_t* w, std::size_t len) { return utf16::narrow(std::wstring_view(w, len)); }

// "text (error N)" from GetLastError.
inline std::string last_error(const char* what) {
  DWORD code = GetLastError();
  wchar_t* msg = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = msg ? narrow(msg, wcslen(msg)) : std::string();
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return std::string(what) + " failed: " + (text.empty() ? "" : text + " ") + "(error " +
         std::to_string(code) + ")";
}

}  // namespace quorvel::session::win
