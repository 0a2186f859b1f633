// The X11 clipboard against the test display, with xclip as the other application.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <atomic>
#include <thread>

#include "adhoc_session/desktop/clipboard.hpp"
#include "adhoc_session/desktop/x11/x11_test_window.hpp"

namespace qs = quorvel::session;
using namespace std::chrono_literals;

namespace {

const std::string kUnicode = "Ж é ✓ 📞\nsecond line\ttab";

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string temp_file(const std::string& content) {
  char name[] = "/tmp/quorvel-clip-XXXXXX";
  int fd = mkstemp(name);
  close(fd);
  std::ofstream(name, std::ios::binary) << content;
  return name;
}

// Offers `content` as `type` from xclip, which serves it in the background until another
// client takes the clipboard.
void xclip_offer(const std::string& content, const std::string& type = "UTF8_STRING") {
  std::string file = temp_file(content);
  std::string cmd =
      "xclip -selection clipboard -t '" + type + "' -i '" + file + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::remove(file.c_str());
}

std::string xclip_read() { return run("xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null"); }

// Waits until get_text gives `want` (xclip takes the clipboard asynchronously).
std::string get_until(qs::Clipboard& clip, const std::string& want) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    got = clip.get_text();
    if (got == want) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return got;
}

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x11test::have_display()) GTEST_SKIP() << "no DISPLAY";
    if (std::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "xclip missing";
    clip_ = qs::Clipboard::Create();
    ASSERT_NE(clip_, nullptr);
  }
  void TearDown() override {
    // Taking the clipboard back ends any background xclip.
    if (clip_) clip_->set_text("");
  }
  std::unique_ptr<qs::Clipboard> clip_;
};

