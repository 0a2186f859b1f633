// WindowToolkit on plain Win32. The window paints backgrounds, labels, images and rules
// itself at layout()'s rectangles; entries are EDIT controls and buttons owner-drawn
// BUTTONs placed at theirs. Layout pixels are pixels at 96 DPI: the window is per-monitor
// DPI aware (v2) and multiplies every rectangle and font by its monitor's DPI / 96.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adhoc/text_render.hpp"
#include "adhoc/toolkit_testing.hpp"
#include "adhoc/window.hpp"
#include "core/text/utf16.hpp"
#include "core/text/utf16_win32.hpp"

namespace quorvel::adhoc {
namespace {

// Carries no payload: the functions wait in the PostQueue, and this message only tells the window
// thread to drain it.
constexpr UINT WM_APP_POSTED = WM_APP + 1;
constexpr wchar_t CLASS_NAME[] = L"QuorvelAdhocWindow";

using utf16::narrow;
using utf16::widen;

std::wstring to_utf16(std::u32string_view s) { return utf16::encode<std::wstring>(s); }

// COLORREF keeps red in its low byte, so BRAND_BLUE 0d6efd becomes 0x00fd6e0d. The value is also
// the key of brushes_.
COLORREF cref(Rgb c) { return RGB(c.r, c.g, c.b); }

// ---- DPI ---------------------------------------------------------------------------

// Looked up at run time: older systems lack them, and then everything is 96 DPI.
struct DpiApi {
  BOOL(WINAPI* set_context)(HANDLE) = nullptr;
  UINT(WINAPI* for_window)(HWND) = nullptr;
  BOOL(WINAPI* adjust)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
  HRESULT(WINAPI* for_monitor)(HMONITOR, int, UINT*, UINT*) = nullptr;

  static const DpiApi& get() {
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
      if (HMODULE shcore = LoadLibraryW(L"shcore.dll"))
        a.for_monitor = reinterpret_cast<decltype(a.for_monitor)>(
            reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
      return a;
    }();
    return api;
  }
};

void become_dpi_aware() {
  static bool done = false;
  if (done) return;
  done = true;
  // The manifest already says per-monitor v2; this covers a build run without it.
  if (auto set = DpiApi::get().set_context) set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));
}

