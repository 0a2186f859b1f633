// The plain Win32 native layer, under RendererCore. The window paints backgrounds, labels,
// images and rules itself at the core's rectangles; entries are EDIT controls and buttons
// owner-drawn BUTTONs placed at theirs. Layout pixels are pixels at 96 DPI: the window is
// per-monitor DPI aware (v2) and multiplies every rectangle and font by its monitor's
// DPI / 96 (dpi_win32.cpp). Fonts are in font_win32.cpp. Every painted text also has a
// STATIC child carrying it, so screen readers find the texts as the controls they read;
// the STATIC paints what the window would paint there.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "adhoc/toolkit/win32/dpi_win32.hpp"
#include "core/platform/port_unavailable.hpp"
#include "core/platform/win32_error.hpp"
#include "adhoc/toolkit/win32/font_win32.hpp"
#include "adhoc/toolkit/renderer_core.hpp"
#include "adhoc/toolkit/text_render.hpp"
#include "adhoc/toolkit/window_native.hpp"
#include "core/text/utf16_win32.hpp"

namespace quorvel::adhoc {
namespace {

using namespace win32;

constexpr UINT WM_APP_POSTED = WM_APP + 1;
constexpr UINT WM_APP_CONSOLE_END = WM_APP + 2;  // wParam: the console's control event
constexpr wchar_t CLASS_NAME[] = L"QuorvelAdhocWindow";

using utf16::narrow;
using utf16::widen;

COLORREF cref(Rgb c) { return RGB(c.r, c.g, c.b); }

// What the system's end says for the log: WM_ENDSESSION's lParam flags.
std::string end_session_why(LPARAM lp) {
  if (lp & ENDSESSION_CLOSEAPP) return "Windows closes the program (an update or installer)";
  if (lp & ENDSESSION_LOGOFF) return "Windows is logging the user off";
  return "Windows is shutting down or restarting";
}

// A console's close and Ctrl+C end the session as a log-off does. The handler runs on a
// thread of the system's: it hands the event to the window thread and waits for the end
// to be done, since for a close the process ends when the handler returns (or 5 s after
// the event).
class ConsoleEnd {
 public:
  static void watch(HWND window) {
    static const bool installed = [] {
      done() = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      return SetConsoleCtrlHandler(&ConsoleEnd::handler, TRUE) != FALSE;
    }();
    (void)installed;
    target().store(window);
  }
  static void unwatch(HWND window) {
    HWND expected = window;
    if (target().compare_exchange_strong(expected, nullptr) && done()) SetEvent(done());
  }
  static void handled() {
    if (done()) SetEvent(done());
  }
  static std::string why(WPARAM event) {
    return event == CTRL_CLOSE_EVENT ? "the console window was closed" : "Ctrl+C in the console";
  }

 private:
  static std::atomic<HWND>& target() {
    static std::atomic<HWND> h{nullptr};
    return h;
  }
  static HANDLE& done() {
    static HANDLE h = nullptr;
    return h;
  }
  static BOOL WINAPI handler(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
      return FALSE;  // log-off and shutdown come to the window as WM_ENDSESSION
    HWND h = target().load();
    if (!h || !done()) return FALSE;  // no window: the default, the process ends
    ResetEvent(done());
    if (!PostMessageW(h, WM_APP_CONSOLE_END, event, 0)) return FALSE;
    WaitForSingleObject(done(), 4500);
    return TRUE;
  }
};

class Win32Window final : public NativeWindow, private Painter {
 public:
  Win32Window(NativeHost& host, std::shared_ptr<PostQueue> posts)
      : host_(host), posts_(std::move(posts)) {
    become_dpi_aware();
    instance_ = GetModuleHandleW(nullptr);
    static bool registered = false;
    if (!registered) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &Win32Window::wnd_proc;
      wc.hInstance = instance_;
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(1));
      wc.lpszClassName = CLASS_NAME;
      if (!RegisterClassExW(&wc)) {
        const DWORD e = GetLastError();
        if (e != ERROR_CLASS_ALREADY_EXISTS)
          throw WindowError("RegisterClassExW failed: " + platform::win32_error_text(e));
      }
      registered = true;
    }
    measure_dc_ = CreateCompatibleDC(nullptr);
    if (!measure_dc_) throw WindowError("CreateCompatibleDC failed");
    dpi_ = monitor_dpi(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
  }

  ~Win32Window() override {
    close();
    fonts_.clear();
    for (auto& [c, b] : brushes_) DeleteObject(b);
    if (caret_bitmap_) DeleteObject(caret_bitmap_);
    if (measure_dc_) DeleteDC(measure_dc_);
  }

