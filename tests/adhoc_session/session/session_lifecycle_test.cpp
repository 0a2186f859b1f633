// How a session connects, streams, polls, reports and ends.
#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adhoc_session/session/session_harness.hpp"

namespace {

using namespace quorvel::testing;
using quorvel::session::_connection_url;
using quorvel::session::_make_token;
using Clock = std::chrono::steady_clock;

int level_count(LogCapture& logs, const std::string& prefix, spdlog::level::level_enum level) {
  int n = 0;
  for (const auto& l : logs.starting(prefix)) n += l.level == level;
  return n;
}

// ---------------------------------------------------------------------------------------
// Token and URL

TEST(RelayToken, HmacOfSessionAndRoleAsLowerCaseHex) {
  EXPECT_EQ(_make_token("abc123", "agent", "secret"),
            "076e99bd4f6ed8579671741882f81fd81d08052a44cb619d4d9e1f6abb34035e");
  EXPECT_EQ(_make_token("4711", "agent", ""),
            "9b1321f94befa7b4292ba027525e27e680cc8e5b472f19780aa9b3ba5487819a");
  EXPECT_NE(_make_token("abc123", "viewer", "secret"), _make_token("abc123", "agent", "secret"));
  const std::string t = _make_token("x", "agent", "k");
  EXPECT_EQ(t.size(), 64u);
  EXPECT_TRUE(std::all_of(t.begin(), t.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
}

TEST(RelayUrl, TrailingSlashesGoAndTheSessionIdIsAQueryValue) {
  const struct {
    const char* relay;
    const char* session;
    const char* url;
  } cases[] = {
      {"wss://r.test/relay", "abc", "wss://r.test/relay/?role=agent&session=abc&token=T"},
      {"wss://r.test/relay/", "abc", "wss://r.test/relay/?role=agent&session=abc&token=T"},
      {"wss://r.test/relay//", "abc", "wss://r.test/relay/?role=agent&session=abc&token=T"},
      {"wss://r.test", "123", "wss://r.test/?role=agent&session=123&token=T"},
      {"wss://r.test/relay", "a&role=viewer",
       "wss://r.test/relay/?role=agent&session=a%26role%3Dviewer&token=T"},
      {"wss://r.test/relay", "a#frag", "wss://r.test/relay/?role=agent&session=a%23frag&token=T"},
      {"wss://r.test/relay", "../x/y", "wss://r.test/relay/?role=agent&session=..%2Fx%2Fy&token=T"},
      {"wss://r.test/relay", "a b+c", "wss://r.test/relay/?role=agent&session=a%20b%2Bc&token=T"},
      {"wss://r.test/relay", "s\xc3\xa9-\xd0\xb6",
       "wss://r.test/relay/?role=agent&session=s%C3%A9-%D0%B6&token=T"},
      {"wss://r.test/relay", "Az09-._~", "wss://r.test/relay/?role=agent&session=Az09-._~&token=T"},
      {"wss://r.test/relay", "", "wss://r.test/relay/?role=agent&session=&token=T"},
      {"wss://r.test/relay", "%41", "wss://r.test/relay/?role=agent&session=%2541&token=T"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_connection_url(c.relay, c.session, "T"), c.url) << c.session;
}

TEST(SessionConnect, OpensTheTokenUrlAndLogsItWithoutTheToken) {
  SessionHarness h;
  h.params.relay_url = "wss://relay.test/quorvel-relay//";
  h.params.session_id = "id&x";
  h.deps.relay.ping_interval = std::chrono::milliseconds(1234);
  h.start();
  ASSERT_TRUE(h.logs.wait_line("Connected to relay \xe2\x80\x94 waiting for technician to join"));
  ASSERT_TRUE(eventually([&] { return !h.live_ids().empty(); }));  // called right after the line

  const std::string token = _make_token("id&x", "agent", "relay-secret");
  EXPECT_EQ(h.relay->url(),
            "wss://relay.test/quorvel-relay/?role=agent&session=id%26x&token=" + token);
  EXPECT_EQ(h.relay->options().ping_interval, std::chrono::milliseconds(1234));
  EXPECT_EQ(h.logs.count("Adhoc session id&x starting"), 1);
  EXPECT_EQ(
      h.logs.count(
          "Connecting to relay: wss://relay.test/quorvel-relay/?role=agent&session=id%26x&token="),
      1)
      << h.logs.dump();
  for (const auto& l : h.logs.lines()) EXPECT_EQ(l.text.find(token), std::string::npos) << l.text;
  EXPECT_EQ(h.live_ids(), (std::vector<std::string>{"id&x"}));
  EXPECT_TRUE(h.session->running());
  EXPECT_FALSE(h.session->streaming());
}

// ---------------------------------------------------------------------------------------
// Ending: one on_end per session whatever the path, with the right line

TEST(SessionEnd, ViewerDisconnectedEndsOnceAndClosesTheConnection) {
  SessionHarness h;
  h.start_and_join();
  ASSERT_TRUE(h.relay->wait_frames(1));
  h.relay->push_json({{"type", "viewer_disconnected"}});
  ASSERT_TRUE(h.wait_ended());
  ASSERT_TRUE(eventually([&] { return h.relay->released(); }));

  EXPECT_FALSE(h.session->running());
  EXPECT_FALSE(h.session->streaming());
  EXPECT_EQ(h.logs.count("Viewer disconnected - ending session"), 1);
  EXPECT_TRUE(h.relay->closed_by_agent());
  EXPECT_TRUE(h.logs.starting("Relay closed").empty()) << h.logs.dump();
  EXPECT_TRUE(h.logs.starting("Session error").empty()) << h.logs.dump();
  // No frame was taken once the viewer had left.
  for (const auto& c : h.frames->calls()) EXPECT_LE(c.started, h.ended_at);
  h.session->stop();
  EXPECT_EQ(h.end_count(), 1);
}

TEST(SessionEnd, RelayClosingOrDroppingEndsTheSessionAtOnce) {
  const struct {
    const char* what;
    bool normal;
    const char* line;
  } cases[] = {
      {"closing handshake", true, "Relay closed: closed by relay (1000)"},
      {"connection lost", false, "Relay closed: connection reset by peer"},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    h.deps.poll_interval = 10ms;  // a poll keeps running too: it must not keep the session alive
    h.start_and_join();
    ASSERT_TRUE(h.relay->wait_frames(1));
    if (c.normal) {
      h.relay->close_normally();
    } else {
      h.relay->drop();
    }
    ASSERT_TRUE(h.wait_ended()) << c.what;
    ASSERT_TRUE(eventually([&] { return h.relay->released(); })) << c.what;
    EXPECT_EQ(h.logs.count(c.line), 1) << c.what << "\n" << h.logs.dump();
    EXPECT_EQ(level_count(h.logs, "Relay closed: ", spdlog::level::warn), 1) << c.what;
    EXPECT_FALSE(h.session->running()) << c.what;
    EXPECT_FALSE(h.session->streaming()) << c.what;
    h.session->stop();
    EXPECT_EQ(h.end_count(), 1) << c.what;
  }
}

TEST(SessionEnd, FailuresBeforeTheLoopsEndTheSessionWithOneLine) {
  const struct {
    const char* what;
    std::function<void(SessionHarness&)> arrange;
    const char* line;
    spdlog::level::level_enum level;
  } cases[] = {
      {"relay refuses",
       [](SessionHarness& h) {
         h.relay->fail_connect(std::make_exception_ptr(std::runtime_error("HTTP 403 on upgrade")));
       },
       "Session error: HTTP 403 on upgrade", spdlog::level::err},
      {"relay hangs up during the handshake",
       [](SessionHarness& h) {
         h.relay->fail_connect(
             std::make_exception_ptr(quorvel::net::RelayClosed("stream truncated")));
       },
       "Relay closed: stream truncated", spdlog::level::warn},
      {"no screen", [](SessionHarness& h) { h.capturer->fail_listing("cannot open display"); },
       "Session error: cannot open display", spdlog::level::err},
      {"no capturer wired", [](SessionHarness& h) { h.deps.capturer = nullptr; },
       "Session error: no screen capturer", spdlog::level::err},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    c.arrange(h);
    h.start();
    ASSERT_TRUE(h.wait_ended()) << c.what;
    h.session->stop();
    EXPECT_EQ(h.logs.count(c.line), 1) << c.what << "\n" << h.logs.dump();
    int failures = 0;
    for (const auto& l : h.logs.lines()) failures += l.level >= spdlog::level::warn;
    EXPECT_EQ(failures, 1) << c.what << "\n" << h.logs.dump();
    EXPECT_EQ(h.end_count(), 1) << c.what;
    EXPECT_FALSE(h.session->running()) << c.what;
    EXPECT_TRUE(h.live_ids().empty()) << c.what;
  }
}

TEST(SessionEnd, StopEndsAWaitingSessionPromptlyAndQuietly) {
  const struct {
    const char* what;
    bool join;
    bool hang_connect;
  } cases[] = {
      {"waiting for the technician", false, false},
      {"streaming to a viewer", true, false},
      {"still connecting", false, true},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    h.deps.poll_interval = std::chrono::hours(1);  // the poll is in its long wait
    if (c.hang_connect) h.relay->hang_connect();
    h.start();
    if (c.hang_connect) {
      ASSERT_TRUE(eventually([&] { return h.relay->url().has_value(); })) << c.what;
    } else {
      ASSERT_TRUE(h.relay->wait_connected()) << c.what;
    }
    if (c.join) {
      h.join();
      ASSERT_TRUE(h.relay->wait_frames(2)) << c.what;
    }
    const auto t0 = Clock::now();
    h.session->stop();
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::cout << "[ measured ] stop() while " << c.what << ": " << ms << " ms\n";
    RecordProperty(std::string("stop_ms_") + (c.join           ? "streaming"
                                              : c.hang_connect ? "connecting"
                                                               : "waiting"),
                   std::to_string(ms));

    EXPECT_FALSE(h.session->running()) << c.what;
    EXPECT_FALSE(h.session->streaming()) << c.what;
    // The thread finished within stop(): the end callback has run, the connection is gone.
    EXPECT_EQ(h.end_count(), 1) << c.what;
    if (!c.hang_connect) {
      EXPECT_TRUE(h.relay->cancelled()) << c.what;
      EXPECT_TRUE(h.relay->released()) << c.what;
    }
    EXPECT_EQ(h.logs.count("Adhoc session sess-42 stopped"), 1) << c.what;
    for (const auto& l : h.logs.lines())
      EXPECT_LT(l.level, spdlog::level::warn) << c.what << ": " << l.text;
    h.session->stop();  // again: nothing more happens
    EXPECT_EQ(h.logs.count("Adhoc session sess-42 stopped"), 1) << c.what;
  }
}

TEST(SessionEnd, StopGivesUpOnAStuckThreadWhichLaterFinishesSafely) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_callback{false};
  SessionHarness h;
  h.deps.stop_wait = 200ms;
  // The window's ready notice is stuck (a hung portal, say): the session thread is inside it.
  h.on_relay_live_hook = [&] {
    in_callback = true;
    released.wait();
  };
  h.start();
  ASSERT_TRUE(eventually([&] { return in_callback.load(); }));
  const auto t0 = Clock::now();
  h.session->stop();
  std::cout << "[ measured ] stop() with a stuck callback returned after "
            << std::chrono::duration<double, std::milli>(Clock::now() - t0).count() << " ms\n";
  EXPECT_EQ(h.end_count(), 0);
  // The session object goes away while its thread is still stuck; when the callback
  // returns, the thread must only touch the state it shares (checked by ASan/TSan builds).
  h.session.reset();
  release.set_value();
  ASSERT_TRUE(h.wait_ended());
  ASSERT_TRUE(eventually([&] { return h.relay->released(); }));
  EXPECT_EQ(h.end_count(), 1);
}

TEST(SessionEnd, ObjectLifetimeWithoutAThread) {
  SessionHarness h;
  { quorvel::session::AdhocSession never_started(h.params, h.deps); }
  quorvel::session::AdhocSession stopped_only(h.params, h.deps);
  stopped_only.stop();
  EXPECT_FALSE(stopped_only.running());
  EXPECT_EQ(h.relay->connects(), 0);
  EXPECT_EQ(h.end_count(), 0);
}

// ---------------------------------------------------------------------------------------
// Status poll

TEST(StatusPoll, EndedOrExpiredEndsTheSessionAtOnce) {
  for (const std::string status : {"expired", "ended"}) {
    std::atomic<int> polls{0};  // before the harness: the session's poll uses it to the end
    SessionHarness h;
    h.deps.poll_interval = 10ms;
    h.portal->set_handler([&](const std::string& endpoint,
                              const ojson&) -> quorvel::net::HttpResponse {
      if (endpoint != "adhoc_poll") return {200, "{}"};
      return {200, ++polls < 3 ? R"({"status":"active"})" : R"({"status":")" + status + R"("})"};
    });
    h.start_and_join();
    ASSERT_TRUE(h.wait_ended()) << status;
    ASSERT_TRUE(eventually([&] { return h.relay->released(); })) << status;
    EXPECT_EQ(h.logs.count("Session ended via poll \xe2\x80\x94 disconnecting"), 1) << status;
    EXPECT_FALSE(h.session->running());
    EXPECT_FALSE(h.session->streaming());
    EXPECT_TRUE(h.logs.starting("Relay closed").empty()) << h.logs.dump();
    EXPECT_TRUE(h.logs.starting("Session error").empty()) << h.logs.dump();
    EXPECT_EQ(polls.load(), 3) << status;

    const auto requests = h.portal->requests("adhoc_poll");
    ASSERT_FALSE(requests.empty());
    // The request on the wire is the portal client's (its own tests).
    EXPECT_EQ(requests[0].api_url, "https://portal.test/api/adhoc.php");
    EXPECT_EQ(requests[0].session_token, "tok-1");
    h.session->stop();
    EXPECT_EQ(h.end_count(), 1) << status;
  }
}

TEST(StatusPoll, OtherRepliesAndFailuresChangeNothing) {
  // Shared with the handler: a poll still on a worker when the test ends must find them alive.
  auto polls = std::make_shared<std::atomic<int>>(0);
  const auto replies =
      std::make_shared<const std::vector<std::function<quorvel::net::HttpResponse()>>>(
          std::vector<std::function<quorvel::net::HttpResponse()>>{
              [] {
                return quorvel::net::HttpResponse{200, R"({"status":"active"})"};
              },
              [] {
                return quorvel::net::HttpResponse{200, R"({"status":"waiting"})"};
              },
              [] {
                return quorvel::net::HttpResponse{200, R"({"status":""})"};
              },
              [] {
                return quorvel::net::HttpResponse{200, R"({})"};
              },
              [] {
                return quorvel::net::HttpResponse{200, R"({"status":null})"};
              },
              [] {
                return quorvel::net::HttpResponse{200, R"({"status":"EXPIRED"})"};
              },
              [] {
                return quorvel::net::HttpResponse{200, "<html>maintenance</html>"};
              },
              [] {
                return quorvel::net::HttpResponse{200, R"(["expired"])"};
              },
              [] {
                return quorvel::net::HttpResponse{500, R"({"status":"expired"})"};
              },
              []() -> quorvel::net::HttpResponse {
                throw quorvel::net::HttpError("Could not resolve host");
              },
          });
  SessionHarness h;
  h.deps.poll_interval = 5ms;
  h.portal->set_handler([polls, replies](const std::string& endpoint, const ojson&) {
    const int n = (*polls)++;
    return (*replies)[static_cast<std::size_t>(n) % replies->size()]();
  });
  h.start_and_join();
  ASSERT_TRUE(h.portal->wait_requests("adhoc_poll", 2 * replies->size()));
  h.barrier();
  EXPECT_TRUE(h.session->running());
  EXPECT_TRUE(h.session->streaming());
  EXPECT_EQ(h.end_count(), 0);
  for (const auto& l : h.logs.lines()) EXPECT_LT(l.level, spdlog::level::warn) << l.text;
}

TEST(StatusPoll, WithoutATokenNothingIsEverRequested) {
  SessionHarness h;
  h.params.session_token.reset();
  h.params.send_diagnostics = true;
  h.deps.poll_interval = 1ms;
  h.deps.min_frame = 20ms;
  h.start_and_join();
  // Long enough for hundreds of polls: a second of frames.
  ASSERT_TRUE(h.relay->wait_frames(50));
  h.barrier();
  EXPECT_TRUE(h.portal->requests().empty());
  EXPECT_EQ(h.health_calls.load(), 0);
  EXPECT_TRUE(h.logs.starting("Collecting diagnostic snapshot").empty());
  EXPECT_TRUE(h.session->running());
}

// ---------------------------------------------------------------------------------------
// Stream loop

TEST(StreamLoop, FramesOnlyWhileAViewerIsThere) {
  SessionHarness h;
  h.deps.poll_interval = 5ms;
  h.start();
  ASSERT_TRUE(h.relay->wait_connected());
  // Time passes (twenty polls) without a viewer: no capture at all.
  ASSERT_TRUE(h.portal->wait_requests("adhoc_poll", 20));
  h.barrier();
  EXPECT_TRUE(h.frames->calls().empty());
  EXPECT_EQ(h.relay->frame_count(), 0u);

  h.join();
  ASSERT_TRUE(h.relay->wait_frames(3));
  const auto f = h.relay->frames();
  EXPECT_EQ(f[0].data, "frame 1 q35 m1");
  EXPECT_EQ(f[1].data, "frame 2 q35 m1");
}

TEST(StreamLoop, ASlowClipboardOwnerDoesNotHoldUpFrames) {
  SessionHarness h;
  h.clipboard->set_delay(900ms);
  h.start_and_join();
  ASSERT_TRUE(h.relay->wait_frames(1));
  for (const char* type : {"clipboard_get", "clipboard_set"}) {
    const auto before = h.relay->frame_count();
    const auto replies = h.relay->texts("clipboard_content").size();
    h.relay->push_json({{"type", type}, {"text", "x"}});
    // While the owner takes its time, frames keep going out at their pace.
    ASSERT_TRUE(h.relay->wait_frames(before + 4, 800ms)) << type;
    h.barrier();
    if (std::string(type) == "clipboard_get") {
      EXPECT_EQ(h.relay->texts("clipboard_content").size(), replies + 1);
    }
  }
  EXPECT_EQ(h.clipboard->sets(), std::vector<std::string>{"x"});
}

TEST(StreamLoop, TheNextFrameUsesNewQualityAndMonitor) {
  SessionHarness h;
  h.capturer->set_monitors({{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}});
  h.deps.min_frame = 20ms;
  h.start_and_join();
  ASSERT_TRUE(h.relay->wait_frames(1));
  h.relay->push_json({{"type", "quality"}, {"value", 70}});
  h.relay->push_json({{"type", "switch_monitor"}, {"monitor_index", 2}});
  h.barrier();
  // When the pong went out, both messages were in effect.
  Clock::time_point handled{};
  for (const auto& s : h.relay->sent()) {
    if (!s.binary && s.data == R"({"type":"pong"})") handled = s.at;
  }
  const auto n = h.frames->calls().size();
  ASSERT_TRUE(h.frames->wait_calls(n + 4));
  std::vector<FakeFrameSource::Call> after;
  for (const auto& c : h.frames->calls()) {
    if (c.started > handled) after.push_back(c);
  }
  // The first of them may have read its settings just before the messages were handled.
  ASSERT_GE(after.size(), 3u);
  for (std::size_t i = 1; i < after.size(); ++i) {
    EXPECT_EQ(after[i].quality, 70) << i;
    EXPECT_EQ(after[i].monitor, 2) << i;
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : h.relay->frames())
      if (s.data.find(" q70 m2") != std::string::npos) return true;
    return false;
  }));
}