UINT system_dpi() {
  HDC dc = GetDC(nullptr);
  int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
  if (dc) ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

UINT monitor_dpi(HMONITOR mon) {
  UINT x = 0, y = 0;
  if (auto f = DpiApi::get().for_monitor; f && mon && SUCCEEDED(f(mon, 0 /* effective */, &x, &y)) && x) return x;
  return system_dpi();
}

UINT window_dpi(HWND hwnd) {
  if (auto f = DpiApi::get().for_window; f && hwnd)
    if (UINT d = f(hwnd)) return d;
  return system_dpi();
}

int scale(int v, UINT dpi) { return MulDiv(v, static_cast<int>(dpi), 96); }
// Device pixels back to layout pixels, rounded up so nothing measured gets clipped.
int unscale(int v, UINT dpi) { return static_cast<int>((static_cast<long long>(v) * 96 + dpi - 1) / dpi); }

RECT to_device(Rect r, UINT dpi) {
  return RECT{scale(r.x, dpi), scale(r.y, dpi), scale(r.x + r.w, dpi), scale(r.y + r.h, dpi)};
}

// ---- fonts -------------------------------------------------------------------------

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The font's own glyphs outside the Basic Multilingual Plane, from its 'cmap' table
// (format 12). GDI's GetGlyphIndicesW only takes UTF-16 units one at a time, and drawing
// a surrogate pair as text shows two boxes under Wine.
struct WideCmap {
  struct Group {
    std::uint32_t first, last, glyph;
  };
  std::vector<Group> groups;

  static WideCmap read(HDC dc) {
    WideCmap m;
    const DWORD tag = 'c' | ('m' << 8) | ('a' << 16) | (static_cast<DWORD>('p') << 24);
    DWORD n = GetFontData(dc, tag, 0, nullptr, 0);
    if (n == GDI_ERROR || n < 4) return m;
    std::vector<std::uint8_t> b(n);
    if (GetFontData(dc, tag, 0, b.data(), n) != n) return m;
    std::uint16_t tables = be16(&b[2]);
    for (std::uint16_t i = 0; i < tables && 4 + 8u * i + 8 <= n; ++i) {
      const std::uint8_t* rec = &b[4 + 8u * i];
      std::uint32_t off = be32(rec + 4);
      if (off + 16 > n || be16(&b[off]) != 12) continue;
      std::uint32_t count = be32(&b[off + 12]);
      if (off + 16 + 12ull * count > n) continue;
      for (std::uint32_t g = 0; g < count; ++g) {
        const std::uint8_t* q = &b[off + 16 + 12 * g];
        m.groups.push_back(Group{be32(q), be32(q + 4), be32(q + 8)});
      }
      break;
    }
    return m;
  }
  WORD glyph(char32_t cp) const {
    for (const auto& g : groups)
      if (cp >= g.first && cp <= g.last) return static_cast<WORD>(g.glyph + (cp - g.first));
    return 0;
  }
};

struct Face {
  HFONT font = nullptr;
  WideCmap wide;
  bool last_resort = false;  // draws coloured symbols as hatched outlines
};

// The fonts one Font draws with at one DPI: [0] the text face, then faces carrying the
// symbols it lacks.
class FontSet {
 public:
  FontSet(HDC dc, const Font& font, UINT dpi) : dc_(dc) {
    int px = -MulDiv(font.size_pt, static_cast<int>(dpi), 72);
    bool mono = _wcsicmp(widen(font.family).c_str(), L"Consolas") == 0 || font.family.find("Mono") != std::string::npos;
    std::vector<std::wstring> names{widen(font.family)};
    if (mono) {
      names.insert(names.end(), {L"DejaVu Sans Mono", L"Courier New"});
    } else {
      names.insert(names.end(), {L"Tahoma", L"DejaVu Sans", L"Arial"});
    }
    for (const auto& n : names) {
      HFONT f = make(n, px, font.bold);
      if (actual_face(f) == n || &n == &names.back()) {
        add(f);
        break;
      }
      DeleteObject(f);
    }
    for (const wchar_t* n : {L"Segoe UI Emoji", L"Segoe UI Symbol", L"Symbola"}) {
      HFONT f = make(n, px, false);
      if (_wcsicmp(actual_face(f).c_str(), n) == 0) {
        add(f);
        faces_.back().last_resort = _wcsicmp(n, L"Symbola") == 0;
      } else {
        DeleteObject(f);
      }
    }
    HGDIOBJ old = SelectObject(dc_, faces_[0].font);
    GetTextMetricsW(dc_, &tm_);
    SelectObject(dc_, old);
  }
  ~FontSet() {
    for (auto& f : faces_) DeleteObject(f.font);
  }
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;

  HFONT primary() const { return faces_[0].font; }
  int line_height() const { return tm_.tmHeight; }
  int ascent() const { return tm_.tmAscent; }

  bool has(int i, char32_t cp) const {
    auto key = std::make_pair(i, cp);
    if (auto it = has_cache_.find(key); it != has_cache_.end()) return it->second;
    bool r;
    if (cp >= 0x10000) {
      r = faces_[i].wide.glyph(cp) != 0;
    } else {
      HGDIOBJ old = SelectObject(dc_, faces_[i].font);
      wchar_t ch = static_cast<wchar_t>(cp);
      WORD g = 0xFFFF;
      r = GetGlyphIndicesW(dc_, &ch, 1, &g, GGI_MARK_NONEXISTING_GLYPHS) == 1 && g != 0xFFFF;
      SelectObject(dc_, old);
    }
    has_cache_[key] = r;
    return r;
  }
  int face_count() const { return static_cast<int>(faces_.size()); }
  bool last_resort(int i) const { return faces_[i].last_resort; }
  int pick(char32_t cp) const { return text::pick_face(*this, cp); }
  std::u32string prepare(std::u32string s) const { return text::with_plain_symbols(*this, std::move(s)); }

  // Symbol faces are drawn by glyph index, so characters past U+FFFF work too.
  std::vector<WORD> glyphs(int i, std::u32string_view s) const {
    std::vector<WORD> out;
    HGDIOBJ old = SelectObject(dc_, faces_[i].font);
    for (char32_t c : s) {
      WORD g = 0;
      if (c >= 0x10000) {
        g = faces_[i].wide.glyph(c);
      } else {
        wchar_t ch = static_cast<wchar_t>(c);
        GetGlyphIndicesW(dc_, &ch, 1, &g, 0);
      }
      out.push_back(g);
    }
    SelectObject(dc_, old);
    return out;
  }

  int run_width(HDC dc, int i, std::u32string_view s) const {
    HGDIOBJ old = SelectObject(dc, faces_[i].font);
    SIZE sz{};
    if (i == 0) {
      std::wstring w = to_utf16(s);
      GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &sz);
    } else {
      auto g = glyphs(i, s);
      GetTextExtentPointI(dc, g.data(), static_cast<int>(g.size()), &sz);
    }
    SelectObject(dc, old);
    return sz.cx;
  }
  int width(std::u32string_view s) const {
    int w = 0;
    for (const auto& run : text::split_runs(s, [this](char32_t c) { return pick(c); }))
      w += run_width(dc_, run.font, run.text);
    return w;
  }
  void draw_run(HDC dc, int i, std::u32string_view s, int x, int baseline) const {
    HGDIOBJ old = SelectObject(dc, faces_[i].font);
    if (i == 0) {
      std::wstring w = to_utf16(s);
      ExtTextOutW(dc, x, baseline, 0, nullptr, w.c_str(), static_cast<UINT>(w.size()), nullptr);
    } else {
      auto g = glyphs(i, s);
      ExtTextOutW(dc, x, baseline, ETO_GLYPH_INDEX, nullptr, reinterpret_cast<LPCWSTR>(g.data()),
                  static_cast<UINT>(g.size()), nullptr);
    }
    SelectObject(dc, old);
  }

 private:
  static HFONT make(const std::wstring& face, int px, bool bold) {
    LOGFONTW lf{};
    lf.lfHeight = px;
    lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfOutPrecision = OUT_TT_PRECIS;
    lf.lfQuality = CLEARTYPE_QUALITY;
    lstrcpynW(lf.lfFaceName, face.c_str(), LF_FACESIZE);
    return CreateFontIndirectW(&lf);
  }
  std::wstring actual_face(HFONT f) const {
    HGDIOBJ old = SelectObject(dc_, f);
    wchar_t name[LF_FACESIZE] = {};
    GetTextFaceW(dc_, LF_FACESIZE, name);
    SelectObject(dc_, old);
    return name;
  }
  void add(HFONT f) {
    Face face;
    face.font = f;
    HGDIOBJ old = SelectObject(dc_, f);
    face.wide = WideCmap::read(dc_);
    SelectObject(dc_, old);
    faces_.push_back(std::move(face));
  }

  HDC dc_;
  std::vector<Face> faces_;
  TEXTMETRICW tm_{};
  mutable std::map<std::pair<int, char32_t>, bool> has_cache_;
};

