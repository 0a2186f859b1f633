// The viewer's messages as the session's receive loop handles them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adhoc_session/session/session_harness.hpp"

namespace {

using namespace quorvel::testing;
using quorvel::session::MonitorRect;

std::vector<std::string> dumps(const std::vector<nlohmann::ordered_json>& v) {
  std::vector<std::string> out;
  for (const auto& j : v) out.push_back(j.dump());
  return out;
}

// The texts the agent sent, in order, exactly as they went out.
std::vector<std::string> raw_texts(FakeRelay& relay) {
  std::vector<std::string> out;
  for (const auto& s : relay.sent()) {
    if (!s.binary) out.push_back(s.data);
  }
  return out;
}

int message_errors(LogCapture& logs) {
  int n = 0;
  for (const auto& l : logs.starting("Message error: ")) n += l.level == spdlog::level::err;
  return n;
}

TEST(SessionDispatch, ViewerConnectedDoesAllFiveStepsEachTime) {
  SessionHarness h;
  h.params.send_diagnostics = true;
  h.capturer->set_monitors({{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}});
  h.start();
  ASSERT_TRUE(h.relay->wait_connected());

  h.relay->push_json({{"type", "viewer_connected"}, {"relay_session_id", "rs-7"}});
  ASSERT_TRUE(h.relay->wait_texts("monitor_layout", 1));
  h.relay->push_json({{"type", "viewer_connected"}});
  ASSERT_TRUE(h.relay->wait_texts("monitor_layout", 2));
  ASSERT_TRUE(h.portal->wait_requests("adhoc_diagnostics", 2));

  const std::string screen_info = R"({"type":"screen_info","width":1920,"height":1080})";
  const std::string layout =
      R"({"type":"monitor_layout","monitors":[)"
      R"({"index":1,"left":0,"top":0,"width":1920,"height":1080,"primary":true},)"
      R"({"index":2,"left":1920,"top":0,"width":2560,"height":1440,"primary":false}],"active_monitor":1})";
  EXPECT_EQ(raw_texts(*h.relay),
            (std::vector<std::string>{screen_info, layout, screen_info, layout}));
  // Missing relay_session_id gives the session's own id.
  EXPECT_EQ(h.ready_ids(), (std::vector<std::string>{"rs-7", "sess-42"}));
  EXPECT_EQ(h.logs.count("Viewer connected \xe2\x80\x94 technician joined, starting stream"), 2);
  EXPECT_EQ(h.health_calls.load(), 2);
  EXPECT_TRUE(h.session->streaming());
  EXPECT_EQ(h.end_count(), 0);
}

TEST(SessionDispatch, SwitchMonitorSelectsListedMonitorsOnly) {
  SessionHarness h;
  h.capturer->set_monitors({{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}});
  h.start_and_join();

  const struct {
    const char* what;
    nlohmann::json message;
    int monitor;       // current_monitor afterwards
    const char* info;  // the screen_info sent, or "" for none
  } cases[] = {
      {"to monitor 2",
       {{"type", "switch_monitor"}, {"monitor_index", 2}},
       2,
       R"({"type":"screen_info","width":2560,"height":1440})"},
      {"unknown index ignored", {{"type", "switch_monitor"}, {"monitor_index", 5}}, 2, ""},
      {"index 0 is no listed monitor", {{"type", "switch_monitor"}, {"monitor_index", 0}}, 2, ""},
      {"missing index selects monitor 1",
       {{"type", "switch_monitor"}},
       1,
       R"({"type":"screen_info","width":1920,"height":1080})"},
      {"numeric text accepted",
       {{"type", "switch_monitor"}, {"monitor_index", "2"}},
       2,
       R"({"type":"screen_info","width":2560,"height":1440})"},
      {"numbers truncate",
       {{"type", "switch_monitor"}, {"monitor_index", 1.9}},
       1,
       R"({"type":"screen_info","width":1920,"height":1080})"},
  };
  for (const auto& c : cases) {
    const auto before = h.relay->texts("screen_info").size();
    h.relay->push_json(c.message);
    h.barrier();
    const auto infos = dumps(h.relay->texts("screen_info"));
    EXPECT_EQ(h.session->current_monitor(), c.monitor) << c.what;
    if (*c.info) {
      ASSERT_EQ(infos.size(), before + 1) << c.what;
      EXPECT_EQ(infos.back(), c.info) << c.what;
    } else {
      EXPECT_EQ(infos.size(), before) << c.what;
    }
  }
  EXPECT_EQ(h.logs.count("Switched to monitor 2 (2560x1440)"), 2);
  EXPECT_EQ(h.logs.count("Switched to monitor 1 (1920x1080)"), 2);

  // Text that is not a number fails the message and changes nothing.
  h.relay->push_json({{"type", "switch_monitor"}, {"monitor_index", "two"}});
  h.barrier();
  EXPECT_EQ(message_errors(h.logs), 1);
  EXPECT_EQ(h.session->current_monitor(), 1);
}

TEST(SessionDispatch, LaterViewerConnectedReportsTheSwitchedMonitor) {
  SessionHarness h;
  h.capturer->set_monitors({{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}});
  h.start_and_join();
  h.relay->push_json({{"type", "switch_monitor"}, {"monitor_index", 2}});
  h.barrier();
  h.join();

  const auto infos = dumps(h.relay->texts("screen_info"));
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos.back(), R"({"type":"screen_info","width":2560,"height":1440})");
  EXPECT_EQ(h.relay->texts("monitor_layout").back()["active_monitor"], 2);
}

