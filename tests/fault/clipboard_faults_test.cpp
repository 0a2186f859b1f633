// The clipboard holding only an image while the technician asks for its text: the real X11
// adapter on the test display, a whole session on the in-memory relay. The answer is an
// empty text, promptly, and the session goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "adhoc_session/adhoc_session.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_relay.hpp"

namespace {

using namespace std::chrono_literals;
namespace qs = quorvel::session;
namespace qt = quorvel::testing;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(ClipboardFaults, ImageOnlyClipboardAnswersClipboardGetWithEmptyText) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no DISPLAY";
  if (std::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "xclip missing";
  std::shared_ptr<qs::Clipboard> clipboard = qs::Clipboard::Create();
  if (!clipboard) GTEST_SKIP() << "no clipboard on this display";

  const std::string file = "/tmp/quorvel-fault-image-" + std::to_string(::getpid()) + ".png";
  std::ofstream(file, std::ios::binary) << "\x89PNG\r\n\x1a\nnot really an image";
  ASSERT_EQ(std::system(("xclip -selection clipboard -t image/png -i '" + file + "' >/dev/null 2>&1").c_str()), 0);
  std::remove(file.c_str());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (run("xclip -selection clipboard -o -t TARGETS 2>/dev/null").find("image/png") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "xclip never took the clipboard";
    std::this_thread::sleep_for(20ms);
  }

  auto relay = qt::FakeRelay::create();
  qs::SessionParams params;
  params.relay_url = "wss://relay.test/quorvel-relay";
  params.session_id = "clip";
  params.relay_secret = "s";
  params.send_diagnostics = false;
  qs::SessionDeps deps;
  deps.capturer = std::make_shared<qt::FakeScreenCapturer>();
  deps.capture_frame = qt::FakeFrameSource::create()->fn();
  deps.input = std::make_shared<qt::RecordingInputInjector>();
  deps.clipboard = clipboard;
  deps.connect = relay->connector();
  deps.stop_wait = 20s;
  qs::AdhocSession session(params, deps);
  session.start();
  relay->push_json({{"type", "clipboard_get"}});
  relay->push_json({{"type", "ping"}});
  ASSERT_TRUE(relay->wait_texts("pong", 1, 60s)) << "the session stopped answering";
  const auto replies = relay->texts("clipboard_content");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].dump(), R"({"type":"clipboard_content","text":""})");
  EXPECT_TRUE(session.running());
  session.stop();
}

}  // namespace