TEST(StreamLoop, PacedByWallTimePerFrame) {
  SessionHarness h;
  h.deps.min_frame = 100ms;
  h.start_and_join();
  ASSERT_TRUE(h.frames->wait_calls(8));
  const auto calls = h.frames->calls();
  // Each frame's budget starts just before its capture: n frames span at least n-1 budgets,
  // less the scheduling delay of the first capture (half a budget is plenty).
  const auto span = calls[7].started - calls[0].started;
  EXPECT_GE(span, 7 * 100ms - 50ms)
      << std::chrono::duration<double, std::milli>(span).count() << " ms";
  // Each gap is a budget less one scheduling delay; an unpaced loop would show gaps near 0.
  for (std::size_t i = 1; i < 8; ++i) EXPECT_GE(calls[i].started - calls[i - 1].started, 25ms) << i;
}

TEST(StreamLoop, ASlowFrameIsFollowedAtOnceByTheNext) {
  SessionHarness h;
  // Budget 1 s, captures take 1.2 s: no pause belongs between them. A pause of a whole
  // budget would put 2.2 s between capture starts.
  h.deps.min_frame = 1000ms;
  h.frames->set_delay(1200ms);
  h.start_and_join();
  ASSERT_TRUE(h.frames->wait_calls(3, 60s));
  const auto calls = h.frames->calls();
  for (std::size_t i = 1; i < 3; ++i) {
    const auto gap = calls[i].started - calls[i - 1].started;
    EXPECT_GE(gap, 1200ms) << i;
    EXPECT_LT(gap, 2100ms) << i << ": " << std::chrono::duration<double, std::milli>(gap).count()
                           << " ms";
  }
}