TEST(SessionDispatch, QualityIsTheIntegerValueLimitedTo10To90) {
  SessionHarness h;
  h.start_and_join();
  EXPECT_EQ(h.session->quality(), 35);

  const struct {
    nlohmann::json value;  // null: member left out
    int expected;
    bool error;
  } cases[] = {
      {5, 10, false},
      {95, 90, false},
      {55.9, 55, false},
      {"abc", 55, true},
      {"60", 60, false},
      {-3, 10, false},
      {10, 10, false},
      {90, 90, false},
      {nullptr, 90, false},
      {"7.5", 90, true},
      {true, 90, true},
      {-1e30, 10, false},
      {"  42 ", 42, false},
      {89.99, 89, false},
      {"+-5", 89, true},
      {"+70", 70, false},
      {"99999999999999999999", 90, false},
  };
  int errors = 0;
  for (const auto& c : cases) {
    nlohmann::json msg = {{"type", "quality"}};
    if (!c.value.is_null()) msg["value"] = c.value;
    h.relay->push_json(msg);
    h.barrier();
    errors += c.error;
    EXPECT_EQ(h.session->quality(), c.expected) << msg.dump();
    EXPECT_EQ(message_errors(h.logs), errors) << msg.dump();
  }
}

// The window's setter keeps the same 10..90 limits as the viewer's requests, and the
// stream loop captures at the value it leaves.
TEST(SessionDispatch, QualitySetFromOutsideIsLimitedTo10To90) {
  SessionHarness h;
  h.start_and_join();
  const struct {
    int value, expected;
  } cases[] = {
      {0, 10},         {9, 10}, {10, 10}, {50, 50}, {90, 90}, {91, 90}, {-2147483647 - 1, 10},
      {2147483647, 90}};
  for (const auto& c : cases) {
    h.session->set_quality(c.value);
    EXPECT_EQ(h.session->quality(), c.expected) << c.value;
  }
  h.session->set_quality(42);
  h.relay->push_json({{"type", "quality"}});  // no value: the current one stays
  h.barrier();
  EXPECT_EQ(h.session->quality(), 42);
}

