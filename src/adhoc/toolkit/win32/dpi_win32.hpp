// DPI for the Win32 renderer: the per-monitor DPI calls, looked up at run time (older
// systems lack them, and then everything is 96 DPI), and the conversions between layout
// pixels (96 DPI units) and device pixels.
#pragma once

#include <windows.h>

#include "adhoc/toolkit/layout.hpp"

namespace quorvel::adhoc::win32 {

struct DpiApi {
  BOOL(WINAPI* set_context)(HANDLE) = nullptr;
  UINT(WINAPI* for_window)(HWND) = nullptr;
  BOOL(WINAPI* adjust)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
  HRESULT(WINAPI* for_monitor)(HMONITOR, int, UINT*, UINT*) = nullptr;

  static const DpiApi& get();
};

// Per-monitor aware (v2) for a build run without the manifest that says so. Once.
void become_dpi_aware();
UINT system_dpi();
UINT monitor_dpi(HMONITOR mon);
UINT window_dpi(HWND hwnd);

inline int scale(int v, UINT dpi) { return MulDiv(v, static_cast<int>(dpi), 96); }
// Device pixels back to layout pixels, rounded up so nothing measured gets clipped.
inline int unscale(int v, UINT dpi) {
  return static_cast<int>((static_cast<long long>(v) * 96 + dpi - 1) / dpi);
}

inline RECT to_device(Rect r, UINT dpi) {
  return RECT{scale(r.x, dpi), scale(r.y, dpi), scale(r.x + r.w, dpi), scale(r.y + r.h, dpi)};
}

}  // namespace quorvel::adhoc::win32