TEST(StreamLoop, CaptureFailuresAreLoggedOncePerRunAndFramesResume) {
  SessionHarness h;
  h.deps.min_frame = 10ms;
  h.start_and_join();
  ASSERT_TRUE(h.relay->wait_frames(1));

  h.frames->fail("display mode changing");
  auto failed = [&] {
    std::size_t n = 0;
    for (const auto& c : h.frames->calls()) n += c.failed;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return failed() >= 5; }));
  EXPECT_EQ(h.logs.count("Frame error: display mode changing"), 1) << h.logs.dump();
  EXPECT_EQ(level_count(h.logs, "Frame error: ", spdlog::level::err), 1);

  const auto before = h.relay->frame_count();
  h.frames->fail(std::nullopt);
  ASSERT_TRUE(h.relay->wait_frames(before + 3));

  h.frames->fail("secure desktop");
  const auto failed_now = failed();
  ASSERT_TRUE(eventually([&] { return failed() >= failed_now + 3; }));
  EXPECT_EQ(h.logs.count("Frame error: secure desktop"), 1) << h.logs.dump();
  EXPECT_TRUE(h.session->running());
  EXPECT_EQ(h.end_count(), 0);
}

TEST(StreamLoop, AFailedFrameSendEndsTheSession) {
  SessionHarness h;
  h.start_and_join();
  ASSERT_TRUE(h.relay->wait_frames(1));
  h.relay->fail_sends("broken pipe");
  ASSERT_TRUE(h.wait_ended());
  ASSERT_TRUE(eventually([&] { return h.relay->released(); }));
  EXPECT_EQ(h.logs.count("Frame error: broken pipe"), 1) << h.logs.dump();
  EXPECT_EQ(h.logs.count("Relay closed: broken pipe"), 1) << h.logs.dump();
  EXPECT_FALSE(h.session->running());
  h.session->stop();
  EXPECT_EQ(h.end_count(), 1);
}