TEST(SessionDispatch, PointerAndKeyboardMessagesDriveTheInjector) {
  SessionHarness h;
  h.start_and_join();

  using J = nlohmann::json;
  const struct {
    J message;
    std::vector<std::string> actions;
    bool error = false;
  } cases[] = {
      {{{"type", "mouse_move"}, {"x", 0.5}, {"y", 0.5}}, {"move 960,540"}},
      {{{"type", "mouse_move"}, {"x", 1}, {"y", 0}}, {"move 1920,0"}},
      {{{"type", "mouse_click"}, {"x", 0.25}, {"y", 0.5}}, {"move 480,540", "click left 1"}},
      {{{"type", "mouse_click"}, {"x", 0}, {"y", 0}, {"button", "right"}, {"double", true}},
       {"move 0,0", "click right 2"}},
      {{{"type", "mouse_click"}, {"x", 0}, {"y", 0}, {"double", false}},
       {"move 0,0", "click left 1"}},
      {{{"type", "mouse_down"}, {"x", 0.1}, {"y", 0.1}}, {"move 192,108", "down left"}},
      {{{"type", "mouse_up"}, {"x", 0.1}, {"y", 0.1}, {"button", "middle"}},
       {"move 192,108", "up middle"}},
      {{{"type", "scroll"}, {"x", 0.5}, {"y", 0.5}}, {"move 960,540", "scroll 3"}},
      {{{"type", "scroll"}, {"x", 0.5}, {"y", 0.5}, {"delta", -5}}, {"move 960,540", "scroll -5"}},
      {{{"type", "key_down"}, {"key", "A"}}, {"key_down a"}},
      {{{"type", "key_down"}, {"key", "Meta"}}, {"key_down win"}},
      // Browser names the key table passes on unchanged are keys too.
      {{{"type", "key_up"}, {"key", "F13"}}, {"key_up f13"}},
      {{{"type", "key_down"}, {"key", "NumLock"}}, {"key_down numlock"}},
      {{{"type", "key_press"}, {"key", "ContextMenu"}}, {"key_down menu", "key_up menu"}},
      {{{"type", "key_down"}, {"key", "PrintScreen"}}, {"key_down printscreen"}},
      {{{"type", "key_down"}, {"key", "AltGraph"}}, {"key_down altgr"}},
      {{{"type", "key_down"}, {"key", "F24"}}, {"key_down f24"}},
      {{{"type", "key_down"}, {"key", "enter"}}, {"key_down enter"}},
      {{{"type", "key_press"}, {"key", "Enter"}}, {"key_down enter", "key_up enter"}},
      {{{"type", "key_press"}, {"key", " "}}, {"key_down space", "key_up space"}},
      {{{"type", "type_text"}, {"text", "h\xc3\xa9\xf0\x9f\x98\x80"}},
       {"type h", "type \xc3\xa9", "type \xf0\x9f\x98\x80"}},
      // Ignored without a line: empty or missing key and text.
      {{{"type", "key_down"}, {"key", ""}}, {}},
      {{{"type", "key_press"}}, {}},
      {{{"type", "type_text"}, {"text", ""}}, {}},
      {{{"type", "type_text"}}, {}},
      // Failures: nothing injected, one message error each.
      {{{"type", "mouse_move"}, {"x", 0.5}}, {}, true},
      {{{"type", "mouse_click"}, {"y", 0.5}}, {}, true},
      {{{"type", "mouse_move"}, {"x", "0.5"}, {"y", 0.5}}, {}, true},
      {{{"type", "mouse_down"}, {"x", 0.5}, {"y", 0.5}, {"button", 1}}, {}, true},
      {{{"type", "key_down"}, {"key", 65}}, {}, true},
      {{{"type", "mouse_move"}, {"x", 1e15}, {"y", 0.5}}, {}, true},
      // An unknown button or key fails before the pointer moves or a key goes down.
      {{{"type", "mouse_click"}, {"x", 0.5}, {"y", 0.5}, {"button", "x1"}}, {}, true},
      {{{"type", "mouse_down"}, {"x", 0.5}, {"y", 0.5}, {"button", "Left"}}, {}, true},
      {{{"type", "mouse_up"}, {"x", 0.5}, {"y", 0.5}, {"button", ""}}, {}, true},
      {{{"type", "key_press"}, {"key", "Dead"}}, {}, true},
      {{{"type", "key_down"}, {"key", "Unidentified"}}, {}, true},
      {{{"type", "key_down"}, {"key", "ENTER"}}, {}, true},
      {{{"type", "key_down"}, {"key", "\x01"}}, {}, true},
      {{{"type", "key_up"}, {"key", "F25"}}, {}, true},
  };
  int errors = 0;
  for (const auto& c : cases) {
    h.input->clear();
    h.relay->push_json(c.message);
    h.barrier();
    errors += c.error;
    EXPECT_EQ(h.input->actions(), c.actions) << c.message.dump();
    EXPECT_EQ(message_errors(h.logs), errors) << c.message.dump() << "\n" << h.logs.dump();
  }
}

