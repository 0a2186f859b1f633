// The session's receive loop fed arbitrary relay messages. Each input is one session from
// connect to close against the in-memory relay and the recording desktop fakes: the input is
// split into messages at '\n'; a message starting with byte 0x01 is sent as binary, any
// other as text. After the last message the relay closes, and the session must end.
//
// Checked for every input: the session ends (no hang), quality stays within 10..90, the
// current monitor is always one that exists, and everything the agent sends is a control
// message of the protocol or a frame.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "adhoc_session/session/adhoc_session.hpp"
#include "fuzz/fuzz_support.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_relay.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel::fuzz::check;
namespace qt = quorvel::testing;

struct Ended {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
};

const std::set<std::string> kAgentTypes = {"screen_info", "monitor_layout", "clipboard_content",
                                           "pong"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel::fuzz::quiet_log();
  auto relay = qt::FakeRelay::create();
  // The in-memory relay queues at most 4096 messages; past 4000 the rest is one message, so
  // the closing one always fits.
  std::size_t start = 0, count = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && (data[i] != '\n' || count == 4000)) continue;
    ++count;
    std::string m(reinterpret_cast<const char*>(data + start), i - start);
    start = i + 1;
    if (!m.empty() && m[0] == '\x01') {
      relay->push_binary(m.substr(1));
    } else {
      relay->push_text(std::move(m));
    }
  }
  relay->close_normally();

  auto capturer = std::make_shared<qt::FakeScreenCapturer>(
      std::vector<quorvel::session::MonitorRect>{{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}});
  auto frames = qt::FakeFrameSource::create();
  auto ended = std::make_shared<Ended>();

  quorvel::session::SessionParams params;
  params.relay_url = "wss://relay.test/quorvel-relay";
  params.session_id = "fuzz-session";
  params.relay_secret = "secret";
  params.send_diagnostics = false;  // no session token either: no poll, no report
  params.on_end = [ended] {
    std::lock_guard lock(ended->mu);
    ++ended->calls;
    ended->cv.notify_all();
  };

  quorvel::session::SessionDeps deps;
  deps.capturer = capturer;
  deps.capture_frame = frames->fn();
  deps.input = std::make_shared<qt::RecordingInputInjector>();
  deps.clipboard = std::make_shared<qt::FakeClipboard>("clip ✓");
  deps.connect = relay->connector();
  deps.type_delay = 0ms;
  deps.min_frame = 1ms;
  deps.idle_wait = 1ms;
  deps.frame_retry = 1ms;
  deps.stop_wait = 30s;
  deps.worker_threads = 1;

  {
    quorvel::session::AdhocSession session(std::move(params), std::move(deps));
    session.start();
    {
      std::unique_lock lock(ended->mu);
      // Generous: a slow machine under ASan. Past this the session hangs: a finding.
      if (!ended->cv.wait_for(lock, 60s, [&] { return ended->calls > 0; })) {
        quorvel::fuzz::broken("the session did not end after the relay closed");
      }
    }
    const int q = session.quality();
    check(q >= 10 && q <= 90, "quality out of range: " + std::to_string(q));
    const int mon = session.current_monitor();
    check(mon == 1 || mon == 2, "current monitor does not exist: " + std::to_string(mon));
    check(!session.running() && !session.streaming(), "flags still set after the end");
    session.stop();
  }
  check(ended->calls == 1, "on_end called " + std::to_string(ended->calls) + " times");
  // stop() may leave the session thread to finish on its own while a worker is still busy;
  // the next input starts once it has let go of the session's state (its fakes with it).
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (frames.use_count() > 1 || capturer.use_count() > 1) {
    check(std::chrono::steady_clock::now() < until, "the session thread never let go of its state");
    std::this_thread::sleep_for(100us);
  }

  for (const auto& s : relay->sent()) {
    if (s.binary) continue;
    const auto j = nlohmann::json::parse(s.data, nullptr, false);
    check(j.is_object() && j.contains("type") && j["type"].is_string() &&
              kAgentTypes.count(j["type"].get<std::string>()) == 1,
          "agent sent an unknown control message: " + s.data);
    if (j["type"] == "screen_info") {
      const int w = j.value("width", 0), h = j.value("height", 0);
      check((w == 1920 && h == 1080) || (w == 1280 && h == 1024),
            "screen_info of no monitor: " + s.data);
    }
  }
  check(relay->max_sends_in_flight() <= 1, "two sends overlapped on the connection");
  return 0;
}