// ---------------------------------------------------------------------------------------
// Diagnostic report

TEST(DiagnosticReport, EachJoinCollectsAndPostsOneSnapshot) {
  SessionHarness h;
  h.params.send_diagnostics = true;
  h.health = [] {
    return ojson{{"hostname", "pc-1"}, {"cpu_percent", 12.5}, {"relay_connected", false}};
  };
  h.start_and_join();
  ASSERT_TRUE(h.logs.wait_line("Diagnostic snapshot sent"));
  h.join();
  ASSERT_TRUE(h.portal->wait_requests("adhoc_diagnostics", 2));
  ASSERT_TRUE(eventually([&] { return h.logs.count("Diagnostic snapshot sent") == 2; }));

  const auto posts = h.portal->requests("adhoc_diagnostics");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].api_url, "https://portal.test/api/adhoc.php");
  EXPECT_EQ(posts[0].session_token, "tok-1");
  EXPECT_EQ(posts[0].health.dump(),
            R"({"hostname":"pc-1","cpu_percent":12.5,"relay_connected":false})");
  EXPECT_EQ(h.health_calls.load(), 2);
  EXPECT_EQ(h.logs.count("Collecting diagnostic snapshot..."), 2);
}

TEST(DiagnosticReport, FailuresAreWarningsAndTheSessionGoesOn) {
  const struct {
    const char* what;
    std::function<ojson()> health;
    std::function<quorvel::net::HttpResponse()> reply;
    bool posted;
    const char* line;  // the last line of the report, "" for none
  } cases[] = {
      {"collector fails", []() -> ojson { throw std::runtime_error("metrics source failed"); },
       nullptr, false, "Health collect failed: metrics source failed"},
      {"empty snapshot", [] { return ojson::object(); }, nullptr, false, ""},
      {"portal unreachable", nullptr,
       []() -> quorvel::net::HttpResponse { throw quorvel::net::HttpError("Connection refused"); },
       true, "_send_health_report failed: Connection refused"},
      {"portal answers 500", nullptr,
       [] {
         return quorvel::net::HttpResponse{500, "oops"};
       },
       true, "Diagnostic snapshot sent"},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    h.params.send_diagnostics = true;
    if (c.health) h.health = c.health;
    if (c.reply) {
      auto reply = c.reply;
      h.portal->set_handler([reply](const std::string& endpoint, const ojson&) {
        return endpoint == "adhoc_diagnostics" ? reply() : quorvel::net::HttpResponse{200, "{}"};
      });
    }
    h.start_and_join();
    ASSERT_TRUE(eventually([&] { return h.health_calls.load() == 1; })) << c.what;
    if (*c.line) {
      ASSERT_TRUE(h.logs.wait_line(c.line)) << c.what << "\n" << h.logs.dump();
    }
    h.barrier();
    // An empty snapshot ends the report silently: give it the time of a round trip.
    if (!*c.line) h.barrier();
    EXPECT_EQ(h.portal->requests("adhoc_diagnostics").size(), c.posted ? 1u : 0u) << c.what;
    const auto collecting = h.logs.count("Collecting diagnostic snapshot...");
    EXPECT_EQ(collecting, 1) << c.what;
    int report_lines = 0;
    for (const auto& l : h.logs.lines()) {
      report_lines += l.text == "Diagnostic snapshot sent" ||
                      l.text.rfind("Health collect failed", 0) == 0 ||
                      l.text.rfind("_send_health_report failed", 0) == 0;
    }
    EXPECT_EQ(report_lines, *c.line ? 1 : 0) << c.what << "\n" << h.logs.dump();
    if (std::string(c.line).find("failed") != std::string::npos) {
      EXPECT_EQ(level_count(h.logs, c.line, spdlog::level::warn), 1) << c.what;
    }
    EXPECT_TRUE(h.session->running()) << c.what;
    EXPECT_TRUE(h.session->streaming()) << c.what;
  }
}