  Size screen_size() override {
    UINT dpi = monitor_dpi(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
    return Size{MulDiv(GetSystemMetrics(SM_CXSCREEN), 96, static_cast<int>(dpi)),
                MulDiv(GetSystemMetrics(SM_CYSCREEN), 96, static_cast<int>(dpi))};
  }

  void open(const WindowSpec& window) override {
    style_ = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    if (window.resizable) style_ |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    ex_style_ = window.topmost ? WS_EX_TOPMOST : 0;
    resizable_ = window.resizable;
    width_ = window.width, height_ = window.height;
    HWND h = CreateWindowExW(ex_style_, CLASS_NAME, widen(window.title).c_str(), style_,
                             CW_USEDEFAULT, CW_USEDEFAULT, scale(window.width, dpi_),
                             scale(window.height, dpi_), nullptr, nullptr, instance_, this);
    if (!h)
      throw WindowError("CreateWindowExW failed: " + platform::win32_error_text(GetLastError()));
    hwnd_.store(h);
    dpi_ = window_dpi(h);
    place_window(window.width, window.height, window.x, window.y);
    ShowWindow(h, SW_SHOWNORMAL);
    // Focus rings hidden until the keyboard is used, unless the system's setting shows them
    // always (the dialog manager does this for dialogs; this window is not one). A button
    // gets the focus only by Tab, which shows them, or by a click, which should not.
    // Wine workaround: Wine 8 changes no UI state for WM_CHANGEUISTATE (measured: state 0
    // after UIS_INITIALIZE and after UIS_SET, keyboard cues off, and no ODS_NOFOCUSRECT),
    // so the state is also kept here (hide_focus_) and set outright rather than from the
    // last input; on Windows that differs only after a start from the keyboard, where the
    // first Tab shows the ring anyway.
    BOOL cues = FALSE;
    if (SystemParametersInfoW(SPI_GETKEYBOARDCUES, 0, &cues, 0) && !cues) {
      hide_focus_ = true;
      SendMessageW(h, WM_CHANGEUISTATE, MAKEWPARAM(UIS_SET, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);
    }
    UpdateWindow(h);
    for (auto& [id, ms] : pending_timers_) SetTimer(h, id, ms, nullptr);
    pending_timers_.clear();
    // Work posted before the window existed had nobody to wake.
    PostMessageW(h, WM_APP_POSTED, 0, 0);
    ConsoleEnd::watch(h);
  }

  void place(int width, int height, int x, int y) override {
    if (!hwnd_) return;
    width_ = width, height_ = height;
    place_window(width, height, x, y);
  }

  void clear_controls() override {
    for (auto& [id, n] : natives_) DestroyWindow(n.hwnd);
    natives_.clear();
  }

  void begin_screen(Rgb, int, int) override {}

  void make_entry(ControlId id, const Widget& w, Rect rect, Rect content) override {
    if (!hwnd_) return;
    Native n = child(id, WidgetKind::Entry, L"EDIT", w.text, ES_CENTER | ES_AUTOHSCROLL);
    n.accepted = w.text;
    SendMessageW(n.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(fonts(w.font).primary()), FALSE);
    SendMessageW(n.hwnd, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, 0);
    add(std::move(n), rect, content);
  }

  void make_button(ControlId id, const Widget& w, Rect rect, Rect content) override {
    if (!hwnd_) return;
    add(child(id, WidgetKind::Button, L"BUTTON", w.text, BS_OWNERDRAW), rect, content);
  }

  void make_label(ControlId id, const Widget& w, Rect rect, Rect content) override {
    if (!hwnd_) return;
    // SS_NOPREFIX: an '&' in a message is text, not a mnemonic (for the reader's name too).
    add(child(id, WidgetKind::Text, L"STATIC", w.text, SS_LEFT | SS_NOPREFIX), rect, content);
  }

  void end_screen() override {
    // New buttons take the window's focus-ring state (hidden until the keyboard is used).
    auto state = static_cast<UINT>(SendMessageW(hwnd_, WM_QUERYUISTATE, 0, 0));
    for (auto& [id, n] : natives_)
      SendMessageW(n.hwnd, WM_UPDATEUISTATE,
                   MAKEWPARAM((state & UISF_HIDEFOCUS) ? UIS_SET : UIS_CLEAR, UISF_HIDEFOCUS), 0);
  }

  void move(ControlId id, Rect rect, Rect content) override {
    auto it = natives_.find(id);
    if (it == natives_.end()) return;
    it->second.rect = rect;
    it->second.content = content;
    position(it->second);
  }

  std::string control_text(ControlId id) override {
    auto it = natives_.find(id);
    return it == natives_.end() ? std::string() : window_text(it->second.hwnd);
  }

  void set_control_text(ControlId id, const std::string& text) override {
    auto it = natives_.find(id);
    if (it == natives_.end()) return;
    Native& n = it->second;
    if (n.kind == WidgetKind::Text) {
      SetWindowTextW(n.hwnd, widen(text).c_str());
      InvalidateRect(n.hwnd, nullptr, FALSE);
      return;
    }
    n.accepted = text;
    std::wstring t = widen(text);
    n.restoring = true;
    SetWindowTextW(n.hwnd, t.c_str());
    n.restoring = false;
  }

  void focus(ControlId id) override {
    if (auto it = natives_.find(id); it != natives_.end()) SetFocus(it->second.hwnd);
  }

  // Only while this window is active: SetFocus would activate it otherwise, and a screen
  // shown while the customer works elsewhere must not take the keyboard (the panel).
  void focus_none() override {
    HWND h = hwnd_.load();
    if (h && GetActiveWindow() == h) SetFocus(h);
  }

  void announce(ControlId id, bool alert) override {
    auto it = natives_.find(id);
    if (it == natives_.end()) return;
    NotifyWinEvent(alert ? EVENT_SYSTEM_ALERT : EVENT_OBJECT_NAMECHANGE, it->second.hwnd,
                   OBJID_WINDOW, CHILDID_SELF);
  }

  // The process is per-monitor DPI aware, so ClientToScreen gives physical pixels: the
  // desktop coordinates GDI captures in.
  std::optional<Rect> to_desktop(Rect r) override {
    HWND h = hwnd_.load();
    if (!h || !IsWindowVisible(h)) return std::nullopt;
    POINT origin{0, 0};
    if (!ClientToScreen(h, &origin)) return std::nullopt;
    const int x0 = scale(r.x, dpi_), y0 = scale(r.y, dpi_);
    return Rect{origin.x + x0, origin.y + y0, scale(r.x + r.w, dpi_) - x0,
                scale(r.y + r.h, dpi_) - y0};
  }

  void invalidate() override {
    if (HWND h = hwnd_.load()) InvalidateRect(h, nullptr, FALSE);
    // The labels paint the window's picture under them; the window's own paint skips them.
    for (auto& [id, n] : natives_)
      if (n.kind == WidgetKind::Text) InvalidateRect(n.hwnd, nullptr, FALSE);
  }

  void arm_timer(TimerId id, std::chrono::milliseconds delay) override {
    UINT ms =
        static_cast<UINT>(std::clamp<long long>(delay.count(), USER_TIMER_MINIMUM, 0x7FFFFFFF));
    if (HWND h = hwnd_.load()) {
      SetTimer(h, static_cast<UINT_PTR>(id), ms, nullptr);
    } else {
      pending_timers_[static_cast<UINT_PTR>(id)] = ms;
    }
  }

  void disarm_timer(TimerId id) override {
    if (HWND h = hwnd_.load()) KillTimer(h, static_cast<UINT_PTR>(id));
    pending_timers_.erase(static_cast<UINT_PTR>(id));
  }

  void wake() override {
    // Before open() there is no window yet: open() posts the wake-up itself.
    if (HWND h = hwnd_.load()) PostMessageW(h, WM_APP_POSTED, 0, 0);
  }

  bool wait_events() override {
    if (!hwnd_) return false;
    MSG msg;
    if (GetMessageW(&msg, nullptr, 0, 0) <= 0) return false;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    return true;
  }

  void close() override {
    pending_timers_.clear();
    HWND h = hwnd_.exchange(nullptr);
    if (!h) return;
    ConsoleEnd::unwatch(h);
    DestroyWindow(h);
    natives_.clear();
    // Wake the event loop if it is waiting in another message's absence.
    PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
  }

  Size measure_text(const Font& font, const std::string& text, int wrap_px) override {
    const FontSet& fs = fonts(font);
    TextLayout t = lay_out_text(fs, text, wrap_px > 0 ? scale(wrap_px, dpi_) : 0);
    return Size{unscale(t.w, dpi_), unscale(t.h, dpi_)};
  }

  HWND hwnd() const { return hwnd_.load(); }
  double scale_now() const { return dpi_ / 96.0; }

 private:
  struct Native {
    ControlId id = 0;
    WidgetKind kind = WidgetKind::Entry;
    HWND hwnd = nullptr;
    Rect rect, content;    // layout pixels, window coordinates
    RECT device{};         // where it sits, device pixels of the client area
    std::string accepted;  // Entry: the last text the filter let through
    DWORD saved_sel = 0;   // Entry: selection before the edit being checked
    bool restoring = false;
    bool hovered = false;
  };

  static std::string window_text(HWND h) {
    int n = GetWindowTextLengthW(h);
    std::wstring w(static_cast<std::size_t>(n) + 1, L'\0');
    GetWindowTextW(h, w.data(), n + 1);
    w.resize(static_cast<std::size_t>(n));
    return narrow(w);
  }

  const FontSet& fonts(const Font& f) {
    auto key = std::make_tuple(f.family, f.size_pt, f.bold, dpi_);
    auto it = fonts_.find(key);
    if (it == fonts_.end())
      it = fonts_.emplace(key, std::make_unique<FontSet>(measure_dc_, f, dpi_)).first;
    return *it->second;
  }

  HBRUSH brush(Rgb c) {
    COLORREF k = cref(c);
    auto it = brushes_.find(k);
    if (it == brushes_.end()) it = brushes_.emplace(k, CreateSolidBrush(k)).first;
    return it->second;
  }

  // A child control of the window, hidden until laid out.
  Native child(ControlId id, WidgetKind kind, const wchar_t* window_class, const std::string& text,
               DWORD style) const {
    Native n;
    n.id = id;
    n.kind = kind;
    n.hwnd = CreateWindowExW(0, window_class, widen(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0,
                             0, 0, 0, hwnd_, nullptr, instance_, nullptr);
    return n;
  }

  void add(Native n, Rect rect, Rect content) {
    n.rect = rect;
    n.content = content;
    subclass(n.hwnd);
    position(natives_.emplace(n.id, std::move(n)).first->second);
  }

  void position(Native& n) {
    // The EDIT covers the content box; the window paints the padding around it.
    RECT r = to_device(n.kind == WidgetKind::Entry ? n.content : n.rect, dpi_);
    n.device = r;
    SetWindowPos(n.hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(n.hwnd, nullptr, TRUE);
  }

  // Client area of width x height layout pixels; (x, y) is the outer top-left corner.
  void place_window(int width, int height, std::optional<int> x, std::optional<int> y) {
    RECT r{0, 0, scale(width, dpi_), scale(height, dpi_)};
    if (auto adj = DpiApi::get().adjust) {
      adj(&r, style_, FALSE, ex_style_, dpi_);
    } else {
      AdjustWindowRectEx(&r, style_, FALSE, ex_style_);
    }
    UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    int px = 0, py = 0;
    if (x && y) {
      UINT pdpi = monitor_dpi(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
      px = scale(*x, pdpi), py = scale(*y, pdpi);
    } else {
      flags |= SWP_NOMOVE;
    }
    SetWindowPos(hwnd_, nullptr, px, py, r.right - r.left, r.bottom - r.top, flags);
  }

  void draw_text(HDC dc, const Widget& w, RECT area) {
    const FontSet& fs = fonts(w.font);
    TextLayout t = lay_out_text(fs, w.text, w.wrap_px > 0 ? scale(w.wrap_px, dpi_) : 0);
    int aw = area.right - area.left, ah = area.bottom - area.top;
    int bx = area.left + (aw - t.w) / 2;
    int y = area.top + (ah - t.h) / 2;
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, cref(w.fg));
    SetTextAlign(dc, TA_BASELINE | TA_LEFT | TA_NOUPDATECP);
    // A clip region is in device units: shifted by the origin a label's paint sets.
    POINT org{0, 0};
    GetViewportOrgEx(dc, &org);
    HRGN clip =
        CreateRectRgn(area.left + org.x, area.top + org.y, area.right + org.x, area.bottom + org.y);
    SelectClipRgn(dc, clip);
    for (std::size_t i = 0; i < t.lines.size(); ++i, y += fs.line_height()) {
      int x = w.justify == Justify::Center ? bx + (t.w - t.widths[i]) / 2 : bx;
      for (const auto& run :
           text::split_runs(t.lines[i], [&fs](char32_t c) { return fs.pick(c); })) {
        fs.draw_run(dc, run.font, run.text, x, y + fs.ascent());
        x += fs.run_width(dc, run.font, run.text);
      }
    }
    SelectClipRgn(dc, nullptr);
    DeleteObject(clip);
  }

  void draw_image(HDC dc, const Widget& w, RECT content) {
    const RgbaImage& img = *w.image;
    auto rgb = text::blend_over(img, w.bg);
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(img.width) * img.height * 4);
    for (std::size_t i = 0; i < static_cast<std::size_t>(img.width) * img.height; ++i) {
      bgra[i * 4] = rgb[i * 3 + 2];
      bgra[i * 4 + 1] = rgb[i * 3 + 1];
      bgra[i * 4 + 2] = rgb[i * 3];
      bgra[i * 4 + 3] = 255;
    }
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = img.width;
    bi.bmiHeader.biHeight = -img.height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    int dw = scale(img.width, dpi_), dh = scale(img.height, dpi_);
    int x = content.left + ((content.right - content.left) - dw) / 2;
    int y = content.top + ((content.bottom - content.top) - dh) / 2;
    SetStretchBltMode(dc, HALFTONE);
    SetBrushOrgEx(dc, 0, 0, nullptr);
    StretchDIBits(dc, x, y, dw, dh, 0, 0, img.width, img.height, bgra.data(), &bi, DIB_RGB_COLORS,
                  SRCCOPY);
  }

  // Painter, for paint().
  void clear(Rgb c) override {
    RECT client;
    GetClientRect(hwnd_, &client);
    FillRect(paint_dc_, &client, brush(c));
  }
  void fill(Rect r, Rgb c) override {
    RECT d = to_device(r, dpi_);
    FillRect(paint_dc_, &d, brush(c));
  }
  void text(const Widget& w, Rect content) override {
    draw_text(paint_dc_, w, to_device(content, dpi_));
  }
  void image(const Widget& w, Rect, Rect content) override {
    draw_image(paint_dc_, w, to_device(content, dpi_));
  }

  void paint() {
    PAINTSTRUCT ps;
    HDC wdc = BeginPaint(hwnd_, &ps);
    RECT client;
    GetClientRect(hwnd_, &client);
    // Drawn off screen first so a relayout never flickers.
    HDC dc = CreateCompatibleDC(wdc);
    HBITMAP bmp = CreateCompatibleBitmap(wdc, client.right, client.bottom);
    HGDIOBJ old = SelectObject(dc, bmp);
    paint_dc_ = dc;
    host_.paint(*this);
    paint_dc_ = nullptr;
    BitBlt(wdc, 0, 0, client.right, client.bottom, dc, 0, 0, SRCCOPY);
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
    EndPaint(hwnd_, &ps);
  }

  // A label paints the window's own picture of its rectangle, so it looks as if it were
  // not there.
  void paint_label(HWND h, const Native& n) {
    PAINTSTRUCT ps;
    HDC wdc = BeginPaint(h, &ps);
    const int w = n.device.right - n.device.left, hh = n.device.bottom - n.device.top;
    if (w > 0 && hh > 0) {
      HDC dc = CreateCompatibleDC(wdc);
      HBITMAP bmp = CreateCompatibleBitmap(wdc, w, hh);
      HGDIOBJ old = SelectObject(dc, bmp);
      SetViewportOrgEx(dc, -n.device.left, -n.device.top, nullptr);
      paint_dc_ = dc;
      host_.paint(*this);
      paint_dc_ = nullptr;
      SetViewportOrgEx(dc, 0, 0, nullptr);
      BitBlt(wdc, 0, 0, w, hh, dc, 0, 0, SRCCOPY);
      SelectObject(dc, old);
      DeleteObject(bmp);
      DeleteDC(dc);
    }
    EndPaint(h, &ps);
  }

  // Tab and Shift+Tab, from a control or from the window itself.
  void tab_from(std::optional<ControlId> from) {
    // The keyboard is in use: focus rings show from now on, as in a dialog (the focused
    // button may stay the same one, so it is drawn again).
    if (hide_focus_) {
      hide_focus_ = false;
      for (auto& [id, n] : natives_)
        if (n.kind == WidgetKind::Button) InvalidateRect(n.hwnd, nullptr, FALSE);
    }
    SendMessageW(hwnd_, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
    auto to = host_.tab_target(from, GetKeyState(VK_SHIFT) < 0);
    if (!to) return;
    auto it = natives_.find(*to);
    if (it == natives_.end()) return;
    SetFocus(it->second.hwnd);
    if (it->second.kind == WidgetKind::Entry) SendMessageW(it->second.hwnd, EM_SETSEL, 0, -1);
  }

  std::optional<ControlId> focused_control() {
    Native* n = native_of(GetFocus());
    if (!n || n->kind == WidgetKind::Text) return std::nullopt;
    return n->id;
  }

  // A paste into a digits entry: the clipboard's text as the entry takes it, put in as if
  // typed, so the filter sees the edit. False: not handled here.
  bool paste_digits(HWND h, Native& n) {
    const Widget* w = host_.widget_of(n.id);
    if (!w || !w->digits) return false;
    std::wstring clip;
    if (OpenClipboard(hwnd_)) {
      if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
          clip = p;
          GlobalUnlock(data);
        }
      }
      CloseClipboard();
    }
    std::string text = host_.pasted_text(n.id, narrow(clip));
    // Nothing left (only separators, or no text): the field keeps what it has.
    if (!text.empty())
      SendMessageW(h, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(widen(text).c_str()));
    return true;
  }

  void draw_button(const DRAWITEMSTRUCT& di) {
    Native* n = native_of(di.hwndItem);
    const Widget* w = n ? host_.widget_of(n->id) : nullptr;
    if (!w) return;
    bool active = (di.itemState & ODS_SELECTED) || n->hovered;
    Rgb bg = active ? w->active_bg.value_or(w->bg) : w->bg;
    FillRect(di.hDC, &di.rcItem, brush(bg));
    RECT content = to_device(n->content, dpi_);
    RECT rect = to_device(n->rect, dpi_);
    OffsetRect(&content, -rect.left, -rect.top);
    draw_text(di.hDC, *w, content);
    // The system's focus rectangle, unless the UI state hides it (mouse use so far).
    if ((di.itemState & ODS_FOCUS) && !(di.itemState & ODS_NOFOCUSRECT) && !hide_focus_) {
      RECT ring = di.rcItem;
      const int inset = std::max(1, scale(3, dpi_));
      InflateRect(&ring, -inset, -inset);
      SetTextColor(di.hDC, RGB(0, 0, 0));
      SetBkColor(di.hDC, RGB(255, 255, 255));
      DrawFocusRect(di.hDC, &ring);
    }
  }

  Native* native_of(HWND h) {
    for (auto& [id, n] : natives_)
      if (n.hwnd == h) return &n;
    return nullptr;
  }

  // Every change of an entry's text comes through here before it is shown: a refused
  // text is put back, with the selection it had.
  void entry_changed(HWND h) {
    Native* n = native_of(h);
    if (!n || n->restoring) return;
    std::string now = window_text(h);
    if (now == n->accepted) return;
    // Digits of other scripts, however they came (keys, an input method), as 0-9.
    std::string mapped = host_.typed_text(n->id, now);
    if (mapped != now && host_.edit_accepted(n->id, mapped)) {
      const DWORD sel = static_cast<DWORD>(SendMessageW(h, EM_GETSEL, 0, 0));
      const int after_caret = GetWindowTextLengthW(h) - static_cast<int>(HIWORD(sel));
      const std::wstring wide = widen(mapped);
      n->accepted = mapped;
      n->restoring = true;
      SetWindowTextW(h, wide.c_str());
      const int caret = std::max(0, static_cast<int>(wide.size()) - after_caret);
      SendMessageW(h, EM_SETSEL, caret, caret);
      n->restoring = false;
      return;
    }
    if (host_.edit_accepted(n->id, now)) {
      n->accepted = now;
      return;
    }
    n->restoring = true;
    SetWindowTextW(h, widen(n->accepted).c_str());
    SendMessageW(h, EM_SETSEL, LOWORD(n->saved_sel), HIWORD(n->saved_sel));
    n->restoring = false;
  }

  // Actions run from the message loop, never inside the control that asked for them:
  // they may replace the screen and so destroy that control.
  void defer(std::function<void()> fn) {
    if (!fn) return;
    if (posts_->push(std::move(fn))) wake();
  }

  void set_caret(HWND edit) {
    // A caret is XORed onto the field: this bitmap makes it FG_WHITE on the field's colour.
    Native* n = native_of(edit);
    if (!n) return;
    const Widget* w = host_.widget_of(n->id);
    if (!w) return;
    const FontSet& fs = fonts(w->font);
    int cw = std::max(1, scale(2, dpi_)), ch = fs.line_height();
    Rgb bg = w->bg;
    if (caret_bitmap_) DeleteObject(caret_bitmap_);
    std::vector<std::uint32_t> px(static_cast<std::size_t>(cw) * ch,
                                  (static_cast<std::uint32_t>(FG_WHITE.r ^ bg.r) << 16) |
                                      (static_cast<std::uint32_t>(FG_WHITE.g ^ bg.g) << 8) |
                                      (FG_WHITE.b ^ bg.b));
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = cw;
    bi.bmiHeader.biHeight = -ch;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    HDC dc = GetDC(edit);
    caret_bitmap_ = CreateDIBitmap(dc, &bi.bmiHeader, CBM_INIT, px.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(edit, dc);
    CreateCaret(edit, caret_bitmap_, cw, ch);
    ShowCaret(edit);
  }

  static LRESULT CALLBACK control_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Win32Window*>(GetPropW(h, L"quorvel.tk"));
    auto orig = reinterpret_cast<WNDPROC>(GetPropW(h, L"quorvel.proc"));
    if (!self || !orig) return DefWindowProcW(h, m, wp, lp);
    Native* n = self->native_of(h);
    if (m == WM_NCDESTROY) {
      RemovePropW(h, L"quorvel.tk");
      RemovePropW(h, L"quorvel.proc");
      SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(orig));
      return CallWindowProcW(orig, h, m, wp, lp);
    }
    if (n && n->kind == WidgetKind::Text) {
      if (m == WM_PAINT) {
        self->paint_label(h, *n);
        return 0;
      }
      if (m == WM_ERASEBKGND) return 1;
    } else if (n && n->kind == WidgetKind::Entry) {
      switch (m) {
        case WM_KEYDOWN:
          if (wp == VK_RETURN) {
            self->defer(self->host_.return_action(n->id));
            return 0;
          }
          if (wp == VK_TAB) {
            self->tab_from(n->id);
            return 0;
          }
          n->saved_sel = static_cast<DWORD>(SendMessageW(h, EM_GETSEL, 0, 0));
          break;
        case WM_CHAR:
          if (wp == L'\r' || wp == L'\n' || wp == L'\t') return 0;  // handled on key down
          n->saved_sel = static_cast<DWORD>(SendMessageW(h, EM_GETSEL, 0, 0));
          break;
        case WM_PASTE:
          n->saved_sel = static_cast<DWORD>(SendMessageW(h, EM_GETSEL, 0, 0));
          if (self->paste_digits(h, *n)) return 0;
          break;
        case WM_CUT:
        case WM_CLEAR:
        case WM_UNDO:
        case EM_UNDO:
        case EM_REPLACESEL:
        case WM_IME_CHAR:
          n->saved_sel = static_cast<DWORD>(SendMessageW(h, EM_GETSEL, 0, 0));
          break;
        case WM_SETFOCUS: {
          LRESULT r = CallWindowProcW(orig, h, m, wp, lp);
          self->set_caret(h);
          return r;
        }
        default:
          break;
      }
    } else if (n && n->kind == WidgetKind::Button) {
      // Space is the BUTTON's own (BN_CLICKED on release); Return and Tab are ours.
      if (m == WM_KEYDOWN && wp == VK_TAB) {
        self->tab_from(n->id);
        return 0;
      }
      if (m == WM_KEYDOWN && wp == VK_RETURN) {
        self->defer(self->host_.enter_action(n->id));
        return 0;
      }
      if (m == WM_CHAR && (wp == L'\t' || wp == L'\r' || wp == L'\n')) return 0;
      if (m == WM_MOUSEMOVE && !n->hovered) {
        n->hovered = true;
        TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, h, 0};
        TrackMouseEvent(&t);
        InvalidateRect(h, nullptr, FALSE);
      } else if (m == WM_MOUSELEAVE) {
        n->hovered = false;
        InvalidateRect(h, nullptr, FALSE);
      }
    }
    return CallWindowProcW(orig, h, m, wp, lp);
  }

