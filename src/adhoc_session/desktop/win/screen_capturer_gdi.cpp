#include <windows.h>
#include <dwmapi.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "adhoc_session/desktop/screen_capturer.hpp"
#include "core/platform/port_unavailable.hpp"
#include "adhoc_session/desktop/win/win_dpi.hpp"
#include "adhoc_session/desktop/win/win_text.hpp"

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

// A 32-bit top-down DIB section a grab draws into. Frames hold it while they show its
// picture (its bits are lent to them, so a grab needs no copy); the last holder deletes it,
// on any thread: it is selected into the capturer's DC only during a grab.
struct Dib {
  HBITMAP bitmap = nullptr;
  void* bits = nullptr;
  int width = 0, height = 0;
  Dib() = default;
  Dib(const Dib&) = delete;
  ~Dib() {
    if (bitmap) DeleteObject(bitmap);
  }
};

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
    if (!memory_dc_) {
      memory_dc_ = CreateCompatibleDC(nullptr);
      if (!memory_dc_) throw std::runtime_error(win::last_error("CreateCompatibleDC"));
    }
    const std::shared_ptr<Dib> dib = dib_for(area, out);
    // Selected for this grab only: a bitmap still selected into a DC cannot be deleted.
    HGDIOBJ before = SelectObject(memory_dc_, dib->bitmap);
    if (!before || before == HGDI_ERROR) throw std::runtime_error(win::last_error("SelectObject"));
    // The screen DC is taken per grab: it belongs to the calling thread and its desktop.
    HDC screen = GetDC(nullptr);
    if (!screen) {
      std::string failure = win::last_error("GetDC");
      SelectObject(memory_dc_, before);
      throw std::runtime_error(failure);
    }
    BOOL ok = BitBlt(memory_dc_, 0, 0, area.width, area.height, screen, area.left, area.top,
                     blit_flags());
    std::string failure = ok ? "" : win::last_error("BitBlt");
    ReleaseDC(nullptr, screen);
    if (ok) draw_cursor(area);
    // GDI must be done with the bits before anyone reads them.
    GdiFlush();
    SelectObject(memory_dc_, before);
    if (!ok) {
      release();  // a lost DC (mode change, desktop switch) is recreated on the next grab
      // BitBlt of the screen fails while another desktop (UAC, Ctrl+Alt+Del) has the input.
      throw DesktopUnavailable(failure);
    }
    const std::size_t bytes = static_cast<std::size_t>(area.width) * 4 * area.height;
    if (out.pixels.lender() != dib.get())
      out.pixels.lend(dib, static_cast<std::uint8_t*>(dib->bits), bytes, bytes);
    out.width = area.width;
    out.height = area.height;
    out.stride = area.width * 4;
    out.pixels.resize(bytes);
    drop_unheld(area);
  }

 private:
  static bool fits(const Dib& d, const MonitorRect& area) {
    return d.width == area.width && d.height == area.height;
  }

  // The DIB to grab area into for out: the one out already shows, when it fits (the frames
  // that take turns, this grab and the last, keep one each), else one no frame holds, else
  // a new one.
  std::shared_ptr<Dib> dib_for(const MonitorRect& area, const BgrxFrame& out) {
    for (const auto& d : dibs_)
      if (d.get() == out.pixels.lender() && fits(*d, area)) return d;
    for (const auto& d : dibs_)
      if (d.use_count() == 1 && fits(*d, area)) return d;
    auto d = std::make_shared<Dib>();
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
    bmi.bmiHeader.biWidth = area.width;
    bmi.bmiHeader.biHeight = -area.height;  // top-down rows
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    d->bitmap = CreateDIBSection(memory_dc_, &bmi, DIB_RGB_COLORS, &d->bits, nullptr, 0);
    if (!d->bitmap || !d->bits) throw std::runtime_error(win::last_error("CreateDIBSection"));
    d->width = area.width;
    d->height = area.height;
    dibs_.push_back(d);
    return d;
  }

  // Of the DIBs no frame holds any more, one that fits area stays as a spare; the rest go.
  void drop_unheld(const MonitorRect& area) {
    bool spare = false;
    for (std::size_t i = 0; i < dibs_.size();) {
      if (dibs_[i].use_count() == 1 && (spare || !fits(*dibs_[i], area))) {
        dibs_.erase(dibs_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      spare = spare || dibs_[i].use_count() == 1;
      ++i;
    }
  }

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

  // The DC goes; DIBs frames still hold are deleted by the last of them.
  void release() {
    dibs_.clear();
    if (memory_dc_) DeleteDC(memory_dc_);
    memory_dc_ = nullptr;
  }

  std::mutex mutex_;
  HDC memory_dc_ = nullptr;
  std::vector<std::shared_ptr<Dib>> dibs_;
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