TEST(DiagnosticReport, OffWhenNotWanted) {
  SessionHarness h;
  h.params.send_diagnostics = false;
  h.start_and_join();
  h.join();
  h.barrier();
  ASSERT_TRUE(h.relay->wait_frames(3));
  EXPECT_EQ(h.health_calls.load(), 0);
  EXPECT_TRUE(h.portal->requests("adhoc_diagnostics").empty());
  EXPECT_TRUE(h.logs.starting("Collecting").empty());
}

TEST(DiagnosticReport, ASlowSnapshotHoldsUpNeitherFramesNorMessages) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SessionHarness h;
  h.params.send_diagnostics = true;
  h.health = [released] {
    released.wait();
    return ojson{{"hostname", "pc-1"}};
  };
  h.start_and_join();
  ASSERT_TRUE(eventually([&] { return h.health_calls.load() == 1; }));
  const auto frames = h.relay->frame_count();
  ASSERT_TRUE(h.relay->wait_frames(frames + 3));
  h.barrier();
  h.relay->push_json({{"type", "key_press"}, {"key", "q"}});
  h.barrier();
  EXPECT_EQ(h.input->actions().back(), "key_up q");
  release.set_value();
  ASSERT_TRUE(h.logs.wait_line("Diagnostic snapshot sent"));
}

