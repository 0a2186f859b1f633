// The Win32 clipboard under Wine, with the test itself playing the other application.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "adhoc_session/desktop/clipboard.hpp"
#include "core/text/utf16_win32.hpp"
#include "adhoc_session/desktop/win/win_test_window.hpp"

namespace qs = quorvel::session;

namespace {

const std::string kUnicode = "Ж é ✓ 📞\nsecond line\ttab";
const std::wstring kUnicodeW = L"\u0416 \u00e9 \u2713 \U0001F4DE\nsecond line\ttab";

// Another application's side, through the raw API. Each action runs on a thread of its
// own with a window that goes with it: a window on the test's main thread would own the
// clipboard while that thread sits waiting for the adapter, and EmptyClipboard's message
// to the owner would stall until Wine gives up on it.
class OtherApp {
 public:
  void put(UINT format, const void* data, std::size_t bytes) {
    bool ok = false;
    std::thread([&] {
      HWND w = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
      if (open(w)) {
        EmptyClipboard();
        ok = true;
        if (data) {
          HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
          std::memcpy(GlobalLock(block), data, bytes);
          GlobalUnlock(block);
          ok = SetClipboardData(format, block) != nullptr;
        }
        CloseClipboard();
      }
      DestroyWindow(w);
    }).join();
    ASSERT_TRUE(ok);
  }

  void put_text(const std::wstring& w) { put(CF_UNICODETEXT, w.c_str(), (w.size() + 1) * 2); }

  // The DWORD held in the registered format `name`, or -1 when there is none.
  long long dword(const wchar_t* name) {
    long long out = -2;
    std::thread([&] {
      if (!open(nullptr)) return;
      out = -1;
      UINT format = RegisterClipboardFormatW(name);
      if (HANDLE h = GetClipboardData(format)) {
        if (GlobalSize(h) >= sizeof(DWORD)) {
          DWORD v = 0;
          std::memcpy(&v, GlobalLock(h), sizeof v);
          GlobalUnlock(h);
          out = v;
        }
      }
      CloseClipboard();
    }).join();
    return out;
  }

  std::wstring text() {
    std::wstring out = L"<busy>";
    std::thread([&] {
      if (!open(nullptr)) return;
      out.clear();
      if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        out = static_cast<const wchar_t*>(GlobalLock(h));
        GlobalUnlock(h);
      }
      CloseClipboard();
    }).join();
    return out;
  }

 private:
  static bool open(HWND w) {
    for (int i = 0; i < 100; ++i) {
      if (OpenClipboard(w)) return true;
      Sleep(10);
    }
    return false;
  }
};

class Win32Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wintest::display_available()) GTEST_SKIP() << "no display for Wine";
    clip_ = qs::Clipboard::Create();
    ASSERT_NE(clip_, nullptr);
  }
  std::unique_ptr<qs::Clipboard> clip_;
  OtherApp other_;
};

TEST_F(Win32Clipboard, RoundTripsUnicodeBothWays) {
  clip_->set_text(kUnicode);
  EXPECT_EQ(clip_->get_text(), kUnicode);
  EXPECT_EQ(other_.text(), kUnicodeW);
  other_.put_text(L"from elsewhere \u00fc\U0001F600");
  EXPECT_EQ(clip_->get_text(), "from elsewhere ü😀");
  clip_->set_text("");
  EXPECT_EQ(clip_->get_text(), "");
  EXPECT_EQ(other_.text(), L"");
}

TEST_F(Win32Clipboard, NoTextGivesEmptyString) {
  other_.put(0, nullptr, 0);  // emptied
  EXPECT_EQ(clip_->get_text(), "");
  // An image only: a 1x1 DIB.
  BITMAPINFOHEADER dib{};
  dib.biSize = sizeof dib;
  dib.biWidth = 1;
  dib.biHeight = 1;
  dib.biPlanes = 1;
  dib.biBitCount = 32;
  dib.biCompression = BI_RGB;
  unsigned char block[sizeof dib + 4] = {};
  std::memcpy(block, &dib, sizeof dib);
  other_.put(CF_DIB, block, sizeof block);
  EXPECT_EQ(clip_->get_text(), "");
}

TEST_F(Win32Clipboard, WaitsWhileAnotherApplicationHoldsTheClipboard) {
  std::atomic<bool> opened{false};
  std::thread holder([&] {
    HWND w = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    if (OpenClipboard(w)) {
      opened = true;
      Sleep(300);  // the other application is slow to let go
      CloseClipboard();
    }
    DestroyWindow(w);
  });
  while (!opened) Sleep(1);
  clip_->set_text("after the wait");
  holder.join();
  EXPECT_EQ(other_.text(), L"after the wait");
}

TEST_F(Win32Clipboard, InvalidUtf8IsReplacedNotRejected) {
  clip_->set_text("ok \xff\xfe end");
  EXPECT_EQ(other_.text(), L"ok \ufffd\ufffd end");
}

