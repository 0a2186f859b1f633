#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "adhoc_session/clipboard.hpp"
#include "adhoc_session/win_text.hpp"

namespace quorvel::session {
namespace {

constexpr UINT kRunTasks = WM_APP + 1;
constexpr int kOpenAttempts = 50;  // another program may hold the clipboard briefly
constexpr DWORD kOpenRetryMs = 20;

class Win32Clipboard final : public Clipboard {
 public:
  Win32Clipboard() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    try {
      started.get();  // rethrows when the window could not be made
    } catch (...) {
      thread_.join();
      throw;
    }
  }

  ~Win32Clipboard() override {
    PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }

  std::string get_text() override {
    return call<std::string>([this] { return read(); });
  }

  void set_text(const std::string& text) override {
    call<int>([this, &text] {
      write(text);
      return 0;
    });
  }

 private:
  // The clipboard is opened with our window, which belongs to this adapter's own thread
  // (opened with no window, SetClipboardData fails).
  template <typename T>
  T call(std::function<T()> fn) {
    std::packaged_task<T()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back([&task] { task(); });
    }
    if (!PostMessageW(window_, kRunTasks, 0, 0)) {
      std::lock_guard lock(mutex_);
      tasks_.pop_back();
      throw std::runtime_error(win::last_error("PostMessage to the clipboard thread"));
    }
    return result.get();
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Win32Clipboard*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == kRunTasks && self) {
      self->run_tasks();
      return 0;
    }
    if (msg == WM_CLOSE) {
      DestroyWindow(hwnd);
      return 0;
    }
    if (msg == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  void run(std::promise<void>& ready) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = L"QuorvelClipboardWindow";
    RegisterClassExW(&wc);  // already registered by an earlier adapter: fine
    window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              instance, nullptr);
    if (!window_) {
      ready.set_exception(std::make_exception_ptr(
          std::runtime_error(win::last_error("CreateWindowEx (clipboard window)"))));
      return;
    }
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ready.set_value();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    run_tasks();  // nobody may be left waiting
  }

  void run_tasks() {
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  void open() {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      if (OpenClipboard(window_)) return;
      Sleep(kOpenRetryMs);
    }
    throw std::runtime_error(win::last_error("OpenClipboard"));
  }

  std::string read() {
    open();
    std::string text;
    std::string failure;
    if (IsClipboardFormatAvailable(CF_UNICODETEXT)) {
      HANDLE data = GetClipboardData(CF_UNICODETEXT);
      if (data) {
        const auto* w = static_cast<const wchar_t*>(GlobalLock(data));
        if (w) {
          // Bounded by the block's size: a text without its terminator must not overrun.
          std::size_t max_units = GlobalSize(data) / sizeof(wchar_t);
          std::size_t len = 0;
          while (len < max_units && w[len]) ++len;
          text = win::narrow(w, len);
          GlobalUnlock(data);
        } else {
          failure = win::last_error("GlobalLock");
        }
      } else {
        failure = win::last_error("GetClipboardData");
      }
    }
    CloseClipboard();
    if (!failure.empty()) throw std::runtime_error(failure);
    return text;
  }

  void write(const std::string& text) {
    std::wstring w = win::widen(text);
    std::size_t bytes = (w.size() + 1) * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) throw std::runtime_error(win::last_error("GlobalAlloc"));
    void* dst = GlobalLock(block);
    if (!dst) {
      GlobalFree(block);
      throw std::runtime_error(win::last_error("GlobalLock"));
    }
    std::memcpy(dst, w.c_str(), bytes);
    GlobalUnlock(block);
    try {
      open();
    } catch (...) {
      GlobalFree(block);
      throw;
    }
    std::string failure;
    if (!EmptyClipboard()) {
      failure = win::last_error("EmptyClipboard");
    } else if (!SetClipboardData(CF_UNICODETEXT, block)) {
      failure = win::last_error("SetClipboardData");
    }
    CloseClipboard();
    if (!failure.empty()) {
      GlobalFree(block);  // still ours: the clipboard took nothing
      throw std::runtime_error(failure);
    }
  }

  HWND window_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace

std::unique_ptr<Clipboard> Clipboard::Create() {
  try {
    return std::make_unique<Win32Clipboard>();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace quorvel::session
