// The clipboard holding only an image while the technician asks for its text: the real X11
// adapter on the test display, a whole session on the in-memory relay. The answer is an
// empty text, promptly, and the session goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include "adhoc_session/session/adhoc_session.hpp"
#include "fault_support.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_relay.hpp"

namespace {

using namespace std::chrono_literals;
namespace qs = quorvel::session;
namespace qt = quorvel::testing;

// Collects what the command writes to standard output. The exit status is dropped and a failed
// popen gives an empty string, so callers judge by the text alone.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A whole session on the in-memory relay with the given clipboard.
struct ClipboardSession {
  // The relay is created first because the session's connector comes from it. The session is
  // already started when the constructor returns, so a test can push messages at once.
  explicit ClipboardSession(std::shared_ptr<qs::Clipboard> clipboard)
      : relay(qt::FakeRelay::create()) {
    qs::SessionParams params;
    params.relay_url = "wss://relay.test/quorvel-relay";
    params.session_id = "clip";
    params.relay_secret = "s";
    params.send_diagnostics = false;
    qs::SessionDeps deps;
    // Screen, frames and input are fakes; the clipboard passed in is the part under test.
    deps.capturer = std::make_shared<qt::FakeScreenCapturer>();
    deps.capture_frame = qt::FakeFrameSource::create()->fn();
    deps.input = std::make_shared<qt::RecordingInputInjector>();
    deps.clipboard = std::move(clipboard);
    deps.connect = relay->connector();
    deps.stop_wait = 20s;
    session = std::make_unique<qs::AdhocSession>(params, deps);
    session->start();
  }
  // Stops the session while the relay it is connected to still exists.
  ~ClipboardSession() { session->stop(); }
  std::shared_ptr<qt::FakeRelay> relay;
  // Declared after relay, so it is destroyed first.
  std::unique_ptr<qs::AdhocSession> session;
};

// Waits until xclip serves `type` on the clipboard.
void wait_for_xclip(const std::string& type) {
  // Asks for the list of offered targets every 20 ms, for at most 20 s. The function returns void
  // because ASSERT_LT leaves it with a plain return.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (run("xclip -selection clipboard -o -t TARGETS 2>/dev/null").find(type) ==
         std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "xclip never took the clipboard";
    std::this_thread::sleep_for(20ms);
  }
}

// A clipboard whose owner has hung, as the Windows adapter reports it after its 1 s limit.
class HungClipboard : public qs::Clipboard {
 public:
  // Reading and writing throw the same text, so the log lines for both can be counted with one
  // search string.
  std::string get_text() override {
    throw std::runtime_error("the clipboard's owner did not answer within 1 s");
  }
  void set_text(const std::string&) override {
    throw std::runtime_error("the clipboard's owner did not answer within 1 s");
  }
};

// An environment's SetUp runs once, before the first test, so the capture is in place before any
// session logs.
class LogCapture : public ::testing::Environment {
 public:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char scratch[] = "/tmp/quorvel-fault-clip-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    quorvel::fault::ConsoleLog::instance().install(std::string(scratch) + "/not-a-folder");
  }
};
// Registered while globals are initialized, before the tests run. GoogleTest takes ownership of
// the object, so nothing here deletes it.
const auto* const g_log = ::testing::AddGlobalTestEnvironment(new LogCapture);

TEST(ClipboardFaults, AFailingClipboardIsAMessageErrorAndTheSessionGoesOn) {
  auto& log = quorvel::fault::ConsoleLog::instance();
  // The captured log belongs to the whole process and keeps earlier lines, so the test compares
  // against a count taken beforehand.
  const int before = log.count(
      "[ERROR] adhoc_session: Message error: the clipboard's owner did not answer within 1 s");
  ClipboardSession s(std::make_shared<HungClipboard>());
  s.relay->push_json({{"type", "clipboard_get"}});
  s.relay->push_json({{"type", "clipboard_set"}, {"text", "secret"}});
  // Sent last as a marker: its pong shows that the session got past both failing messages.
  s.relay->push_json({{"type", "ping"}});
  ASSERT_TRUE(s.relay->wait_texts("pong", 1, 60s)) << "the session stopped answering";
  // A failed read must send no clipboard_content at all, not even an empty one.
  EXPECT_TRUE(s.relay->texts("clipboard_content").empty());
  // One line for the failed get and one for the failed set, hence before + 2.
  EXPECT_EQ(
      log.count(
          "[ERROR] adhoc_session: Message error: the clipboard's owner did not answer within 1 s"),
      before + 2)
      << log.dump();
  EXPECT_TRUE(s.session->running());
}

