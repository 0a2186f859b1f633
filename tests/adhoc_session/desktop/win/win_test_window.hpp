// Message pumping and plain windows for the Win32 adapter tests.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace wintest {

// Always on Windows; under Wine only with an X display to draw on.
inline bool display_available() {
  bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  const char* d = std::getenv("DISPLAY");
  return !wine || (d && *d);
}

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
inline HWND colour_window(int x, int y, int w, int h, COLORREF colour,
                          WNDPROC proc = DefWindowProcW) {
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
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, name, L"", WS_POPUP | WS_VISIBLE, x,
                              y, w, h, nullptr, nullptr, wc.hInstance, nullptr);
  UpdateWindow(hwnd);
  return hwnd;
}

// Runs a shell command on the Linux side of Wine (xdotool, xclip) and returns its output,
// or "<no answer>" when it did not finish in time.
// Wine workaround: Wine starts Unix programs through CreateProcess but gives no process
// handle to wait on, so the command's output is renamed into place when it is complete and
// the test waits for that file.
inline std::string run_unix(const std::string& command) {
  const char* dir = std::getenv("QUORVEL_BINARY_DIR");  // a Unix path, set by the test runner
  if (!dir) return "<no QUORVEL_BINARY_DIR>";
  static int serial = 0;
  std::string base = std::string(dir) + "/unix-run-" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(++serial);
  auto windows_path = [](std::string unix_path) {
    for (char& c : unix_path)
      if (c == '/') c = '\\';
    return "Z:" + unix_path;
  };
  std::ofstream(windows_path(base + ".sh"), std::ios::binary)
      << "(" << command << ") > '" << base << ".tmp' 2>/dev/null; mv '" << base << ".tmp' '" << base
      << ".out'\n";
  std::wstring cmd = L"/bin/sh ";
  for (char c : base + ".sh") cmd += static_cast<wchar_t>(c);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\bin\\sh", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    return "<CreateProcess failed>";
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
  std::string out = "<no answer>";
  pump_until(
      [&] {
        std::ifstream in(windows_path(base + ".out"), std::ios::binary);
        if (!in) return false;
        std::stringstream ss;
        ss << in.rdbuf();
        out = ss.str();
        return true;
      },
      std::chrono::seconds(20));
  std::remove(windows_path(base + ".sh").c_str());
  std::remove(windows_path(base + ".out").c_str());
  return out;
}

}  // namespace wintest
