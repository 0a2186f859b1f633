// A whole session (real Beast relay adapter, in-memory desktop fakes) against the devstack
// relay misbehaving on purpose: each test checks what the client did, the log line it
// wrote, and that it ended (or kept going) within its limits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "adhoc_session/session/adhoc_session.hpp"
#include "adhoc_session/frames/frame_pipeline.hpp"
#include "core/net/relay_connection.hpp"
#include "fault/fault_support.hpp"
#include "support/fake_desktop.hpp"
#include "support/test_files.hpp"

#include <unistd.h>

// Bytes allocated through operator new and not yet freed, and the most there were while
// watching: shows whether incoming data was ever held beyond the size limit.
namespace live_bytes {
std::atomic<long long> now{0};
std::atomic<long long> peak{0};
[[maybe_unused]] constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace live_bytes

// ThreadSanitizer's runtime brings its own operator new (clang links it statically): the
// counting is left out there, and so are the checks that need it.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVEL_NO_ALLOC_COUNT 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QUORVEL_NO_ALLOC_COUNT 1
#endif

#ifndef QUORVEL_NO_ALLOC_COUNT
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + live_bytes::kHeader));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  const long long cur =
      live_bytes::now.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long seen = live_bytes::peak.load(std::memory_order_relaxed);
  while (cur > seen && !live_bytes::peak.compare_exchange_weak(seen, cur)) {
  }
  return p + live_bytes::kHeader;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* q) noexcept {
  if (!q) return;
  auto* p = static_cast<unsigned char*>(q) - live_bytes::kHeader;
  live_bytes::now.fetch_sub(static_cast<long long>(*reinterpret_cast<std::size_t*>(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
constexpr bool kCountsAllocations = true;
#else
constexpr bool kCountsAllocations = false;
#endif

namespace {

using namespace quorvel;
using namespace quorvel::fault;
using json = nlohmann::json;

constexpr long long MiB = 1024 * 1024;
// Used for the agent's session and for the tokens the test viewers make. Both sides have to derive
// from the same secret to be paired.
const char* const kSecret = "fault-secret";

using quorvel::testing::read_file;

// Falls back to the current folder, so without the variable the program must be run from the
// source root for relay.js and its config to be found.
std::string source_dir() {
  const char* s = std::getenv("QUORVEL_SOURCE_DIR");
  return s ? s : ".";
}

// The devstack relay over TLS with the development CA, started for this test program.
struct RelayProcess {
  // The scratch folder: it holds the relay's port file, pid file and log, and TearDown deletes it
  // whole.
  std::string dir;
  int port = 0;
  int pid = 0;
  std::string ca_file;
  std::string log() const { return read_file(dir + "/relay.log"); }
};
// Stays null until SetUp has got through every step. Sessions and relay_base() use it without
// checking.
RelayProcess* g_relay = nullptr;

class RelayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char scratch[] = "/tmp/quorvel-fault-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    // Done before any session exists, so the logger meets the unusable folder from the start; the
    // last test counts on that.
    ConsoleLog::instance().install(std::string(scratch) + "/not-a-folder");
    // Static, because g_relay keeps pointing at it after SetUp returns.
    static RelayProcess relay;
    auto* r = &relay;
    r->dir = scratch;
    // Port 0 lets the system choose a free port, which the relay reports through the port file.
    // The relay runs in the background, so the exit status checked below is that of the echo and
    // says nothing about the relay being up; the waits that follow establish that.
    const std::string cmd = "node '" + source_dir() +
                            "/tools/devstack/relay.js' --tls --port 0 --port-file '" + r->dir +
                            "/port' --config '" + source_dir() +
                            "/tests/fault/relay_faults.json' --exit-after 900 " + "</dev/null >'" +
                            r->dir + "/relay.log' 2>&1 & echo $! >'" + r->dir + "/pid'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return !read_file(r->dir + "/port").empty(); }, 60s)) << r->log();
    r->port = std::stoi(read_file(r->dir + "/port"));
    // Needs no wait: the shell wrote the pid file before std::system returned.
    r->pid = std::stoi(read_file(r->dir + "/pid"));
    // The port file comes first; the line naming the CA may still be on its way.
    const auto ca_named = [r] {
      std::istringstream lines(r->log());
      for (std::string line; std::getline(lines, line);) {
        // The log also takes stderr, so a line may not be JSON. Parsing without exceptions gives a
        // discarded value for it, which is not an object and is passed over.
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == "listening") r->ca_file = j.value("ca", "");
      }
      return !r->ca_file.empty();
    };
    ASSERT_TRUE(eventually(ca_named, 60s)) << r->log();
    // Published last, so whoever sees a non-null g_relay also sees the port and the CA file filled
    // in.
    g_relay = r;
  }
  void TearDown() override {
    if (!g_relay) return;
    // A pid of 0 or below would make kill signal a whole process group instead of the relay.
    if (g_relay->pid > 0)
      std::system(("kill " + std::to_string(g_relay->pid) + " 2>/dev/null").c_str());
    std::system(("rm -rf '" + g_relay->dir + "'").c_str());
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RelayEnvironment);

std::string relay_base(const std::string& host = "localhost") {
  return "wss://" + host + ":" + std::to_string(g_relay->port) + "/quorvel-relay";
}

// Percent-encodes every byte outside the URL's unreserved set: "a&b" becomes "a%26b", and "ü", two
// bytes in UTF-8, becomes "%C3%BC". The loop variable is unsigned so that c >> 4 stays within 0 to
// 15 as an index into hex.
std::string percent(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// One session against the relay, with the recording desktop fakes; frames come from the
// real pipeline over the fake capturer.
struct Session {
  // Only fills in params and deps; the AdhocSession is built in start(). A test that needs other
  // limits or no CA must change deps between the two.
  explicit Session(std::string id, std::string host = "localhost") {
    params.relay_url = relay_base(host);
    params.session_id = std::move(id);
    params.relay_secret = kSecret;
    params.send_diagnostics = false;
    params.on_relay_live = [this](const std::string&) { live = true; };
    params.on_end = [this] {
      // A counter rather than a flag, so a test can tell that the end was reported exactly once.
      ++ends;
      ended_at = std::chrono::steady_clock::now();
    };
    deps.capturer = capturer;
    // The pipeline shares the capturer with deps, so a set_monitors() call in a test changes both
    // what is captured and where pointer messages may land.
    auto pipeline = std::make_shared<session::FramePipeline>(capturer, 1);
    deps.capture_frame = [pipeline](int q, int m) { return pipeline->capture_frame(q, m); };
    deps.input = input;
    deps.clipboard = clipboard;
    deps.relay.extra_ca_file = g_relay->ca_file;
    deps.relay.handshake_timeout = 20s;
    deps.stop_wait = 20s;
    deps.type_delay = 1ms;
  }
  void start() {
    started_at = std::chrono::steady_clock::now();
    s = std::make_unique<session::AdhocSession>(params, deps);
    s->start();
  }
  bool wait_end(std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return ends.load() > 0; }, limit);
  }
  // Meaningful only after wait_end() returned true; until then ended_at has not been set.
  double seconds_to_end() const {
    return std::chrono::duration<double>(ended_at - started_at).count();
  }

  std::shared_ptr<quorvel::testing::FakeScreenCapturer> capturer =
      std::make_shared<quorvel::testing::FakeScreenCapturer>(
          std::vector<session::MonitorRect>{{0, 0, 640, 480}, {640, 0, 320, 240}});
  std::shared_ptr<quorvel::testing::RecordingInputInjector> input =
      std::make_shared<quorvel::testing::RecordingInputInjector>();
  std::shared_ptr<quorvel::testing::FakeClipboard> clipboard =
      std::make_shared<quorvel::testing::FakeClipboard>();
  session::SessionParams params;
  session::SessionDeps deps;
  std::unique_ptr<session::AdhocSession> s;
  std::atomic<bool> live{false};
  std::atomic<int> ends{0};
  std::chrono::steady_clock::time_point started_at, ended_at;
};

// The log line "[LEVEL] adhoc_session: text..." of this session's failure.
std::vector<std::string> line(const char* level, const std::string& text) {
  return {std::string("[") + level + "] adhoc_session: " + text};
}

TEST(RelayFaults, HandshakeThatNeverCompletesEndsTheSessionAtItsLimit) {
  Session t("no-handshake");
  // Replaces the 20 s of the constructor. The lower bound checked below is 1.0 s, which leaves
  // half a second of slack, while wait_end() allows 60 s before calling it a hang.
  t.deps.relay.handshake_timeout = 1500ms;
  t.start();
  ASSERT_TRUE(t.wait_end()) << "the session hung on a relay that never answers the upgrade";
  EXPECT_FALSE(t.live.load());
  EXPECT_TRUE(ConsoleLog::instance().wait(
      line("ERROR", "Session error: relay WebSocket handshake with localhost:" +
                        std::to_string(g_relay->port) + " timed out")))
      << ConsoleLog::instance().dump();
  EXPECT_GE(t.seconds_to_end(), 1.0) << "ended before its handshake limit";
  EXPECT_FALSE(t.s->running());
}

TEST(RelayFaults, RelayDroppingMidFrameIsAConnectionClosedFailure) {
  Session t("kill");
  t.start();
  ASSERT_TRUE(t.wait_end());
  // The connection did open first, which sets this failure apart from a handshake that never
  // succeeds.
  EXPECT_TRUE(t.live.load());
  EXPECT_TRUE(ConsoleLog::instance().wait(line("WARNING", "Relay closed: connection lost")))
      << ConsoleLog::instance().dump();
  EXPECT_EQ(t.ends.load(), 1);
}

TEST(RelayFaults, MessageOverTenMiBIsRefusedAndEndsTheSession) {
  Session t("big-over");
  t.start();
  ASSERT_TRUE(t.wait_end());
  EXPECT_TRUE(ConsoleLog::instance().wait(
      line("WARNING", "Relay closed: incoming message over 10485760 bytes, closed with code 1009")))
      << ConsoleLog::instance().dump();
  // Looks at the other end as well: the relay must have received close code 1009, the WebSocket
  // code for a message too big. The relay is a separate process, so its log line may lag behind
  // the session's end.
  EXPECT_TRUE(eventually([] {
    return g_relay->log().find(R"("session":"big-over","role":"agent","code":1009)") !=
           std::string::npos;
  })) << g_relay->log();
}

TEST(RelayFaults, AHugeMessageIsNeverHeldBeyondTheLimit) {
  // 64 MiB from the relay: refused as it arrives, so what this process holds at its peak
  // stays near the 10 MiB limit instead of growing with the message.
  Session t("huge");
  const long long before = live_bytes::now.load();
  // The peak only ever rises, so it is brought down to the current level first; otherwise an
  // earlier test's peak would count as growth here.
  live_bytes::peak = before;
  t.start();
  ASSERT_TRUE(t.wait_end(120s));
  EXPECT_TRUE(ConsoleLog::instance().wait(
      line("WARNING", "Relay closed: incoming message over 10485760 bytes")))
      << ConsoleLog::instance().dump();
  const long long grown = live_bytes::peak.load() - before;
  std::printf("peak growth while refusing 64 MiB: %.1f MiB\n", static_cast<double>(grown) / MiB);
  if (kCountsAllocations) {
    // 40 MiB leaves room for the 10 MiB limit plus buffers and other allocations, yet lies well
    // below the 64 MiB that holding the whole message would take.
    EXPECT_LT(grown, 40 * MiB) << "incoming data was buffered past the limit";
  }
}

TEST(RelayFaults, BurstOfTenThousandUnknownMessagesIsSkippedQuietly) {
  Session t("burst-unknown");
  const long long before = live_bytes::now.load();
  live_bytes::peak = before;
  t.start();
  ASSERT_TRUE(eventually([&] { return t.live.load(); }));
  // Every message skipped: the relay's ping of the next test would not tell; a join does.
  const auto joined = run_on_loop<bool>([&]() -> asio::awaitable<bool> {
    auto viewer =
        co_await net::connect_relay(co_await asio::this_coro::executor,
                                    relay_base() + "/?role=viewer&session=burst-unknown&token=" +
                                        session::_make_token("burst-unknown", "viewer", kSecret),
                                    t.deps.relay);
    // A screen_info text reaching the viewer shows that the agent still answers after the burst.
    // Frames and other texts are passed over.
    for (;;) {
      auto m = co_await viewer->receive();
      if (!m.binary && m.data.find("\"screen_info\"") != std::string::npos) break;
    }
    co_await viewer->close();
    co_return true;
  });
  EXPECT_TRUE(joined);
  EXPECT_EQ(ConsoleLog::instance().count("Message error"), 0) << ConsoleLog::instance().dump();
  // The viewer runs in this process too, so its buffers and the frames it received are part of
  // this figure.
  const long long grown = live_bytes::peak.load() - before;
  std::printf("peak growth over a burst of 10000 messages: %.1f MiB\n",
              static_cast<double>(grown) / MiB);
  if (kCountsAllocations) {
    EXPECT_LT(grown, 32 * MiB);
  }
  ASSERT_TRUE(t.wait_end());  // the viewer left
  EXPECT_TRUE(ConsoleLog::instance().wait(line("INFO", "Viewer disconnected - ending session")));
}

TEST(RelayFaults, BurstOfTenThousandPointerMovesIsAllCarriedOut) {
  Session t("burst-moves");
  t.start();
  ASSERT_TRUE(t.input->wait_actions(10000, 120s))
      << t.input->actions().size() << " of 10000 carried out";
  const auto actions = t.input->actions();
  // 320,240 is the centre of the 640 x 480 monitor. Counting the exact text also catches a move
  // carried out at the wrong place, which the wait for 10000 actions would let through.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "move 320,240"), 10000);
  EXPECT_TRUE(t.s->running());
  EXPECT_EQ(t.ends.load(), 0);
  t.s->stop();
  // Checked without waiting: stop() must have reported the end by the time it returns.
  EXPECT_EQ(t.ends.load(), 1);
}

TEST(RelayFaults, RelayThatStopsAnsweringPingsIsLostWithinTheDeadlines) {
  Session t("no-pong");
  // Short values keep the test quick; the 600 ms of the pong limit reappear in the expected log
  // line.
  t.deps.relay.ping_interval = 200ms;
  t.deps.relay.pong_timeout = 600ms;
  t.start();
  ASSERT_TRUE(t.wait_end()) << "a relay that never answers pings was not noticed";
  EXPECT_TRUE(t.live.load());
  EXPECT_TRUE(ConsoleLog::instance().wait(
      line("WARNING", "Relay closed: keep-alive timed out: no pong within 600 ms")))
      << ConsoleLog::instance().dump();
}

TEST(RelayFaults, CertificateForAnotherNameOrFromAnUntrustedCaEndsTheSession) {
  struct Case {
    const char* name;
    std::string host;
    bool trust_dev_ca;
  };
  // The development certificate names localhost only.
  const Case cases[] = {{"another host name", "127.0.0.1", true},
                        {"untrusted CA", "localhost", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session t("tls", c.host);
    // Each case breaks one thing only: the first trusts the CA but uses a name the certificate
    // lacks, the second uses the right name with no trust in the CA.
    if (!c.trust_dev_ca) t.deps.relay.extra_ca_file.clear();
    t.start();
    ASSERT_TRUE(t.wait_end());
    EXPECT_FALSE(t.live.load());
    EXPECT_TRUE(ConsoleLog::instance().wait(
        line("ERROR", "Session error: relay TLS handshake with " + c.host + ":" +
                          std::to_string(g_relay->port) + " failed")))
        << ConsoleLog::instance().dump();
  }
}

// JPEG frame size from its SOF marker; {0, 0} when there is none.
std::pair<int, int> jpeg_size(const std::string& j) {
  // Starts at 2, behind the two-byte start-of-image marker. The bound covers the furthest byte
  // read, i + 8.
  for (std::size_t i = 2; i + 9 < j.size();) {
    if (static_cast<unsigned char>(j[i]) != 0xFF) return {0, 0};
    const unsigned char marker = static_cast<unsigned char>(j[i + 1]);
    const std::size_t len =
        (static_cast<unsigned char>(j[i + 2]) << 8) | static_cast<unsigned char>(j[i + 3]);
    // The frame headers of baseline, extended and progressive JPEG. Height comes first, at offset
    // 5, then width at 7: bytes 01 68 and 01 E0 give 360 and 480, returned as {480, 360}.
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      const int h =
          (static_cast<unsigned char>(j[i + 5]) << 8) | static_cast<unsigned char>(j[i + 6]);
      const int w =
          (static_cast<unsigned char>(j[i + 7]) << 8) | static_cast<unsigned char>(j[i + 8]);
      return {w, h};
    }
    // The length counts its own two bytes but not the two of the marker. A segment of length 16 at
    // offset 2 therefore leads to offset 20.
    i += 2 + len;
  }
  return {0, 0};
}

TEST(RelayFaults, SessionIdWithReservedAndNonAsciiCharactersReachesTheRelayIntactAndPairs) {
  // Unescaped, "&", "#" and "+" would cut or alter the id in the query. The literal "%20" shows up
  // double decoding: it is sent as "%2520" and must come back as "%20", not as a space.
  const std::string id = "a&b#c/d e?f=g+h%20 ü✓";
  Session t(id);
  t.start();
  ASSERT_TRUE(eventually([&] { return t.live.load(); }))
      << ConsoleLog::instance().dump() << g_relay->log();
  EXPECT_TRUE(ConsoleLog::instance().wait(line(
      "INFO",
      "Connecting to relay: " + relay_base() + "/?role=agent&session=" + percent(id) + "&token=")));
  // The relay names the session as it read it from the URL (its log line may come a moment
  // after the client saw the connection open).
  const std::string opened =
      nlohmann::ordered_json{{"event", "open"}, {"session", id}, {"role", "agent"}}.dump();
  // ordered_json keeps the keys as written above, so the text can match the relay's line directly;
  // plain json would sort role before session.
  EXPECT_TRUE(eventually([&] { return g_relay->log().find(opened) != std::string::npos; }))
      << g_relay->log();
  const auto [w, h] =
      run_on_loop<std::pair<int, int>>([&]() -> asio::awaitable<std::pair<int, int>> {
        // The token is made from the raw id while the URL carries the encoded one, so pairing
        // works only if the relay decodes the id back exactly.
        auto viewer =
            co_await net::connect_relay(co_await asio::this_coro::executor,
                                        relay_base() + "/?role=viewer&session=" + percent(id) +
                                            "&token=" + session::_make_token(id, "viewer", kSecret),
                                        t.deps.relay);
        std::pair<int, int> size{0, 0};
        for (;;) {
          auto m = co_await viewer->receive();
          if (m.binary) {
            size = jpeg_size(m.data);
            break;
          }
        }
        co_await viewer->close();
        co_return size;
      });
  EXPECT_EQ(w, 480);  // 640 x 480 at 75 %
  EXPECT_EQ(h, 360);
  ASSERT_TRUE(t.wait_end());
}

TEST(RelayFaults, MonitorRemovedDuringTheSessionFailsPointerMessagesWhileFramesGoOn) {
  Session t("monitors");
  t.start();
  ASSERT_TRUE(eventually([&] { return t.live.load(); }));
  auto& log = ConsoleLog::instance();
  struct Seen {
    std::pair<int, int> before_removal, after_removal;
    bool message_error = false;
  };
  const Seen seen = run_on_loop<Seen>([&]() -> asio::awaitable<Seen> {
    Seen s;
    auto viewer =
        co_await net::connect_relay(co_await asio::this_coro::executor,
                                    relay_base() + "/?role=viewer&session=monitors&token=" +
                                        session::_make_token("monitors", "viewer", kSecret),
                                    t.deps.relay);
    // Returns the size of the next binary message and skips texts in between, so the loops below
    // count frames only.
    auto next_frame = [&]() -> asio::awaitable<std::pair<int, int>> {
      for (;;) {
        auto m = co_await viewer->receive();
        if (m.binary) co_return jpeg_size(m.data);
      }
    };
    co_await viewer->send_text(R"({"type":"switch_monitor","monitor_index":2})");
    // Frames of monitor 2 (320 x 240 -> 240 x 180) once the switch took effect.
    for (int i = 0; i < 200 && s.before_removal != std::pair<int, int>{240, 180}; ++i)
      s.before_removal = co_await next_frame();
    // The monitor goes before the pointer message is sent, so the message meets a selected monitor
    // that no longer exists.
    t.capturer->set_monitors({{0, 0, 640, 480}});
    co_await viewer->send_text(R"({"type":"mouse_move","x":0.5,"y":0.5})");
    // Reading on while waiting shows that frames keep coming, and the count of 400 bounds the
    // wait.
    for (int i = 0; i < 400 && !s.message_error; ++i) {
      co_await next_frame();
      s.message_error = log.count(line("ERROR", "Message error: ")) > 0;
    }
    // The frames carry on, clamped to the monitor that is left.
    for (int i = 0; i < 200 && s.after_removal != std::pair<int, int>{480, 360}; ++i)
      s.after_removal = co_await next_frame();
    co_await viewer->close();
    co_return s;
  });
  EXPECT_EQ(seen.before_removal, (std::pair<int, int>{240, 180}));
  EXPECT_TRUE(seen.message_error) << log.dump();
  EXPECT_EQ(seen.after_removal, (std::pair<int, int>{480, 360}));
  // Frames fall back to the remaining monitor, but a pointer message must not: it would click or
  // move somewhere the viewer did not mean.
  EXPECT_TRUE(t.input->actions().empty()) << "a pointer message acted on a monitor that is gone";
  EXPECT_EQ(log.count("Frame error"), 0) << log.dump();
  ASSERT_TRUE(t.wait_end());
}

TEST(LogFolderFaults, UnwritableLogFolderLeavesConsoleOnlyWithOneWarning) {
  // PROGRAMDATA lies below a regular file for this whole program (see RelayEnvironment).
  logger::get_logger("adhoc_session")->info("one more line");
  auto& log = ConsoleLog::instance();
  EXPECT_TRUE(log.wait("one more line"));
  // Two pieces, because the scratch folder's random name stands between them. Exactly one warning
  // is expected although many sessions have logged by now when the whole program runs.
  EXPECT_EQ(log.count(std::vector<std::string>{"[WARNING] root: Could not create log file at ",
                                               "/not-a-folder/programdata"}),
            1)
      << log.dump();
}

}  // namespace