// An owner sending bytes that are not UTF-8 as UTF8_STRING: the technician still gets an
// answer, with U+FFFD where the bad bytes were.
TEST(ClipboardFaults, MalformedUtf8FromTheOwnerIsAnsweredWithReplacementCharacters) {
  // The test needs a real X display and xclip; where either is missing it is skipped, not failed.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no DISPLAY";
  if (std::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "xclip missing";
  std::shared_ptr<qs::Clipboard> clipboard = qs::Clipboard::Create();
  if (!clipboard) GTEST_SKIP() << "no clipboard on this display";
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string file = "/tmp/quorvel-fault-bad-utf8-" + std::to_string(::getpid());
  // Two kinds of damage: \xff can never occur in UTF-8, and \xc3 is a lead byte with nothing after
  // it. Each should come back as one U+FFFD. The temporary stream closes at the end of the
  // statement, so the file is complete before xclip reads it.
  std::ofstream(file, std::ios::binary) << "pass \xff word \xc3";
  ASSERT_EQ(
      std::system(
          ("xclip -selection clipboard -t UTF8_STRING -i '" + file + "' >/dev/null 2>&1").c_str()),
      0);
  std::remove(file.c_str());
  // xclip serves the selection from the background, so the command returning does not yet prove
  // that the clipboard is taken.
  wait_for_xclip("UTF8_STRING");

  ClipboardSession s(clipboard);
  s.relay->push_json({{"type", "clipboard_get"}});
  ASSERT_TRUE(s.relay->wait_texts("clipboard_content", 1, 60s)) << "no reply to clipboard_get";
  EXPECT_EQ(s.relay->texts("clipboard_content")[0]["text"], "pass \xEF\xBF\xBD word \xEF\xBF\xBD");
  EXPECT_TRUE(s.session->running());
  clipboard->set_text("");  // ends the background xclip
}

// Only image/png is offered, so there is no text to convert. The technician must still get one
// reply, with an empty text, instead of silence or an error.
TEST(ClipboardFaults, ImageOnlyClipboardAnswersClipboardGetWithEmptyText) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no DISPLAY";
  if (std::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "xclip missing";
  std::shared_ptr<qs::Clipboard> clipboard = qs::Clipboard::Create();
  if (!clipboard) GTEST_SKIP() << "no clipboard on this display";

  const std::string file = "/tmp/quorvel-fault-image-" + std::to_string(::getpid()) + ".png";
  // A PNG signature followed by filler. The target name given to xclip decides what is offered, so
  // the bytes need not form an image.
  std::ofstream(file, std::ios::binary) << "\x89PNG\r\n\x1a\nnot really an image";
  ASSERT_EQ(
      std::system(
          ("xclip -selection clipboard -t image/png -i '" + file + "' >/dev/null 2>&1").c_str()),
      0);
  std::remove(file.c_str());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (run("xclip -selection clipboard -o -t TARGETS 2>/dev/null").find("image/png") ==
         std::string::npos) {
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
  // The ping follows the get, so once the pong is there the clipboard reply can be counted without
  // another wait.
  relay->push_json({{"type", "ping"}});
  ASSERT_TRUE(relay->wait_texts("pong", 1, 60s)) << "the session stopped answering";
  const auto replies = relay->texts("clipboard_content");
  ASSERT_EQ(replies.size(), 1u);
  // Compares the whole serialized message, so an extra member would fail the test too.
  EXPECT_EQ(replies[0].dump(), R"({"type":"clipboard_content","text":""})");
  EXPECT_TRUE(session.running());
  session.stop();
}

}  // namespace