TEST(SessionDispatch, UnknownKeyNamesAreShownSafelyInTheLog) {
  SessionHarness h;
  h.start_and_join();
  h.relay->push_json({{"type", "key_down"}, {"key", "Bad\nkey\"\x7f\xe2\x80\xa8"}});
  h.relay->push_json(
      {{"type", "mouse_click"}, {"x", 0.5}, {"y", 0.5}, {"button", std::string(100, 'b')}});
  h.barrier();
  EXPECT_EQ(h.logs.count("Message error: unknown key \"Bad\\u000Akey\\\"\\u007F\\u2028\""), 1)
      << h.logs.dump();
  EXPECT_EQ(h.logs.count("Message error: unknown mouse button \"" + std::string(40, 'b') + "...\""),
            1)
      << h.logs.dump();
  EXPECT_TRUE(h.input->actions().empty());
}

// A character with no key is left out of the typing; the rest of the text is typed and the
// message gets one warning, not a message error per character or the rest dropped.
TEST(SessionDispatch, TypeTextSkipsCharactersWithNoKeyAndTypesTheRest) {
  SessionHarness h;
  h.start_and_join();
  const struct {
    const char* text;
    std::vector<std::string> typed;
    const char* warning;  // "" for none
  } cases[] = {
      {"a\x01"
       "b\x1b"
       "c",
       {"type a", "type b", "type c"},
       "Typing error: skipped 2 characters with no key (U+0001, U+001B)"},
      {"\x7f"
       "x\r\ny\tz\b",
       {"type x", "type \r", "type \n", "type y", "type \t", "type z", "type \b"},
       "Typing error: skipped 1 character with no key (U+007F)"},
      {"\xc2\x85"
       "end",
       {"type e", "type n", "type d"},  // C1 control U+0085
       "Typing error: skipped 1 character with no key (U+0085)"},
      {"\x01\x02\x03\x04\x05\x06\x07\x0b\x0c\x0e",
       {},
       "Typing error: skipped 10 characters with no key (U+0001, U+0002, U+0003, U+0004, U+0005, "
       "U+0006, U+0007, U+000B, ...)"},
      {"plain", {"type p", "type l", "type a", "type i", "type n"}, ""},
  };
  for (const auto& c : cases) {
    h.input->clear();
    h.logs.clear();
    h.relay->push_json({{"type", "type_text"}, {"text", c.text}});
    h.barrier();
    EXPECT_EQ(h.input->actions(), c.typed) << c.text;
    const auto lines = h.logs.lines();
    if (*c.warning) {
      ASSERT_EQ(lines.size(), 1u) << h.logs.dump();
      EXPECT_EQ(lines[0].level, spdlog::level::warn);
      EXPECT_EQ(lines[0].text, c.warning);
    } else {
      EXPECT_TRUE(lines.empty()) << h.logs.dump();
    }
  }
}

