// The test hooks of toolkit_testing.hpp for the Win32 renderer.
#include <windows.h>
// after windows.h
#include <oleacc.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "adhoc/toolkit/toolkit_testing.hpp"
#include "adhoc/toolkit/window_native.hpp"
#include "core/text/utf16_win32.hpp"
#include "core/text/utf8.hpp"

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

void type_text(WindowToolkit& toolkit, const std::string& utf8) {
  for (char32_t cp : utf8::decode_replacing(utf8)) {
    std::u16string units;
    if (cp >= 0x10000) {
      units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(cp);
    }
    std::vector<INPUT> in;
    for (char16_t u : units) {
      INPUT down{}, up{};
      down.type = up.type = INPUT_KEYBOARD;
      down.ki.wScan = up.ki.wScan = u;
      down.ki.dwFlags = KEYEVENTF_UNICODE;
      up.ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
      in.push_back(down);
      in.push_back(up);
    }
    SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
    pump_until(
        toolkit, [] { return false; }, std::chrono::milliseconds(30));
  }
}

namespace {

// Not IID_IAccessible: MinGW's oleacc import library resolves that name to a code thunk
// (Wine's oleacc then saw a GUID made of instruction bytes and answered E_NOINTERFACE).
const IID kIAccessible = __uuidof(IAccessible);

std::string bstr_text(BSTR b) {
  std::string out = b ? utf16::narrow(std::wstring(b, SysStringLen(b))) : std::string();
  if (b) SysFreeString(b);
  return out;
}

std::string class_of(HWND h) {
  wchar_t name[64] = {};
  GetClassNameW(h, name, 64);
  return utf16::narrow(name);
}

std::string text_of(HWND h) {
  int n = GetWindowTextLengthW(h);
  std::wstring w(static_cast<std::size_t>(n) + 1, L'\0');
  GetWindowTextW(h, w.data(), n + 1);
  w.resize(static_cast<std::size_t>(n));
  return utf16::narrow(w);
}

void read_object(IAccessible* acc, AccessibleItem& item) {
  VARIANT self;
  VariantInit(&self);
  self.vt = VT_I4;
  self.lVal = CHILDID_SELF;
  BSTR name = nullptr;
  if (SUCCEEDED(acc->get_accName(self, &name))) item.name = bstr_text(name);
  VARIANT role;
  VariantInit(&role);
  if (SUCCEEDED(acc->get_accRole(self, &role)) && role.vt == VT_I4) item.role = role.lVal;
  VariantClear(&role);
}

}  // namespace

std::optional<std::vector<AccessibleItem>> accessible_items(WindowToolkit& toolkit) {
  HWND top = window_of(toolkit);
  if (!top) return std::vector<AccessibleItem>{};
  CoInitialize(nullptr);
  std::vector<HWND> kids;
  for (HWND k = GetWindow(top, GW_CHILD); k; k = GetWindow(k, GW_HWNDNEXT)) kids.push_back(k);
  std::map<HWND, AccessibleItem> items;
  for (HWND k : kids) {
    AccessibleItem& item = items[k];
    item.window_class = class_of(k);
    item.window_text = text_of(k);
  }
  // The tree as a reader walks it: the window's client object and its children, each a
  // child window's object.
  IAccessible* root = nullptr;
  if (SUCCEEDED(AccessibleObjectFromWindow(top, static_cast<DWORD>(OBJID_CLIENT), kIAccessible,
                                           reinterpret_cast<void**>(&root))) &&
      root) {
    long count = 0;
    root->get_accChildCount(&count);
    if (count > 0) {
      std::vector<VARIANT> children(static_cast<std::size_t>(count));
      long got = 0;
      if (SUCCEEDED(AccessibleChildren(root, 0, count, children.data(), &got))) {
        for (long i = 0; i < got; ++i) {
          VARIANT& v = children[static_cast<std::size_t>(i)];
          if (v.vt == VT_DISPATCH && v.pdispVal) {
            IAccessible* child = nullptr;
            if (SUCCEEDED(
                    v.pdispVal->QueryInterface(kIAccessible, reinterpret_cast<void**>(&child))) &&
                child) {
              HWND h = nullptr;
              if (SUCCEEDED(WindowFromAccessibleObject(child, &h)) && items.count(h)) {
                items[h].in_tree = true;
                read_object(child, items[h]);
              }
              child->Release();
            }
          }
          VariantClear(&v);
        }
      }
    }
    root->Release();
  }
  // The tree's objects for child windows are their window objects; Wine's answer no name
  // or role there (E_NOTIMPL), so each window's client object is read as well, as
  // Windows' own window object would hand it on.
  for (auto& [h, item] : items) {
    if (!item.name.empty() && item.role != 0) continue;
    for (LONG id : {OBJID_CLIENT, OBJID_WINDOW}) {
      IAccessible* acc = nullptr;
      HRESULT hr = AccessibleObjectFromWindow(h, static_cast<DWORD>(id), kIAccessible,
                                              reinterpret_cast<void**>(&acc));
      if (SUCCEEDED(hr) && acc) {
        read_object(acc, item);
        acc->Release();
        if (!item.name.empty()) break;
      }
    }
  }
  std::vector<AccessibleItem> out;
  for (HWND k : kids) out.push_back(items[k]);
  return out;
}

namespace {
std::vector<std::string> g_events;
HWINEVENTHOOK g_hooks[2] = {nullptr, nullptr};

void CALLBACK on_event(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG object, LONG child, DWORD,
                       DWORD) {
  if (!hwnd || child != CHILDID_SELF || (object != OBJID_WINDOW && object != OBJID_CLIENT)) return;
  // Only the window's own labels: not the caption's or a control's own name changes.
  wchar_t cls[16] = {};
  GetClassNameW(hwnd, cls, 16);
  if (std::wstring(cls) != L"Static") return;
  g_events.push_back((event == EVENT_SYSTEM_ALERT ? "alert: " : "name: ") + text_of(hwnd));
}
}  // namespace

bool listen_for_reader_events() {
  g_events.clear();
  // Out of context: delivered through this thread's message loop, as to a reader.
  if (!g_hooks[0])
    g_hooks[0] = SetWinEventHook(EVENT_SYSTEM_ALERT, EVENT_SYSTEM_ALERT, nullptr, &on_event, 0, 0,
                                 WINEVENT_OUTOFCONTEXT);
  if (!g_hooks[1])
    g_hooks[1] = SetWinEventHook(EVENT_OBJECT_NAMECHANGE, EVENT_OBJECT_NAMECHANGE, nullptr,
                                 &on_event, 0, 0, WINEVENT_OUTOFCONTEXT);
  return g_hooks[0] && g_hooks[1];
}

std::vector<std::string> reader_events() { return g_events; }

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
