// The test hooks of toolkit_testing.hpp for the Win32 renderer.
#include <windows.h>

#include <algorithm>

#include "adhoc/toolkit/toolkit_testing.hpp"
#include "adhoc/toolkit/window_native.hpp"
#include "core/text/utf16_win32.hpp"

namespace quorvel::adhoc {
namespace {

HWND window_of(WindowToolkit& toolkit) { return static_cast<HWND>(native_window_handle(toolkit)); }

// The clipboard is opened with a window of our own: opened with none, SetClipboardData
// fails on Windows (Wine lets it pass). A message-only window of the calling thread, kept
// for the process, so the text stays owned while the test pastes it.
HWND clipboard_owner() {
  static HWND owner = CreateWindowExW(0, L"STATIC", L"quorvel test clipboard", 0, 0, 0, 0, 0,
                                      HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
  return owner;
}

}  // namespace

std::optional<NativeWindowInfo> native_window_info(WindowToolkit& toolkit) {
  HWND h = window_of(toolkit);
  RendererCore* core = renderer_core(toolkit);
  if (!h || !core || !IsWindowVisible(h)) return std::nullopt;
  POINT p{0, 0};
  ClientToScreen(h, &p);
  NativeWindowInfo info;
  info.client_x = p.x;
  info.client_y = p.y;
  info.scale = native_scale(toolkit);
  info.width = core->window().width;
  info.height = core->window().height;
  int n = GetWindowTextLengthW(h);
  std::wstring title(static_cast<std::size_t>(n) + 1, L'\0');
  GetWindowTextW(h, title.data(), n + 1);
  title.resize(static_cast<std::size_t>(n));
  info.title = utf16::narrow(title);
  info.topmost = (GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
  info.resizable = (GetWindowLongPtrW(h, GWL_STYLE) & WS_THICKFRAME) != 0;
  return info;
}

void request_close(WindowToolkit& toolkit) {
  // The close button arrives as this system command.
  if (HWND h = window_of(toolkit)) PostMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0);
}

bool send_end_session(WindowToolkit& toolkit, bool ending, long flags) {
  HWND h = window_of(toolkit);
  if (!h) return false;
  const bool allowed = SendMessageW(h, WM_QUERYENDSESSION, 0, flags) != FALSE;
  SendMessageW(h, WM_ENDSESSION, ending ? TRUE : FALSE, flags);
  return allowed;
}

bool simulate_dpi_change(WindowToolkit& toolkit, int dpi) {
  HWND h = window_of(toolkit);
  if (!h) return false;
  RECT r;
  GetWindowRect(h, &r);
  SendMessageW(h, 0x02E0 /* WM_DPICHANGED */, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&r));
  return true;
}

void set_clipboard_text(WindowToolkit&, const std::string& utf8) {
  std::wstring w = utf16::widen(utf8);
  HWND owner = clipboard_owner();
  bool open = false;
  // Another program may hold the clipboard for a moment.
  for (int attempt = 0; owner && attempt < 50 && !(open = OpenClipboard(owner)); ++attempt)
    Sleep(20);
  if (!open) return;
  EmptyClipboard();
  if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t))) {
    auto* p = static_cast<wchar_t*>(GlobalLock(mem));
    std::copy(w.begin(), w.end(), p);
    p[w.size()] = L'\0';
    GlobalUnlock(mem);
    if (!SetClipboardData(CF_UNICODETEXT, mem)) GlobalFree(mem);
  }
  CloseClipboard();
}

std::optional<Screen> shown_screen(WindowToolkit& toolkit) {
  RendererCore* core = renderer_core(toolkit);
  if (!core || core->destroyed()) return std::nullopt;
  return core->shown_screen();
}

bool pump_until(WindowToolkit&, const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG msg;
    // A thread posting as fast as we dispatch would otherwise keep this inner loop going
    // for ever, never looking at the condition or the deadline.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (done() || std::chrono::steady_clock::now() >= end) break;
    }
  }
  return true;
}

}  // namespace quorvel::adhoc