  void subclass(HWND h) {
    SetPropW(h, L"quorvel.tk", this);
    auto orig =
        SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32Window::control_proc));
    SetPropW(h, L"quorvel.proc", reinterpret_cast<HANDLE>(orig));
  }

  void dpi_changed(UINT dpi, const RECT* suggested) {
    dpi_ = dpi;
    RECT r{0, 0, scale(width_, dpi_), scale(height_, dpi_)};
    if (auto adj = DpiApi::get().adjust) adj(&r, style_, FALSE, ex_style_, dpi_);
    SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, r.right - r.left,
                 r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
    for (auto& [id, n] : natives_)
      if (const Widget* w = host_.widget_of(id); w && n.kind == WidgetKind::Entry)
        SendMessageW(n.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(fonts(w->font).primary()), FALSE);
    host_.relayout();
    // The caret was made for the old size.
    if (HWND f = GetFocus(); f && native_of(f) && native_of(f)->kind == WidgetKind::Entry)
      set_caret(f);
  }

  LRESULT handle(UINT m, WPARAM wp, LPARAM lp) {
    HWND h = hwnd_.load();
    switch (m) {
      case WM_PAINT:
        paint();
        return 0;
      case WM_ERASEBKGND:
        return 1;
      case WM_SIZE:
        // Only a resizable window follows the user; a fixed one keeps its layout size.
        if (resizable_ && wp != SIZE_MINIMIZED) {
          int w = MulDiv(LOWORD(lp), 96, static_cast<int>(dpi_)),
              hh = MulDiv(HIWORD(lp), 96, static_cast<int>(dpi_));
          if (w != width_ || hh != height_) {
            width_ = w, height_ = hh;
            host_.resized(w, hh);
          }
        }
        break;
      case WM_CLOSE:
        host_.close_requested();
        return 0;
      case WM_UPDATEUISTATE:
        // The system's own changes (Alt shows the cues on Windows) reach the ring too.
        if (HIWORD(wp) & UISF_HIDEFOCUS) {
          if (LOWORD(wp) == UIS_CLEAR) hide_focus_ = false;
          if (LOWORD(wp) == UIS_SET) hide_focus_ = true;
          for (auto& [id, n] : natives_)
            if (n.kind == WidgetKind::Button) InvalidateRect(n.hwnd, nullptr, FALSE);
        }
        break;
      // The session's end is allowed (no shutdown block); the notice goes at WM_ENDSESSION,
      // and the process may be ended as soon as that returns.
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        if (wp) host_.system_ending(end_session_why(lp));
        return 0;
      case WM_APP_CONSOLE_END:
        host_.system_ending(ConsoleEnd::why(wp));
        ConsoleEnd::handled();
        return 0;
      case WM_TIMER: {
        KillTimer(h, wp);
        host_.timer_fired(static_cast<TimerId>(wp));
        return 0;
      }
      case WM_APP_POSTED: {
        std::shared_ptr<PostQueue> q = posts_;
        q->drain();
        return 0;
      }
      case WM_COMMAND: {
        HWND ctl = reinterpret_cast<HWND>(lp);
        Native* n = native_of(ctl);
        if (!n) break;
        if (n->kind == WidgetKind::Button && HIWORD(wp) == BN_CLICKED) {
          defer(host_.click_action(n->id));
          return 0;
        }
        if (n->kind == WidgetKind::Entry && HIWORD(wp) == EN_UPDATE) {
          entry_changed(ctl);
          return 0;
        }
        break;
      }
      case WM_DRAWITEM:
        draw_button(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
        return TRUE;
      case WM_CTLCOLOREDIT: {
        Native* n = native_of(reinterpret_cast<HWND>(lp));
        const Widget* w = n ? host_.widget_of(n->id) : nullptr;
        if (!w) break;
        HDC dc = reinterpret_cast<HDC>(wp);
        SetTextColor(dc, cref(w->fg));
        SetBkColor(dc, cref(w->bg));
        return reinterpret_cast<LRESULT>(brush(w->bg));
      }
      case WM_SETCURSOR: {
        Native* n = native_of(reinterpret_cast<HWND>(wp));
        const Widget* w = n ? host_.widget_of(n->id) : nullptr;
        if (w && w->hand_cursor && LOWORD(lp) == HTCLIENT) {
          SetCursor(LoadCursorW(nullptr, IDC_HAND));
          return TRUE;
        }
        break;
      }
      case WM_SETFOCUS:
        if (auto id = host_.focus_entry()) {
          focus(*id);
          return 0;
        }
        break;
      // Keys while the window itself has the focus (no entry on the screen, no button
      // chosen yet): Tab picks a button, Return runs the screen's default. Esc and Space do
      // nothing here.
      case WM_KEYDOWN:
        if (wp == VK_TAB) {
          tab_from(focused_control());
          return 0;
        }
        if (wp == VK_RETURN) {
          defer(host_.enter_action(focused_control()));
          return 0;
        }
        break;
      case 0x02E0: {  // WM_DPICHANGED
        dpi_changed(HIWORD(wp), reinterpret_cast<const RECT*>(lp));
        return 0;
      }
      default:
        break;
    }
    return DefWindowProcW(h, m, wp, lp);
  }

  static LRESULT CALLBACK wnd_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (m == WM_NCDESTROY) SetWindowLongPtrW(h, GWLP_USERDATA, 0);
    if (!self || self->hwnd_.load() != h) return DefWindowProcW(h, m, wp, lp);
    return self->handle(m, wp, lp);
  }

  NativeHost& host_;
  std::shared_ptr<PostQueue> posts_;
  HINSTANCE instance_ = nullptr;
  std::atomic<HWND> hwnd_{nullptr};
  HDC measure_dc_ = nullptr;
  HDC paint_dc_ = nullptr;  // while paint() runs
  UINT dpi_ = 96;
  DWORD style_ = 0, ex_style_ = 0;
  bool resizable_ = false;
  bool hide_focus_ = false;              // focus rings hidden until the keyboard is used
  int width_ = 0, height_ = 0;           // client area, layout pixels
  std::map<ControlId, Native> natives_;  // creation order: drawing order
  std::map<std::tuple<std::string, int, bool, UINT>, std::unique_ptr<FontSet>> fonts_;
  std::map<COLORREF, HBRUSH> brushes_;
  HBITMAP caret_bitmap_ = nullptr;
  std::map<UINT_PTR, UINT> pending_timers_;  // armed before the window existed
};

}  // namespace

std::unique_ptr<WindowToolkit> WindowToolkit::Create() {
  try {
    return std::make_unique<RendererCore>([](NativeHost& host, std::shared_ptr<PostQueue> posts) {
      return std::make_unique<Win32Window>(host, std::move(posts));
    });
  } catch (const WindowError& e) {
    throw PortUnavailable(e.what());
  }
}

void* native_window_handle(WindowToolkit& toolkit) {
  RendererCore* core = renderer_core(toolkit);
  auto* native = core ? dynamic_cast<Win32Window*>(&core->native()) : nullptr;
  return native ? native->hwnd() : nullptr;
}

double native_scale(WindowToolkit& toolkit) {
  RendererCore* core = renderer_core(toolkit);
  auto* native = core ? dynamic_cast<Win32Window*>(&core->native()) : nullptr;
  return native ? native->scale_now() : 1.0;
}

}  // namespace quorvel::adhoc
