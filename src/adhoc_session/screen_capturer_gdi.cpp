#include <windows.h>
#include <dwmapi.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "adhoc_session/screen_capturer.hpp"
#include "core/platform/port_unavailable.hpp"
#include "adhoc_session/win_dpi.hpp"
#include "adhoc_session/win_text.hpp"

namespace quorvel::session {
namespace {

BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<MonitorRect>*>(param);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(monitor, &info)) {
    const RECT& r = info.rcMonitor;
    out->push_back({r.left, r.top, r.right - r.left, r.bottom - r.top});
  }
  return TRUE;
}

// Grabs follow the desktop that receives input (the secure desktop, a locked screen), when
// this thread may switch to it; otherwise they keep grabbing the current one.
void follow_input_desktop() {
  HDESK input = OpenInputDesktop(0, FALSE, GENERIC_ALL);
  if (!input) return;
  HDESK current = GetThreadDesktop(GetCurrentThreadId());
  if (!SetThreadDesktop(input)) {
    CloseDesktop(input);
    return;
  }
  // The handle the thread used before is ours to close only if we opened it earlier.
  thread_local HDESK opened = nullptr;
  if (opened && opened == current) CloseDesktop(opened);
  opened = input;
}

// CAPTUREBLT makes Windows hide and redraw the real cursor around every grab, so at ten
// grabs a second the customer sees it flicker. It exists to include layered windows; with
// desktop composition (always on since Windows 8, and on Windows 7 with Aero) the screen DC
// reads the composed desktop, layered windows included, so it buys nothing there. Without
// composition (Windows 7 basic theme) layered windows (menus, tooltips, some whole
// programs) would be missing, which is worse than a flicker: keep it there.
DWORD blit_flags() {
  BOOL composed = FALSE;
  if (SUCCEEDED(DwmIsCompositionEnabled(&composed)) && composed) return SRCCOPY;
  return SRCCOPY | CAPTUREBLT;
}

class GdiCapturer final : public ScreenCapturer {
 public:
  ~GdiCapturer() override { release(); }

  std::vector<MonitorRect> list_monitors() override {
    std::vector<MonitorRect> out;
    if (!EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&out)))
      throw std::runtime_error(win::last_error("EnumDisplayMonitors"));
    if (out.empty()) {
      out.push_back({GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                     GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)});
    }
    return out;
  }

  void grab(const MonitorRect& area, BgrxFrame& out) override {
    if (area.width <= 0 || area.height <= 0) throw std::runtime_error("capture area is empty");
    std::lock_guard lock(mutex_);
    follow_input_desktop();
    if (!memory_dc_ || width_ != area.width || height_ != area.height) {
      release();
      create(area.width, area.height);
    }
    // The screen DC is taken per grab: it belongs to the calling thread and its desktop.
    HDC screen = GetDC(nullptr);
    if (!screen) throw std::runtime_error(win::last_error("GetDC"));
    BOOL ok = BitBlt(memory_dc_, 0, 0, area.width, area.height, screen, area.left, area.top,
                     blit_flags());
    std::string failure = ok ? "" : win::last_error("BitBlt");
    ReleaseDC(nullptr, screen);
    if (!ok) {
      release();  // a lost DC (mode change, desktop switch) is recreated on the next grab
      // BitBlt of the screen fails while another desktop (UAC, Ctrl+Alt+Del) has the input.
      throw DesktopUnavailable(failure);
    }
    draw_cursor(area);
    GdiFlush();
    out.width = area.width;
    out.height = area.height;
    out.stride = area.width * 4;
    out.pixels.resize(static_cast<std::size_t>(out.stride) * out.height);
    std::memcpy(out.pixels.data(), bits_, out.pixels.size());
  }

 private:
  // The pointer as the customer sees it, drawn with its own mask and colour planes (DI_NORMAL),
  // so monochrome and inverting cursors (the I-beam) look as on screen. A hidden or suppressed
  // cursor (CURSOR_SHOWING clear) draws nothing; DrawIconEx clips to the bitmap.
  void draw_cursor(const MonitorRect& area) {
    CURSORINFO info{};
    info.cbSize = sizeof info;
    if (!GetCursorInfo(&info) || !(info.flags & CURSOR_SHOWING) || !info.hCursor) return;
    if (info.hCursor != cursor_) {
      ICONINFO icon{};
      if (!GetIconInfo(info.hCursor, &icon)) return;
      if (icon.hbmMask) DeleteObject(icon.hbmMask);
      if (icon.hbmColor) DeleteObject(icon.hbmColor);
      cursor_ = info.hCursor;
      hotspot_ = {static_cast<LONG>(icon.xHotspot), static_cast<LONG>(icon.yHotspot)};
    }
    const int x = info.ptScreenPos.x - hotspot_.x - area.left;
    const int y = info.ptScreenPos.y - hotspot_.y - area.top;
    // Cursors are at most a few hundred pixels across: one wholly off this monitor is skipped.
    if (x >= area.width || y >= area.height || x < -512 || y < -512) return;
    DrawIconEx(memory_dc_, x, y, info.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
  }

  void create(int width, int height) {
    memory_dc_ = CreateCompatibleDC(nullptr);
    if (!memory_dc_) throw std::runtime_error(win::last_error("CreateCompatibleDC"));
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
    bmi.bmiHeader.biWidth = width;
    bmi.bmiHeader.biHeight = -height;  // top-down rows
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    bitmap_ = CreateDIBSection(memory_dc_, &bmi, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (!bitmap_ || !bits_) {
      std::string failure = win::last_error("CreateDIBSection");
      release();
      throw std::runtime_error(failure);
    }
    previous_ = SelectObject(memory_dc_, bitmap_);
    width_ = width;
    height_ = height;
  }

  void release() {
    if (memory_dc_ && previous_) SelectObject(memory_dc_, previous_);
    if (bitmap_) DeleteObject(bitmap_);
    if (memory_dc_) DeleteDC(memory_dc_);
    memory_dc_ = nullptr;
    bitmap_ = nullptr;
    previous_ = nullptr;
    bits_ = nullptr;
    width_ = height_ = 0;
  }

  std::mutex mutex_;
  HDC memory_dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  void* bits_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  HCURSOR cursor_ = nullptr;  // the shape whose hotspot is below
  POINT hotspot_{};
};

}  // namespace

std::unique_ptr<ScreenCapturer> ScreenCapturer::Create() {
  ensure_per_monitor_dpi_awareness();
  if (GetSystemMetrics(SM_CXVIRTUALSCREEN) <= 0) throw PortUnavailable("no screen to capture");
  return std::make_unique<GdiCapturer>();
}

}  // namespace quorvel::session