// Every join starts a report that can hold a thread for a minute. However many technicians
// join, the reports take turns on a lane of their own: captures, the join's monitor listing
// and polls still find the worker pool free, and every report is still posted.
TEST(DiagnosticReport, ManyJoinsWithASlowSnapshotLeaveThePoolToFramesListingsAndPolls) {
  struct Shared {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> collecting{0};
    std::atomic<int> most{0};
    std::atomic<int> polls{0};
    std::once_flag once;
    void open() {
      std::call_once(once, [this] { release.set_value(); });
    }
  };
  auto shared = std::make_shared<Shared>();
  SessionHarness h;
  // Released before the harness stops the session, also when an assertion ends the test.
  struct Release {
    std::shared_ptr<Shared> s;
    ~Release() { s->open(); }
  } release_on_exit{shared};
  h.params.send_diagnostics = true;
  h.deps.poll_interval = 10ms;
  h.portal->set_handler(
      [shared](const std::string& endpoint, const ojson&) -> quorvel::net::HttpResponse {
        if (endpoint == "adhoc_poll") ++shared->polls;
        return {200, R"({"status":"active"})"};
      });
  h.health = [shared] {
    const int now = ++shared->collecting;
    int seen = shared->most.load();
    while (now > seen && !shared->most.compare_exchange_weak(seen, now)) {
    }
    shared->released.wait();
    --shared->collecting;
    return ojson{{"hostname", "pc-1"}};
  };
  h.start();
  ASSERT_TRUE(h.relay->wait_connected());
  constexpr int kJoins = 6;  // more than the pool has workers
  for (int i = 1; i <= kJoins; ++i) {
    h.relay->push_json({{"type", "viewer_connected"}});
    ASSERT_TRUE(h.relay->wait_texts("monitor_layout", i)) << "join " << i << "\n" << h.logs.dump();
  }
  const auto frames = h.relay->frame_count();
  ASSERT_TRUE(h.relay->wait_frames(frames + 5)) << "frames stopped";
  const int polls = shared->polls.load();
  ASSERT_TRUE(eventually([&] { return shared->polls.load() >= polls + 3; })) << "polls stopped";
  h.barrier();
  EXPECT_EQ(h.health_calls.load(), 1) << "reports run one at a time";

  shared->open();
  ASSERT_TRUE(h.portal->wait_requests("adhoc_diagnostics", kJoins, 60s));
  EXPECT_EQ(h.health_calls.load(), kJoins);
  EXPECT_EQ(shared->most.load(), 1);
  // Logged on the session's loop once the request is back.
  EXPECT_TRUE(eventually([&] { return h.logs.count("Diagnostic snapshot sent") == kJoins; }))
      << h.logs.dump();
}

