/*
 * Fetches a code's message, converts it to UTF-8, trims its end and falls back in steps until some
 * text is left.
 */
#include "core/platform/win32_error.hpp"

#include <string_view>

#include "core/text/utf16_win32.hpp"

namespace quorvel::platform {

namespace {

std::string format_message(DWORD flags, HMODULE module, DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through this
  // argument, hence the cast of &buf and the LocalFree below. IGNORE_INSERTS keeps placeholders
  // such as %1 as they are, since no arguments are passed.
  DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                           module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = (n && buf) ? utf16::narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  return text;
}

}  // namespace

std::string win32_error_message(DWORD code, HMODULE module) {
  std::string text;
  if (module) text = format_message(FORMAT_MESSAGE_FROM_HMODULE, module, code);
  if (text.empty()) text = format_message(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

std::string win32_error_text(DWORD code, HMODULE module, const char* fallback) {
  std::string text = win32_error_message(code, module);
  if (text.empty() && fallback) text = fallback;
  const std::string number = "error " + std::to_string(code);
  return text.empty() ? number : text + " (" + number + ")";
}

}  // namespace quorvel::platform