TEST(SessionDispatch, PointerUsesTheCurrentMonitorAsItIsNow) {
  SessionHarness h;
  h.capturer->set_monitors({{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}});
  h.start_and_join();
  h.relay->push_json({{"type", "switch_monitor"}, {"monitor_index", 2}});
  h.relay->push_json({{"type", "mouse_move"}, {"x", 0.5}, {"y", 0.5}});
  h.barrier();
  EXPECT_EQ(h.input->actions(), (std::vector<std::string>{"move -960,540"}));

  // Monitor 2 is unplugged: the next pointer message fails, later ones still get handled.
  h.capturer->set_monitors({{0, 0, 1920, 1080}});
  h.input->clear();
  h.relay->push_json({{"type", "mouse_move"}, {"x", 0.5}, {"y", 0.5}});
  h.relay->push_json({{"type", "key_press"}, {"key", "a"}});
  h.barrier();
  EXPECT_EQ(message_errors(h.logs), 1) << h.logs.dump();
  EXPECT_EQ(h.input->actions(), (std::vector<std::string>{"key_down a", "key_up a"}));
  // Switching to the vanished monitor is ignored without a line.
  h.relay->push_json({{"type", "switch_monitor"}, {"monitor_index", 2}});
  h.barrier();
  EXPECT_EQ(message_errors(h.logs), 1);
}

TEST(SessionDispatch, ClipboardPingAndUnhandledInput) {
  SessionHarness h;
  h.start_and_join();
  h.relay->push_json({{"type", "clipboard_get"}});
  h.relay->push_json({{"type", "clipboard_set"}, {"text", "h\xc3\xa9llo \xe2\x82\xac"}});
  h.relay->push_json({{"type", "clipboard_get"}});
  h.relay->push_json({{"type", "clipboard_set"}});
  h.barrier();
  EXPECT_EQ(dumps(h.relay->texts("clipboard_content")),
            (std::vector<std::string>{
                R"({"type":"clipboard_content","text":"from customer"})",
                "{\"type\":\"clipboard_content\",\"text\":\"h\xc3\xa9llo \xe2\x82\xac\"}"}));
  EXPECT_EQ(h.clipboard->sets(), (std::vector<std::string>{"h\xc3\xa9llo \xe2\x82\xac", ""}));
  EXPECT_EQ(dumps(h.relay->texts("pong")), (std::vector<std::string>{R"({"type":"pong"})"}));

  // Skipped without a line: malformed JSON, binary data, unknown or missing type.
  // A JSON value that is not an object is a message error; the loop goes on either way.
  h.logs.clear();
  h.relay->push_text("{not json");
  h.relay->push_text("");
  h.relay->push_binary("\x89PNG");
  h.relay->push_json({{"type", "format_disk"}});
  h.relay->push_json({{"kind", "ping"}});
  h.relay->push_json({{"type", 7}});
  h.relay->push_text("[1,2]");
  h.relay->push_text("42");
  h.barrier();
  EXPECT_EQ(message_errors(h.logs), 2) << h.logs.dump();
  EXPECT_EQ(h.logs.lines().size(), 2u) << h.logs.dump();

  // A failing injection is a message error; the next message still works.
  h.input->fail_next("injection refused");
  h.relay->push_json({{"type", "key_down"}, {"key", "x"}});
  h.relay->push_json({{"type", "key_down"}, {"key", "y"}});
  h.barrier();
  EXPECT_EQ(h.logs.count("Message error: injection refused"), 1) << h.logs.dump();
  EXPECT_EQ(h.input->actions().back(), "key_down y");
  EXPECT_TRUE(h.session->running());
}

// A message nested far deeper than any real one is small on the wire but writing its id out
// again would take one stack frame per level: it is malformed input, skipped without a line.
TEST(SessionDispatch, DeeplyNestedMessagesAreSkippedLikeMalformedJson) {
  SessionHarness h;
  h.start();
  ASSERT_TRUE(h.relay->wait_connected());
  ASSERT_TRUE(h.logs.wait_line("Connected to relay \xe2\x80\x94 waiting for technician to join"));
  h.logs.clear();
  const std::string deep = std::string(100000, '[') + "\"x\"" + std::string(100000, ']');
  h.relay->push_text(R"({"type":"viewer_connected","relay_session_id":)" + deep + "}");
  h.relay->push_text(std::string(100000, '{') + std::string(100000, '}'));
  h.barrier();
  EXPECT_TRUE(h.relay->texts("screen_info").empty());
  EXPECT_TRUE(h.ready_ids().empty());
  EXPECT_FALSE(h.session->streaming());
  EXPECT_TRUE(h.logs.lines().empty()) << h.logs.dump();

  // Nesting that real messages use still works, ids that are JSON values included.
  h.relay->push_text(R"({"type":"viewer_connected","relay_session_id":[[{"a":[1]}]]})");
  ASSERT_TRUE(h.relay->wait_texts("monitor_layout", 1));
  EXPECT_EQ(h.ready_ids(), (std::vector<std::string>{R"([[{"a":[1]}]])"}));
  EXPECT_TRUE(h.session->running());
}