// ---------------------------------------------------------------------------------------
// Stream loop on a slow link and an idle screen

// A screen that changes only when told; says whether each capture is new. Its state is
// shared with the capture function: a capture still on the session's pool may outlive the
// test's stack frame.
struct StillScreen {
  struct State {
    std::atomic<int> version{1};
    std::atomic<int> captures{0};
    std::atomic<std::size_t> padding{16};
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::atomic<int>& version = state->version;
  std::atomic<int>& captures = state->captures;
  std::atomic<std::size_t>& padding = state->padding;
  std::function<quorvel::session::Frame(int, int)> fn() {
    return [s = state, last = std::make_shared<int>(0)](int, int) {
      ++s->captures;
      const int v = s->version.load();
      const bool changed = v != *last;
      *last = v;
      return quorvel::session::Frame(
          "picture " + std::to_string(v) + std::string(s->padding.load(), '.'), changed);
    };
  }
};

TEST(StreamLoop, AnUnchangedScreenIsNotSentAgainWithinTheIntervalAndAChangeGoesAtOnce) {
  StillScreen screen;
  SessionHarness h;
  h.deps.capture_frame = screen.fn();
  h.deps.min_frame = 5ms;
  h.deps.idle_resend = 1h;
  h.start_and_join();
  ASSERT_TRUE(h.relay->wait_frames(2));
  ASSERT_TRUE(eventually([&] { return screen.captures >= 40; }));
  EXPECT_EQ(h.relay->frame_count(), 2u)
      << "forty captures of the same screen: its frame and the one repeat, no more";

  screen.version = 2;
  ASSERT_TRUE(h.relay->wait_frames(3));
  EXPECT_EQ(h.relay->frames()[2].data.rfind("picture 2", 0), 0u);
  ASSERT_TRUE(h.relay->wait_frames(4));
  const int now = screen.captures;
  ASSERT_TRUE(eventually([&] { return screen.captures >= now + 40; }));
  EXPECT_EQ(h.relay->frame_count(), 4u);
}

// A change that reaches the viewer as one frame followed by silence leaves the viewer's
// picture hanging on that frame: a relay that keeps only a busy viewer's newest frame, or a
// decoder that shows two close frames out of order, left it at the old picture until the
// idle resend (1 s, or 3.5 s for a busy desktop's frame). The settled picture goes twice.
TEST(StreamLoop, AChangeGoesOnceMoreWhenTheScreenComesToRest) {
  const struct {
    const char* what;
    std::chrono::milliseconds repeat;
    std::chrono::milliseconds link;  // how long the link takes a frame
    std::chrono::milliseconds gap;   // the least time from the change's frame to its repeat
  } cases[] = {
      {"fast link: with the first still grab after the repeat time", 40ms, 0ms, 35ms},
      // The frame took 60 ms: a repeat may take a quarter of the link's time.
      {"slow link: no sooner than its share of the link allows", 10ms, 60ms, 230ms},
  };
  for (const auto& c : cases) {
    StillScreen screen;
    SessionHarness h;
    h.deps.capture_frame = screen.fn();
    h.deps.min_frame = 5ms;
    h.deps.idle_resend = 1h;
    h.deps.idle_link_share = 0;
    h.deps.change_repeat = c.repeat;
    if (c.link > 0ms) h.relay->set_binary_send_time(c.link);
    h.start_and_join();
    ASSERT_TRUE(h.relay->wait_frames(2)) << c.what;
    const int before = screen.captures;
    ASSERT_TRUE(eventually([&] { return screen.captures >= before + 20; })) << c.what;
    ASSERT_EQ(h.relay->frame_count(), 2u) << c.what;

    screen.version = 2;
    ASSERT_TRUE(h.relay->wait_frames(4)) << c.what << ": the change and its repeat";
    const int settled = screen.captures;
    ASSERT_TRUE(eventually([&] { return screen.captures >= settled + 20; })) << c.what;
    const auto f = h.relay->frames();
    ASSERT_EQ(f.size(), 4u) << c.what << ": one repeat, then the still screen costs nothing";
    EXPECT_EQ(f[2].data, f[3].data) << c.what;
    EXPECT_EQ(f[3].data.rfind("picture 2", 0), 0u) << c.what;
    // Both times are taken when the link has had the frame.
    EXPECT_GE(f[3].at - f[2].at, c.gap) << c.what;
  }

  // A screen that keeps changing: every grab is sent once, the repeat waits for the rest.
  StillScreen screen;
  SessionHarness h;
  h.deps.capture_frame = screen.fn();
  h.deps.min_frame = 5ms;
  h.deps.idle_resend = 1h;
  h.deps.change_repeat = 1h;
  h.start_and_join();
  ASSERT_TRUE(h.relay->wait_frames(1));
  for (int v = 2; v <= 6; ++v) {
    screen.version = v;
    ASSERT_TRUE(h.relay->wait_frames(static_cast<std::size_t>(v)));
  }
  const auto f = h.relay->frames();
  for (std::size_t i = 0; i < f.size(); ++i)
    EXPECT_EQ(f[i].data.rfind("picture " + std::to_string(i + 1), 0), 0u) << f[i].data;
}

TEST(StreamLoop, AnUnchangedScreenIsResentAtMostOncePerIntervalOrByteBudget) {
  const struct {
    const char* what;
    std::chrono::milliseconds resend;
    std::size_t budget;   // bytes per second, 0 = none
    std::size_t padding;  // frame size
    std::chrono::milliseconds interval;
    std::chrono::milliseconds link = 0ms;  // how long the link takes a frame
  } cases[] = {
      {"small frame: the interval", 60ms, 1000000, 16, 60ms},
      {"no byte budget", 60ms, 0, 100000, 60ms},
      {"big frame: the budget stretches the interval", 20ms, 10000, 1000, 100ms},
      // A resend takes the link for as long as any frame; it gets a twentieth of its time.
      {"slow link: resends keep it mostly free", 20ms, 0, 16, 600ms, 30ms},
  };
  for (const auto& c : cases) {
    StillScreen screen;
    SessionHarness h;
    screen.padding = c.padding;
    h.deps.capture_frame = screen.fn();
    h.deps.min_frame = 5ms;
    h.deps.idle_resend = c.resend;
    h.deps.idle_bytes_per_second = c.budget;
    if (c.link > 0ms) h.relay->set_binary_send_time(c.link);
    h.start_and_join();
    ASSERT_TRUE(h.relay->wait_frames(5)) << c.what;
    const auto f = h.relay->frames();
    // Gaps are measured at the sends' completion, a few milliseconds after their start.
    for (std::size_t i = 2; i < 5; ++i) {
      EXPECT_GE(f[i].at - f[i - 1].at, c.interval - 10ms) << c.what << " frame " << i;
    }
    EXPECT_GE(screen.captures, 5 * (c.interval / 20ms))
        << c.what << ": the screen is still looked at often";
  }
}

TEST(StreamLoop, OnASlowLinkTheNextScreenIsTakenOnlyOnceTheLinkTookTheFrame) {
  SessionHarness h;
  h.deps.min_frame = 5ms;
  h.relay->set_binary_send_time(150ms);
  h.start_and_join();
  ASSERT_TRUE(h.relay->wait_frames(4));
  h.barrier();
  const auto calls = h.frames->calls();
  const auto frames = h.relay->frames();
  ASSERT_GE(calls.size(), 4u);
  // Frame i is capture i; capture i+1 began only after frame i was on its way.
  for (std::size_t i = 0; i + 1 < frames.size() && i + 1 < calls.size(); ++i) {
    EXPECT_EQ(frames[i].data.rfind("frame " + std::to_string(i + 1) + " ", 0), 0u)
        << frames[i].data;
    EXPECT_GE(calls[i + 1].started, frames[i].at) << i;
  }
  EXPECT_LE(calls.size(), frames.size() + 1) << "no capture waits in a queue";
}

TEST(StreamLoop, ControlRepliesOvertakeFramesOnASlowLink) {
  SessionHarness h;
  h.deps.min_frame = 0ms;
  h.relay->set_binary_send_time(200ms);
  h.start_and_join();
  ASSERT_TRUE(h.relay->wait_frames(2));
  const auto asked = Clock::now();
  h.barrier();  // ping -> pong
  Clock::time_point pong_at{};
  for (const auto& s : h.relay->sent()) {
    if (!s.binary && s.data == R"({"type":"pong"})") pong_at = s.at;
  }
  std::size_t frames_between = 0;
  for (const auto& f : h.relay->frames()) frames_between += f.at > asked && f.at < pong_at;
  EXPECT_LE(frames_between, 1u) << "the pong waits for the frame on the link at most";
}

}  // namespace