TEST_F(X11Clipboard, OurTextReachesAnotherApplication) {
  clip_->set_text(kUnicode);
  EXPECT_EQ(clip_->get_text(), kUnicode);
  EXPECT_EQ(xclip_read(), kUnicode);
  // Latin-1 only clients get what fits, the rest replaced.
  EXPECT_EQ(run("xclip -selection clipboard -o -t STRING"), "? \xe9 ? ?\nsecond line\ttab");
  std::string targets = run("xclip -selection clipboard -o -t TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("STRING"), std::string::npos) << targets;
}

TEST_F(X11Clipboard, AnotherApplicationsTextReachesUs) {
  xclip_offer(kUnicode);
  EXPECT_EQ(get_until(*clip_, kUnicode), kUnicode);
  // Replaced by a second offer: the newest wins, nothing cached.
  xclip_offer("plain ascii");
  EXPECT_EQ(get_until(*clip_, "plain ascii"), "plain ascii");
}

TEST_F(X11Clipboard, LatinOneOnlyOwnerIsConvertedToUtf8) {
  xclip_offer("caf\xe9", "STRING");
  EXPECT_EQ(get_until(*clip_, "café"), "café");
}

TEST_F(X11Clipboard, ImageOnlyClipboardGivesNoText) {
  xclip_offer("\x89PNG\r\n\x1a\nnot really an image", "image/png");
  // Wait until xclip owns it (its TARGETS answer), then ask for text.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (run("xclip -selection clipboard -o -t TARGETS 2>/dev/null").find("image/png") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clip_->get_text(), "");
}

TEST_F(X11Clipboard, LargeTextTravelsBothWays) {
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + " Жé✓📞\n";
  clip_->set_text(big);
  EXPECT_EQ(xclip_read().size(), big.size());
  EXPECT_TRUE(xclip_read() == big);
  xclip_offer(big + "from xclip");
  std::string got = get_until(*clip_, big + "from xclip");
  EXPECT_EQ(got.size(), big.size() + 10);
  EXPECT_TRUE(got == big + "from xclip");
}

TEST_F(X11Clipboard, TwoAdaptersAndOwnershipEndingWithTheAdapter) {
  auto other = qs::Clipboard::Create();
  ASSERT_NE(other, nullptr);
  other->set_text("from the other one");
  EXPECT_EQ(clip_->get_text(), "from the other one");
  clip_->set_text("mine now");
  EXPECT_EQ(other->get_text(), "mine now");
  EXPECT_EQ(xclip_read(), "mine now");
  // The owner's window goes with its adapter: the clipboard is then empty, not stale.
  other->set_text("short-lived");
  other.reset();
  EXPECT_EQ(clip_->get_text(), "");
}

TEST_F(X11Clipboard, SilentOwnerGivesEmptyTextInsteadOfHanging) {
  // A client that takes the clipboard and never answers requests.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);
  EXPECT_EQ(clip_->get_text(), "");
  // Still usable afterwards.
  clip_->set_text("after the silent one");
  EXPECT_EQ(clip_->get_text(), "after the silent one");
  XCloseDisplay(d);
}

TEST_F(X11Clipboard, EmptyTextIsAValidClipboard) {
  clip_->set_text("");
  EXPECT_EQ(clip_->get_text(), "");
  EXPECT_EQ(xclip_read(), "");
}

// A minimal clipboard manager: asked to save the clipboard, it copies the owner's text,
// takes the clipboard itself and goes on serving the copy.
class FakeManager {
 public:
  FakeManager() {
    d_ = XOpenDisplay(nullptr);
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    manager_ = XInternAtom(d_, "CLIPBOARD_MANAGER", False);
    save_ = XInternAtom(d_, "SAVE_TARGETS", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    prop_ = XInternAtom(d_, "FAKE_MANAGER_COPY", False);
    XSetSelectionOwner(d_, manager_, w_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeManager() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }
  bool saved() const { return saved_; }

 private:
  void serve() {
    while (!stop_) {
      x11test::wait_for_event(
          d_,
          [&](XEvent& ev) {
            if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
            return stop_.load();
          },
          std::chrono::milliseconds(50));
    }
  }

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    if (req.selection == manager_ && req.target == save_) {
      XConvertSelection(d_, clipboard_, utf8_, prop_, w_, CurrentTime);
      x11test::wait_for_event(d_, [&](XEvent& ev) {
        return ev.type == SelectionNotify && ev.xselection.requestor == w_;
      });
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, w_, prop_, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                             &count, &after, &data) == Success &&
          data) {
        copy_.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
        saved_ = true;
        reply.property = req.property;
      }
    } else if (req.selection == clipboard_ && req.target == utf8_) {
      XChangeProperty(d_, req.requestor, req.property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(copy_.data()),
                      static_cast<int>(copy_.size()));
      reply.property = req.property;
    } else if (req.selection == clipboard_ && req.target == targets_) {
      Atom list[] = {targets_, utf8_};
      XChangeProperty(d_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 2);
      reply.property = req.property;
    }
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  Display* d_;
  Window w_;
  Atom clipboard_, manager_, save_, utf8_, targets_, prop_;
  std::string copy_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> saved_{false};
  std::thread thread_;
};

TEST_F(X11Clipboard, TextOutlivesTheAdapterWhereAClipboardManagerRuns) {
  FakeManager manager;
  auto leaving = qs::Clipboard::Create();
  ASSERT_NE(leaving, nullptr);
  leaving->set_text("survives \u0416 \u2713");
  leaving.reset();
  EXPECT_TRUE(manager.saved());
  EXPECT_EQ(xclip_read(), "survives \u0416 \u2713");
  EXPECT_EQ(clip_->get_text(), "survives \u0416 \u2713");
}

TEST_F(X11Clipboard, SilentClipboardManagerDoesNotHoldUpTheAdapter) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD_MANAGER", False), w, CurrentTime);
  XSync(d, False);
  auto leaving = qs::Clipboard::Create();
  leaving->set_text("nobody saves this");
  leaving.reset();  // returns after the hand-over times out
  EXPECT_EQ(clip_->get_text(), "");
  XCloseDisplay(d);
}

TEST_F(X11Clipboard, MalformedUtf8FromAnOwnerArrivesAsValidUtf8) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string offered, expected;
  };
  const Case cases[] = {
      {"bytes that start nothing",
       "a\xff\xfe"
       "b",
       "a" + R + R + "b"},
      {"a sequence cut short at the end", "end \xe2\x82", "end " + R + R},
      {"an overlong slash", "x\xc0\xafy", "x" + R + R + "y"},
      {"an encoded surrogate", "s\xed\xa0\x80!", "s" + R + R + R + "!"},
      {"well-formed text is untouched", kUnicode, kUnicode},
  };
  for (const auto& c : cases) {
    xclip_offer(c.offered);
    EXPECT_EQ(get_until(*clip_, c.expected), c.expected) << c.what;
  }
}

}  // namespace
