// Clipboard port on Win32: CF_UNICODETEXT through a message-only window on a thread of its
// own, every call bounded by 1 s (a delay-rendering owner may never answer), text we set kept
// out of clipboard history and cloud sync.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "adhoc_session/desktop/clipboard.hpp"
#include "core/platform/port_unavailable.hpp"
#include "adhoc_session/desktop/win/win_text.hpp"

namespace quorvel::session {
namespace {

constexpr UINT kRunTasks = WM_APP + 1;
constexpr int kOpenAttempts = 50;  // another program may hold the clipboard briefly
constexpr DWORD kOpenRetryMs = 20;
// The longest the caller (the session's loop) waits. GetClipboardData waits for a
// delay-rendering owner to answer WM_RENDERFORMAT, and a hung owner never does.
constexpr auto kCallLimit = std::chrono::seconds(1);
constexpr auto kCloseLimit = std::chrono::seconds(2);

// Text the technician sends is often a password: kept out of Win+V history and cloud sync.
// Formats and values as documented for the clipboard history (Windows 10 1809 and later;
// older systems and Wine simply hold three more formats).
void mark_private() {
  auto put_dword = [](const wchar_t* name, DWORD value) {
    UINT format = RegisterClipboardFormatW(name);
    if (!format) return;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, sizeof value);
    if (!block) return;
    if (void* p = GlobalLock(block)) {
      std::memcpy(p, &value, sizeof value);
      GlobalUnlock(block);
      if (SetClipboardData(format, block)) return;
    }
    GlobalFree(block);
  };
  put_dword(L"ExcludeClipboardContentFromMonitorProcessing", 0);  // any data
  put_dword(L"CanIncludeInClipboardHistory", 0);
  put_dword(L"CanUploadToCloudClipboard", 0);
}

// Everything the adapter's thread touches. Shared with that thread, so a thread stuck in a
// hung owner's WM_RENDERFORMAT can be left behind when the adapter goes, without touching
// freed memory.
struct ClipboardThread {
  HWND window = nullptr;
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool stuck = false;  // a task outlived its caller's wait and is still running

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<ClipboardThread*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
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
    window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             instance, nullptr);
    if (!window) {
      ready.set_exception(std::make_exception_ptr(
          std::runtime_error(win::last_error("CreateWindowEx (clipboard window)"))));
      return;
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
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
        std::lock_guard lock(mutex);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  void open() {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      if (OpenClipboard(window)) return;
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
          text = win::narrow(w, len);  // lone surrogates become U+FFFD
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
    } else {
      mark_private();
    }
    CloseClipboard();
    if (!failure.empty()) {
      GlobalFree(block);  // still ours: the clipboard took nothing
      throw std::runtime_error(failure);
    }
  }
};

class Win32Clipboard final : public Clipboard {
 public:
  Win32Clipboard() : state_(std::make_shared<ClipboardThread>()) {
    std::promise<void> ready;
    auto started = ready.get_future();
    auto finished = std::make_shared<std::promise<void>>();
    finished_ = finished->get_future();
    thread_ = std::thread([state = state_, &ready, finished] {
      state->run(ready);
      finished->set_value();
    });
    try {
      started.get();  // rethrows when the window could not be made
    } catch (...) {
      thread_.join();
      throw;
    }
  }

  ~Win32Clipboard() override {
    PostMessageW(state_->window, WM_CLOSE, 0, 0);
    // A thread still waiting on a hung owner is left to finish (or to end with the
    // process); it holds its own share of the state.
    if (finished_.wait_for(kCloseLimit) == std::future_status::ready)
      thread_.join();
    else
      thread_.detach();
  }

  std::string get_text() override {
    return call<std::string>([state = state_] { return state->read(); });
  }

  void set_text(const std::string& text) override {
    call<int>([state = state_, text] {
      state->write(text);
      return 0;
    });
  }

 private:
  // The clipboard is opened with our window, which belongs to this adapter's own thread
  // (opened with no window, SetClipboardData fails). The caller waits at most kCallLimit.
  template <typename T>
  T call(std::function<T()> fn) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    auto result = task->get_future();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stuck)
        throw std::runtime_error("the clipboard is still waiting for its owner to answer");
      state_->tasks.emplace_back([task, state = state_.get()] {
        (*task)();
        std::lock_guard lock(state->mutex);
        state->stuck = false;
      });
    }
    if (!PostMessageW(state_->window, kRunTasks, 0, 0)) {
      std::lock_guard lock(state_->mutex);
      state_->tasks.pop_back();
      throw std::runtime_error(win::last_error("PostMessage to the clipboard thread"));
    }
    if (result.wait_for(kCallLimit) != std::future_status::ready) {
      std::lock_guard lock(state_->mutex);
      // Finished meanwhile after all: take its answer.
      if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        state_->stuck = true;
        throw std::runtime_error("the clipboard's owner did not answer within 1 s");
      }
    }
    return result.get();
  }

  std::shared_ptr<ClipboardThread> state_;
  std::thread thread_;
  std::future<void> finished_;
};

}  // namespace

std::unique_ptr<Clipboard> Clipboard::Create() {
  try {
    return std::make_unique<Win32Clipboard>();
  } catch (const std::exception& e) {
    throw PortUnavailable(std::string("clipboard: ") + e.what());
  }
}

}  // namespace quorvel::session
