// The run-time loader of the per-monitor DPI calls (see dpi_win32.hpp).
#include "adhoc/toolkit/win32/dpi_win32.hpp"

namespace quorvel::adhoc::win32 {

// Filled once, on the first call, then shared. An entry point the system lacks stays null, so
// callers test each pointer before using it.
const DpiApi& DpiApi::get() {
  static DpiApi api = [] {
    DpiApi a;
    HMODULE user = GetModuleHandleW(L"user32.dll");
    if (user) {
      a.set_context = reinterpret_cast<decltype(a.set_context)>(
          reinterpret_cast<void*>(GetProcAddress(user, "SetProcessDpiAwarenessContext")));
      a.for_window = reinterpret_cast<decltype(a.for_window)>(
          reinterpret_cast<void*>(GetProcAddress(user, "GetDpiForWindow")));
      a.adjust = reinterpret_cast<decltype(a.adjust)>(
          reinterpret_cast<void*>(GetProcAddress(user, "AdjustWindowRectExForDpi")));
    }
    // Loaded rather than looked up with GetModuleHandleW, since nothing here ensures shcore.dll is
    // already in the process. It is not freed, because for_monitor keeps pointing into it.
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll"))
      a.for_monitor = reinterpret_cast<decltype(a.for_monitor)>(
          reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
    return a;
  }();
  return api;
}

void become_dpi_aware() {
  static bool done = false;
  if (done) return;
  done = true;
  // The manifest already says per-monitor v2; this covers a build run without it.
  if (auto set = DpiApi::get().set_context)
    set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));
}

// The DPI of the screen DC, or 96 when that can't be had. The result is never 0, which matters
// because unscale() divides by a DPI.
UINT system_dpi() {
  HDC dc = GetDC(nullptr);
  int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
  if (dc) ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

UINT monitor_dpi(HMONITOR mon) {
  UINT x = 0, y = 0;
  if (auto f = DpiApi::get().for_monitor;
      f && mon && SUCCEEDED(f(mon, 0 /* effective */, &x, &y)) && x)
    return x;
  return system_dpi();
}

UINT window_dpi(HWND hwnd) {
  // GetDpiForWindow returns 0 for an invalid window, which falls through to the system value.
  if (auto f = DpiApi::get().for_window; f && hwnd)
    if (UINT d = f(hwnd)) return d;
  return system_dpi();
}

}  // namespace quorvel::adhoc::win32