TEST(SessionDispatch, WithoutInputOrClipboardTheirMessagesAreIgnored) {
  SessionHarness h;
  h.deps.input = nullptr;
  h.deps.clipboard = nullptr;
  h.capturer->set_monitors({{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}});
  h.start_and_join();
  EXPECT_FALSE(h.session->HAS_INPUT());
  EXPECT_FALSE(h.session->HAS_CLIPBOARD());
  h.logs.clear();
  const auto texts_before = raw_texts(*h.relay).size();

  const nlohmann::json ignored[] = {
      {{"type", "switch_monitor"}, {"monitor_index", 2}},
      {{"type", "mouse_move"}, {"x", 0.5}, {"y", 0.5}},
      {{"type", "mouse_click"}},  // would fail if handled
      {{"type", "scroll"}, {"x", 0.5}, {"y", 0.5}},
      {{"type", "key_press"}, {"key", "a"}},
      {{"type", "type_text"}, {"text", "hello"}},
      {{"type", "clipboard_get"}},
      {{"type", "clipboard_set"}, {"text", "x"}},
  };
  for (const auto& m : ignored) h.relay->push_json(m);
  h.relay->push_json({{"type", "quality"}, {"value", 80}});  // always handled
  h.barrier();
  EXPECT_EQ(raw_texts(*h.relay).size(), texts_before + 1);  // the pong only
  EXPECT_EQ(h.session->current_monitor(), 1);
  EXPECT_EQ(h.session->quality(), 80);
  EXPECT_TRUE(h.logs.lines().empty()) << h.logs.dump();
  EXPECT_EQ(h.clipboard->gets(), 0);
  EXPECT_TRUE(h.clipboard->sets().empty());
  EXPECT_TRUE(h.input->actions().empty());
}

TEST(SessionDispatch, TypingWaitsBetweenCharactersWithoutHoldingUpFrames) {
  SessionHarness h;
  h.deps.type_delay = 40ms;
  h.start_and_join();
  ASSERT_TRUE(h.relay->wait_frames(1));

  const std::string text = "0123456789abcdefghij";  // 19 pauses of 40 ms
  h.relay->push_json({{"type", "type_text"}, {"text", text}});
  ASSERT_TRUE(h.input->wait_actions(text.size()));
  const auto times = h.input->times();
  const auto actions = h.input->actions();
  ASSERT_EQ(actions.size(), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(actions[i], "type " + text.substr(i, 1));
  // Paced by elapsed time: character i goes no sooner than i pauses after the first (the
  // pacer's start is a moment before the first character, hence the small allowance).
  for (std::size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(times[i] - times.front(), 40ms * static_cast<int>(i) - 2ms) << i;

  // Frames went on being sent while the text was typed.
  int during = 0;
  for (const auto& f : h.relay->frames()) during += f.at > times.front() && f.at < times.back();
  EXPECT_GE(during, 2);
  EXPECT_EQ(h.relay->max_sends_in_flight(), 1);
}

TEST(SessionDispatch, RepliesAndFramesNeverOverlapOnTheConnection) {
  SessionHarness h;
  h.deps.min_frame = 1ms;
  h.start_and_join();
  ASSERT_TRUE(h.relay->wait_frames(1));
  for (int i = 0; i < 200; ++i) h.relay->push_json({{"type", "ping"}});
  ASSERT_TRUE(h.relay->wait_texts("pong", 200));
  ASSERT_TRUE(h.relay->wait_frames(h.relay->frame_count() + 5));
  EXPECT_EQ(h.relay->max_sends_in_flight(), 1);
}

}  // namespace