struct TextLayout {
  std::vector<std::u32string> lines;
  std::vector<int> widths;
  int w = 0, h = 0;  // device pixels
};

TextLayout lay_out_text(const FontSet& fs, const std::string& utf8, int wrap_device_px) {
  TextLayout t;
  std::u32string s = fs.prepare(text::decode_utf8(utf8));
  t.lines = text::wrap_lines(s, wrap_device_px, [&fs](std::u32string_view v) { return fs.width(v); });
  for (const auto& l : t.lines) {
    t.widths.push_back(fs.width(l));
    t.w = std::max(t.w, t.widths.back());
  }
  t.h = static_cast<int>(t.lines.size()) * fs.line_height();
  return t;
}

struct PostQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool closed = false;
};

class Win32Toolkit final : public WindowToolkit {
 public:
  Win32Toolkit() {
    become_dpi_aware();
    instance_ = GetModuleHandleW(nullptr);
    static bool registered = false;
    if (!registered) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &Win32Toolkit::wnd_proc;
      wc.hInstance = instance_;
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(1));
      wc.lpszClassName = CLASS_NAME;
      if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw WindowError("RegisterClassExW failed: " + std::to_string(GetLastError()));
      registered = true;
    }
    measure_dc_ = CreateCompatibleDC(nullptr);
    if (!measure_dc_) throw WindowError("CreateCompatibleDC failed");
    posts_ = std::make_shared<PostQueue>();
    dpi_ = monitor_dpi(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
  }

  ~Win32Toolkit() override {
    destroy();
    fonts_.clear();
    for (auto& [c, b] : brushes_) DeleteObject(b);
    if (caret_bitmap_) DeleteObject(caret_bitmap_);
    if (measure_dc_) DeleteDC(measure_dc_);
  }

  Size screen_size() override {
    UINT dpi = monitor_dpi(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
    // At 144 DPI a screen 1920 device pixels wide is reported as 1920 * 96 / 144 = 1280 layout
    // pixels.
    return Size{MulDiv(GetSystemMetrics(SM_CXSCREEN), 96, static_cast<int>(dpi)),
                MulDiv(GetSystemMetrics(SM_CYSCREEN), 96, static_cast<int>(dpi))};
  }

  void create(const WindowSpec& geom) override {
    if (hwnd_ || destroyed_) return;
    spec_ = geom;
    style_ = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    if (geom.resizable) style_ |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    ex_style_ = geom.topmost ? WS_EX_TOPMOST : 0;
    screen_.bg = geom.bg;
    HWND h = CreateWindowExW(ex_style_, CLASS_NAME, widen(geom.title).c_str(), style_, CW_USEDEFAULT, CW_USEDEFAULT,
                             scale(geom.width, dpi_), scale(geom.height, dpi_), nullptr, nullptr, instance_, this);
    if (!h) throw WindowError("CreateWindowExW failed: " + std::to_string(GetLastError()));
    hwnd_.store(h);
    dpi_ = window_dpi(h);
    place(geom.width, geom.height, geom.x, geom.y);
    ShowWindow(h, SW_SHOWNORMAL);
    UpdateWindow(h);
    for (auto& [id, p] : pending_timers_) SetTimer(h, id, p.first, nullptr);
    pending_timers_.clear();
    PostMessageW(h, WM_APP_POSTED, 0, 0);
  }

  void set_geometry(int width, int height, int x, int y) override {
    if (!hwnd_ || destroyed_) return;
    spec_.width = width, spec_.height = height;
    place(width, height, x, y);
    rebuild();
  }

  void show(Screen screen) override {
    if (!hwnd_ || destroyed_) return;
    screen_ = std::move(screen);
    rebuild();
    for (auto& n : natives_)
      if (n.geom->kind == WidgetKind::Entry && n.geom->focus) {
        SetFocus(n.hwnd);
        break;
      }
  }

  void append(Screen screen) override {
    if (!hwnd_ || destroyed_) return;
    keep_entry_texts();
    show(append_screen(screen_, screen));
  }

  void set_text(const std::string& id, const std::string& text) override {
    if (!hwnd_ || destroyed_ || id.empty()) return;
    Widget* w = find(screen_.widgets, id);
    if (!w) return;
    w->text = text;
    for (auto& n : natives_) {
      if (n.geom != w) continue;
      n.accepted = text;
      std::wstring t = widen(text);
      n.restoring = true;
      SetWindowTextW(n.hwnd, t.c_str());
      n.restoring = false;
    }
    relayout();
  }

  std::string entry_text(const std::string& id) override {
    for (auto& n : natives_)
      if (n.geom->kind == WidgetKind::Entry && n.geom->id == id) return window_text(n.hwnd);
    return "";
  }

  TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> fn) override {
    if (destroyed_) return 0;
    TimerId id = ++next_timer_;
    UINT ms = static_cast<UINT>(std::clamp<long long>(delay.count(), USER_TIMER_MINIMUM, 0x7FFFFFFF));
    timers_[id] = std::move(fn);
    if (hwnd_) {
      SetTimer(hwnd_, static_cast<UINT_PTR>(id), ms, nullptr);
    } else {
      pending_timers_[static_cast<UINT_PTR>(id)] = {ms, 0};
    }
    return id;
  }

  void cancel_timer(TimerId id) override {
    if (timers_.erase(id) && hwnd_) KillTimer(hwnd_, static_cast<UINT_PTR>(id));
    pending_timers_.erase(static_cast<UINT_PTR>(id));
  }

  void post_to_ui(std::function<void()> fn) override {
    std::shared_ptr<PostQueue> q = posts_;
    {
      std::lock_guard<std::mutex> lock(q->mutex);
      if (q->closed) return;
      q->items.push_back(std::move(fn));
    }
    // Before create() there is no window yet: create() posts the wake-up itself.
    if (HWND h = hwnd_.load()) PostMessageW(h, WM_APP_POSTED, 0, 0);
  }

  void set_close_handler(std::function<void()> fn) override { close_handler_ = std::move(fn); }

  void run() override {
    MSG msg;
    while (!destroyed_ && hwnd_) {
      BOOL r = GetMessageW(&msg, nullptr, 0, 0);
      if (r <= 0) break;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  void destroy() override {
    if (destroyed_) return;
    destroyed_ = true;
    {
      std::lock_guard<std::mutex> lock(posts_->mutex);
      posts_->closed = true;
      posts_->items.clear();
    }
    HWND h = hwnd_.exchange(nullptr);
    if (h) {
      for (auto& [id, fn] : timers_) KillTimer(h, static_cast<UINT_PTR>(id));
      DestroyWindow(h);
    }
    timers_.clear();
    natives_.clear();
    // Wake run() if it is waiting in another message's absence.
    PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
  }

  bool destroyed() const override { return destroyed_; }

  Size measure(const Font& font, const std::string& text, int wrap_px) override {
    const FontSet& fs = fonts(font);
    TextLayout t = lay_out_text(fs, text, wrap_px > 0 ? scale(wrap_px, dpi_) : 0);
    return Size{unscale(t.w, dpi_), unscale(t.h, dpi_)};
  }

  Screen current_screen() {
    keep_entry_texts();
    return screen_;
  }

  std::optional<NativeWindowInfo> info() const {
    HWND h = hwnd_.load();
    if (!h || !IsWindowVisible(h)) return std::nullopt;
    POINT p{0, 0};
    ClientToScreen(h, &p);
    NativeWindowInfo info;
    info.client_x = p.x;
    info.client_y = p.y;
    info.scale = dpi_ / 96.0;
    info.width = spec_.width;
    info.height = spec_.height;
    int n = GetWindowTextLengthW(h);
    std::wstring title(static_cast<std::size_t>(n) + 1, L'\0');
    GetWindowTextW(h, title.data(), n + 1);
    title.resize(static_cast<std::size_t>(n));
    info.title = narrow(title);
    info.topmost = (GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
    info.resizable = (GetWindowLongPtrW(h, GWL_STYLE) & WS_THICKFRAME) != 0;
    return info;
  }

  bool simulate_dpi_change(int dpi) {
    HWND h = hwnd_.load();
    if (!h) return false;
    RECT r;
    GetWindowRect(h, &r);
    SendMessageW(h, 0x02E0 /* WM_DPICHANGED */, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&r));
    return true;
  }

  void request_close() {
    // The close button arrives as this system command.
    if (HWND h = hwnd_.load()) PostMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0);
  }

 private:
  struct Native {
    const Widget* geom = nullptr;
    HWND hwnd = nullptr;
    Rect rect, content;      // layout pixels, window coordinates
    std::string accepted;    // Entry: the last text the filter let through
    DWORD saved_sel = 0;     // Entry: selection before the edit being checked
    // True while this class itself replaces the text, so that entry_changed() does not check it.
    bool restoring = false;
    bool hovered = false;
  };

  static Widget* find(std::vector<Widget>& ws, const std::string& id) {
    for (auto& w : ws) {
      if (w.id == id) return &w;
      if (Widget* c = find(w.children, id)) return c;
    }
    return nullptr;
  }

  static std::string window_text(HWND h) {
    // The length excludes the terminator that GetWindowTextW writes: for "abc" n is 3, the buffer
    // holds 4 and is then cut back to 3.
    int n = GetWindowTextLengthW(h);
    std::wstring w(static_cast<std::size_t>(n) + 1, L'\0');
    GetWindowTextW(h, w.data(), n + 1);
    w.resize(static_cast<std::size_t>(n));
    return narrow(w);
  }

  const FontSet& fonts(const Font& f) {
    auto key = std::make_tuple(f.family, f.size_pt, f.bold, dpi_);
    auto it = fonts_.find(key);
    if (it == fonts_.end()) it = fonts_.emplace(key, std::make_unique<FontSet>(measure_dc_, f, dpi_)).first;
    return *it->second;
  }

  // Brushes stay owned by the cache. The one returned for WM_CTLCOLOREDIT is used by the system
  // after handle() returns, so callers must not delete it.
  HBRUSH brush(Rgb c) {
    COLORREF k = cref(c);
    auto it = brushes_.find(k);
    if (it == brushes_.end()) it = brushes_.emplace(k, CreateSolidBrush(k)).first;
    return it->second;
  }

  Measure measurer() {
    return [this](const Font& f, const std::string& t, int wrap) { return measure(f, t, wrap); };
  }

  // Client area of width x height layout pixels; (x, y) is the outer top-left corner.
  void place(int width, int height, std::optional<int> x, std::optional<int> y) {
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

  void keep_entry_texts() {
    for (auto& n : natives_)
      if (n.geom->kind == WidgetKind::Entry) const_cast<Widget*>(n.geom)->text = window_text(n.hwnd);
  }

  void rebuild() {
    keep_entry_texts();
    for (auto& n : natives_) DestroyWindow(n.hwnd);
    natives_.clear();
    boxes_ = layout(screen_, spec_.width, spec_.height, measurer());
    for (const auto& p : flatten(screen_, boxes_)) {
      const Widget& w = *p.widget;
      if (w.kind != WidgetKind::Entry && w.kind != WidgetKind::Button) continue;
      Native n;
      n.geom = &w;
      n.rect = p.box->rect;
      n.content = p.box->content;
      if (w.kind == WidgetKind::Entry) {
        n.hwnd = CreateWindowExW(0, L"EDIT", widen(w.text).c_str(), WS_CHILD | WS_VISIBLE | ES_CENTER | ES_AUTOHSCROLL,
                                 0, 0, 0, 0, hwnd_, nullptr, instance_, nullptr);
        n.accepted = w.text;
        SendMessageW(n.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(fonts(w.font).primary()), FALSE);
        SendMessageW(n.hwnd, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, 0);
      } else {
        n.hwnd = CreateWindowExW(0, L"BUTTON", widen(w.text).c_str(), WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 0, 0, 0, 0,
                                 hwnd_, nullptr, instance_, nullptr);
      }
      subclass(n.hwnd);
      natives_.push_back(std::move(n));
    }
    position_natives();
    InvalidateRect(hwnd_, nullptr, FALSE);
  }

  void relayout() {
    boxes_ = layout(screen_, spec_.width, spec_.height, measurer());
    std::size_t i = 0;
    for (const auto& p : flatten(screen_, boxes_)) {
      if (i < natives_.size() && natives_[i].geom == p.widget) {
        natives_[i].rect = p.box->rect;
        natives_[i].content = p.box->content;
        ++i;
      }
    }
    position_natives();
    InvalidateRect(hwnd_, nullptr, FALSE);
  }

  void position_natives() {
    for (auto& n : natives_) {
      // The EDIT covers the content box; the window paints the padding around it.
      RECT r = to_device(n.geom->kind == WidgetKind::Entry ? n.content : n.rect, dpi_);
      SetWindowPos(n.hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
      InvalidateRect(n.hwnd, nullptr, TRUE);
    }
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
    HRGN clip = CreateRectRgnIndirect(&area);
    SelectClipRgn(dc, clip);
    for (std::size_t i = 0; i < t.lines.size(); ++i, y += fs.line_height()) {
      int x = w.justify == Justify::Center ? bx + (t.w - t.widths[i]) / 2 : bx;
      for (const auto& run : text::split_runs(t.lines[i], [&fs](char32_t c) { return fs.pick(c); })) {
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
    StretchDIBits(dc, x, y, dw, dh, 0, 0, img.width, img.height, bgra.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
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
    FillRect(dc, &client, brush(screen_.bg));
    for (const auto& p : flatten(screen_, boxes_)) {
      const Widget& w = *p.widget;
      if (w.kind == WidgetKind::Button) continue;
      RECT r = to_device(p.box->rect, dpi_);
      FillRect(dc, &r, brush(w.bg));
      if (w.kind == WidgetKind::Text) draw_text(dc, w, to_device(p.box->content, dpi_));
      if (w.kind == WidgetKind::Image && w.image && w.image->width > 0 && w.image->height > 0)
        draw_image(dc, w, to_device(p.box->content, dpi_));
    }
    BitBlt(wdc, 0, 0, client.right, client.bottom, dc, 0, 0, SRCCOPY);
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
    EndPaint(hwnd_, &ps);
  }

  void draw_button(const DRAWITEMSTRUCT& di) {
    Native* n = native_of(di.hwndItem);
    if (!n) return;
    const Widget& w = *n->geom;
    bool active = (di.itemState & ODS_SELECTED) || n->hovered;
    Rgb bg = active ? w.active_bg.value_or(w.bg) : w.bg;
    FillRect(di.hDC, &di.rcItem, brush(bg));
    RECT content = to_device(n->content, dpi_);
    RECT rect = to_device(n->rect, dpi_);
    OffsetRect(&content, -rect.left, -rect.top);
    draw_text(di.hDC, w, content);
  }

  Native* native_of(HWND h) {
    for (auto& n : natives_)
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
    auto filter = n->geom->filter;
    if (!filter || filter(now)) {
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
    post_to_ui(std::move(fn));
  }

  void set_caret(HWND edit) {
    // A caret is XORed onto the field: this bitmap makes it FG_WHITE on the field's colour.
    Native* n = native_of(edit);
    if (!n) return;
    const FontSet& fs = fonts(n->geom->font);
    int cw = std::max(1, scale(2, dpi_)), ch = fs.line_height();
    Rgb bg = n->geom->bg;
    if (caret_bitmap_) DeleteObject(caret_bitmap_);
    std::vector<std::uint32_t> px(static_cast<std::size_t>(cw) * ch,
                                  (static_cast<std::uint32_t>(FG_WHITE.r ^ bg.r) << 16) |
                                      (static_cast<std::uint32_t>(FG_WHITE.g ^ bg.g) << 8) | (FG_WHITE.b ^ bg.b));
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
    auto* self = reinterpret_cast<Win32Toolkit*>(GetPropW(h, L"quorvel.tk"));
    auto orig = reinterpret_cast<WNDPROC>(GetPropW(h, L"quorvel.proc"));
    if (!self || !orig) return DefWindowProcW(h, m, wp, lp);
    Native* n = self->native_of(h);
    if (m == WM_NCDESTROY) {
      RemovePropW(h, L"quorvel.tk");
      RemovePropW(h, L"quorvel.proc");
      SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(orig));
      return CallWindowProcW(orig, h, m, wp, lp);
    }
    if (n && n->geom->kind == WidgetKind::Entry) {
      switch (m) {
        case WM_KEYDOWN:
          if (wp == VK_RETURN) {
            self->defer(n->geom->on_return);
            return 0;
          }
          n->saved_sel = static_cast<DWORD>(SendMessageW(h, EM_GETSEL, 0, 0));
          break;
        case WM_CHAR:
          if (wp == L'\r' || wp == L'\n') return 0;  // no beep; handled on key down
          [[fallthrough]];
        case WM_PASTE:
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
    } else if (n && n->geom->kind == WidgetKind::Button) {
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
    auto orig = SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32Toolkit::control_proc));
    SetPropW(h, L"quorvel.proc", reinterpret_cast<HANDLE>(orig));
  }

  void drain() {
    std::shared_ptr<PostQueue> q = posts_;
    while (true) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (q->closed || q->items.empty()) return;
        fn = std::move(q->items.front());
        q->items.pop_front();
      }
      if (fn) fn();
    }
  }

  void dpi_changed(UINT dpi, const RECT* suggested) {
    dpi_ = dpi;
    RECT r{0, 0, scale(spec_.width, dpi_), scale(spec_.height, dpi_)};
    if (auto adj = DpiApi::get().adjust) adj(&r, style_, FALSE, ex_style_, dpi_);
    SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    for (auto& n : natives_)
      if (n.geom->kind == WidgetKind::Entry)
        SendMessageW(n.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(fonts(n.geom->font).primary()), FALSE);
    relayout();
    // The caret was made for the old size.
    if (HWND f = GetFocus(); f && native_of(f) && native_of(f)->geom->kind == WidgetKind::Entry) set_caret(f);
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
        if (spec_.resizable && wp != SIZE_MINIMIZED) {
          int w = MulDiv(LOWORD(lp), 96, static_cast<int>(dpi_)), hh = MulDiv(HIWORD(lp), 96, static_cast<int>(dpi_));
          if (w != spec_.width || hh != spec_.height) {
            spec_.width = w, spec_.height = hh;
            relayout();
          }
        }
        break;
      case WM_CLOSE:
        if (auto fn = close_handler_) {
          fn();
        } else {
          destroy();
        }
        return 0;
      case WM_TIMER: {
        TimerId id = static_cast<TimerId>(wp);
        KillTimer(h, wp);
        auto it = timers_.find(id);
        if (it == timers_.end()) return 0;
        auto fn = std::move(it->second);
        timers_.erase(it);
        if (fn) fn();
        return 0;
      }
      case WM_APP_POSTED:
        drain();
        return 0;
      case WM_COMMAND: {
        HWND ctl = reinterpret_cast<HWND>(lp);
        Native* n = native_of(ctl);
        if (!n) break;
        if (n->geom->kind == WidgetKind::Button && HIWORD(wp) == BN_CLICKED) {
          defer(n->geom->on_click);
          return 0;
        }
        if (n->geom->kind == WidgetKind::Entry && HIWORD(wp) == EN_UPDATE) {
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
        if (!n) break;
        HDC dc = reinterpret_cast<HDC>(wp);
        SetTextColor(dc, cref(n->geom->fg));
        SetBkColor(dc, cref(n->geom->bg));
        return reinterpret_cast<LRESULT>(brush(n->geom->bg));
      }
      case WM_SETCURSOR: {
        Native* n = native_of(reinterpret_cast<HWND>(wp));
        if (n && n->geom->hand_cursor && LOWORD(lp) == HTCLIENT) {
          SetCursor(LoadCursorW(nullptr, IDC_HAND));
          return TRUE;
        }
        break;
      }
      case WM_SETFOCUS:
        for (auto& n : natives_)
          if (n.geom->kind == WidgetKind::Entry && n.geom->focus) {
            SetFocus(n.hwnd);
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
    auto* self = reinterpret_cast<Win32Toolkit*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (m == WM_NCDESTROY) SetWindowLongPtrW(h, GWLP_USERDATA, 0);
    if (!self || self->hwnd_.load() != h) return DefWindowProcW(h, m, wp, lp);
    return self->handle(m, wp, lp);
  }

  HINSTANCE instance_ = nullptr;
  std::atomic<HWND> hwnd_{nullptr};
  HDC measure_dc_ = nullptr;
  UINT dpi_ = 96;
  DWORD style_ = 0, ex_style_ = 0;
  WindowSpec spec_;
  Screen screen_;
  std::vector<Box> boxes_;
  std::vector<Native> natives_;
  std::map<std::tuple<std::string, int, bool, UINT>, std::unique_ptr<FontSet>> fonts_;
  std::map<COLORREF, HBRUSH> brushes_;
  HBITMAP caret_bitmap_ = nullptr;
  std::map<TimerId, std::function<void()>> timers_;
  std::map<UINT_PTR, std::pair<UINT, int>> pending_timers_;
  TimerId next_timer_ = 0;
  std::shared_ptr<PostQueue> posts_;
  std::function<void()> close_handler_;
  bool destroyed_ = false;
};

}  // namespace

std::unique_ptr<WindowToolkit> make_window_toolkit() { return std::make_unique<Win32Toolkit>(); }

std::optional<NativeWindowInfo> native_window_info(WindowToolkit& toolkit) {
  auto* tk = dynamic_cast<Win32Toolkit*>(&toolkit);
  if (!tk) return std::nullopt;
  return tk->info();
}

void request_close(WindowToolkit& toolkit) {
  if (auto* tk = dynamic_cast<Win32Toolkit*>(&toolkit)) tk->request_close();
}

bool simulate_dpi_change(WindowToolkit& toolkit, int dpi) {
  auto* tk = dynamic_cast<Win32Toolkit*>(&toolkit);
  return tk && tk->simulate_dpi_change(dpi);
}

void set_clipboard_text(WindowToolkit&, const std::string& utf8) {
  std::wstring w = widen(utf8);
  if (!OpenClipboard(nullptr)) return;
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
  auto* tk = dynamic_cast<Win32Toolkit*>(&toolkit);
  if (!tk || tk->destroyed()) return std::nullopt;
  return tk->current_screen();
}

bool pump_until(WindowToolkit& toolkit, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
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