// Through Wine's bridge to the X clipboard, with xclip as the Linux application.
TEST_F(Win32Clipboard, LinuxApplicationsSeeOurTextAndWeSeeTheirs) {
  if (wintest::run_unix("command -v xclip >/dev/null && echo found") != "found\n")
    GTEST_SKIP() << "xclip not reachable from Wine";
  clip_->set_text(kUnicode);
  EXPECT_EQ(wintest::run_unix("xclip -selection clipboard -o -t UTF8_STRING"), kUnicode);
  // "from X Ж ✓" as UTF-8 bytes.
  wintest::run_unix("printf 'from X \\320\\226 \\342\\234\\223' | xclip -selection clipboard -i");
  std::string got;
  wintest::pump_until([&] {
    got = clip_->get_text();
    return got == "from X Ж ✓";
  });
  EXPECT_EQ(got, "from X Ж ✓");
}

TEST_F(Win32Clipboard, SeveralAdaptersAndLargeText) {
  auto second = qs::Clipboard::Create();
  ASSERT_NE(second, nullptr);
  std::string big;
  for (int i = 0; big.size() < 2 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + " Жé✓📞\n";
  second->set_text(big);
  std::string got = clip_->get_text();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  second.reset();
  // Text set through an adapter outlives it.
  EXPECT_TRUE(clip_->get_text() == big);
}

TEST_F(Win32Clipboard, TextWeSetStaysOutOfClipboardHistoryAndCloudSync) {
  clip_->set_text("hunter2");
  EXPECT_EQ(other_.text(), L"hunter2");
  for (const wchar_t* name : {L"ExcludeClipboardContentFromMonitorProcessing",
                              L"CanIncludeInClipboardHistory", L"CanUploadToCloudClipboard"})
    EXPECT_EQ(other_.dword(name), 0) << quorvel::utf16::narrow(name);
  // Text another application put there is read as it is.
  other_.put_text(L"theirs");
  EXPECT_EQ(clip_->get_text(), "theirs");
  EXPECT_EQ(other_.dword(L"CanIncludeInClipboardHistory"), -1);
}

TEST_F(Win32Clipboard, BrokenUtf16FromAnotherApplicationArrivesAsValidUtf8) {
  const wchar_t broken[] = {L'a', 0xD800, L'b', 0xDC00, 0};  // two lone surrogates
  other_.put(CF_UNICODETEXT, broken, sizeof broken);
  EXPECT_EQ(clip_->get_text(),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

// An owner that promised text with delayed rendering and hangs when asked for it (Office
// busy, or hung): the caller, the session's loop, must get a failure promptly, not wait
// with the owner.
TEST_F(Win32Clipboard, HungDelayRenderingOwnerIsAFailureWithinTheLimit) {
  static HANDLE release = nullptr;
  static std::atomic<int> render_requests{0};
  release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  render_requests = 0;
  std::atomic<DWORD> owner_thread{0};
  std::atomic<bool> owning{false};
  std::thread owner([&] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_RENDERFORMAT) {
        ++render_requests;
        WaitForSingleObject(release, INFINITE);  // hung until the test lets go
        return 0;                                // and then renders nothing
      }
      if (m == WM_RENDERALLFORMATS) return 0;
      return DefWindowProcW(h, m, w, l);
    };
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuorvelHungClipboardOwner";
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             wc.hInstance, nullptr);
    bool ok = false;
    for (int i = 0; i < 100 && !ok; ++i) ok = OpenClipboard(w) || (Sleep(10), false);
    if (ok) {
      EmptyClipboard();
      SetClipboardData(CF_UNICODETEXT, nullptr);  // delayed rendering
      CloseClipboard();
    }
    owner_thread = GetCurrentThreadId();
    owning = ok;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyWindow(w);
  });
  while (owner_thread == 0) Sleep(1);
  ASSERT_TRUE(owning);

  auto attempt = std::async(std::launch::async, [&]() -> std::string {
    try {
      return "no failure: \"" + clip_->get_text() + "\"";
    } catch (const std::exception& e) {
      return e.what();
    }
  });
  const bool returned = attempt.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) SetEvent(release);  // let the test end rather than hang with the adapter
  ASSERT_TRUE(returned) << "get_text waited as long as the owner hung";
  EXPECT_NE(attempt.get().find("did not answer within 1 s"), std::string::npos);
  EXPECT_GE(render_requests.load(), 1) << "the owner was never asked to render";
  // While the owner still hangs, the next request fails at once instead of queueing.
  EXPECT_THROW(clip_->set_text("meanwhile"), std::runtime_error);

  SetEvent(release);
  // Once the owner has answered, the adapter works again.
  bool set = false;
  wintest::pump_until([&] {
    try {
      clip_->set_text("after the hang");
      set = true;
    } catch (const std::exception&) {
    }
    return set;
  });
  ASSERT_TRUE(set);
  EXPECT_EQ(clip_->get_text(), "after the hang");
  EXPECT_EQ(other_.text(), L"after the hang");
  PostThreadMessageW(owner_thread, WM_QUIT, 0, 0);
  owner.join();
  CloseHandle(release);
}

}  // namespace
