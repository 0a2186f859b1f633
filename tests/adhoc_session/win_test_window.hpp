// Message pumping and plain windows for the Win32 adapter tests.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>

namespace wintest {

// Dispatches this thread's messages until pred() holds or the limit passes.
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

inline void pump_for(std::chrono::milliseconds t) {
  pump_until([] { return false; }, t);
}

// An always-on-top popup filled with one colour (COLORREF), shown before returning.
inline HWND colour_window(int x, int y, int w, int h, COLORREF colour, WNDPROC proc = DefWindowProcW) {
  static int serial = 0;
  wchar_t name[64];
  wsprintfW(name, L"QuorvelTestColour%d", ++serial);
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hbrBackground = CreateSolidBrush(colour);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = name;
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, name, L"", WS_POPUP | WS_VISIBLE,
                              x, y, w, h, nullptr, nullptr, wc.hInstance, nullptr);
  UpdateWindow(hwnd);
  return hwnd;
}

}  // namespace wintest
