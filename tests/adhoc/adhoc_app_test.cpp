// The support window's screens, transitions and threads, against the recording fake
// toolkit with a fake clock.
#include "adhoc/adhoc_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include "adhoc/command_line.hpp"
#include "core/platform/port_unavailable.hpp"
#include "support/fake_toolkit.hpp"

namespace quorvel::adhoc {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing::FakeToolkit;

const std::string PHONE = settings::SUPPORT_PHONE;
// Doubles as the marker by which the tests recognise the PIN screen, so the line break inside it
// has to match the widget's text.
const std::string PIN_PROMPT = "Enter the 6-digit PIN from\nyour support email:";

// Real time only bounds waits for other threads; nothing asserts how fast they are.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  // The condition is tested before the deadline, so one that already holds succeeds whatever the
  // limit. The predicate runs on the calling thread and has to do its own locking. Nothing here
  // runs work posted to the window; tests that need a new screen use the toolkit's wait_for
  // instead.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Keeps each log record as "LEVEL text" so that tests can compare whole lines. The worker threads
// log while the test reads, so both sides go through the mutex that spdlog's base_sink already
// owns.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy made under the lock, so the caller can walk through it while other threads are
  // still logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 protected:
  // base_sink calls this with mutex_ already held. Locking it again here, for example by calling
  // lines(), would deadlock, because std::mutex is not recursive.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const char* level = msg.level == spdlog::level::info   ? "INFO"
                        : msg.level == spdlog::level::warn ? "WARNING"
                        : msg.level == spdlog::level::err  ? "ERROR"
                                                           : "OTHER";
    // The raw payload is stored, without the time stamp or logger name a formatter would add, so
    // an expected line is simply "INFO " plus the message.
    lines_.push_back(std::string(level) + " " +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// An HTTP client that answers from a canned response, or throws HttpError when `fail` holds a
// text. The request is recorded before that choice, so failed requests are counted too.
class FakeHttp : public net::HttpClient {
 public:
  net::HttpResponse send(const net::HttpRequest& request) override {
    // The hook runs before the mutex is taken, so it may lock the fake itself without deadlocking.
    if (during) during();
    std::lock_guard lock(mutex);
    requests.push_back(request);
    if (!fail.empty()) throw net::HttpError(fail);
    return response;
  }
  std::mutex mutex;
  std::vector<net::HttpRequest> requests;
  // A test that sets no response gets a 404 for the logo. That is why the expected widget lists
  // begin with the text header, and why the log of such a test already holds one warning.
  net::HttpResponse response{404, ""};
  std::string fail;
  std::function<void()> during;  // runs inside each request
};

// Encodes a w by h RGBA image whose bytes are all 200, alpha included. Only its size matters to
// the logo tests.
std::string png(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 4, 200);
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        // The encoder takes a plain C callback, so the lambda captures nothing and receives the
        // output string through the context pointer.
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
      },
      &out, w, h, 4, px.data(), w * 4);
  return out;
}

// The portal: replies to validate_pin (optionally held until released) and records
// every notice with the thread it came from.
// Shared with the app's threads, which may outlive a test's locals.
struct FakePortal : std::enable_shared_from_this<FakePortal> {
  // Guards the fields below except the atomic counter. Tests set the reply and the hold flags
  // without it, but only before the call that reads them has begun.
  std::mutex mutex;
  std::condition_variable cv;
  // A complete success reply. The session id is a number here on purpose of the code screen test,
  // which expects it to arrive at the session as the text "77".
  json reply =
      json{{"success", true},  {"remote_code", "482913"},           {"session_token", "tok-1"},
           {"session_id", 77}, {"relay_url", "wss://relay.test/r"}, {"relay_secret", "s3"}};
  bool throw_instead = false;
  bool hold = false;
  bool hold_end = false;  // end notices wait for release_end(), like a slow portal
  int end_notices_begun = 0;
  std::vector<std::string> pins;
  // Counts PIN checks that have got past the hold, whether they go on to reply or to throw. It is
  // atomic because tests read it without the mutex.
  std::atomic<int> returned{0};
  std::vector<std::pair<std::string, std::string>> ready;
  std::vector<std::string> ended;
  std::vector<std::thread::id> ended_on;

  void release() {
    {
      // The flag changes under the mutex so that a waiter cannot miss it between testing its
      // condition and going to sleep. The notification follows after the unlock, so the woken
      // thread does not run straight into a held lock.
      std::lock_guard lock(mutex);
      hold = false;
    }
    cv.notify_all();
  }
  void release_end() {
    {
      std::lock_guard lock(mutex);
      hold_end = false;
    }
    cv.notify_all();
  }
  // Counts notices that have begun, while end_notices() lists those that completed. A notice held
  // by hold_end shows up in the first and not in the second, which is how tests catch one in
  // flight.
  int end_notices_started() {
    std::lock_guard lock(mutex);
    return end_notices_begun;
  }
  std::vector<std::string> end_notices() {
    std::lock_guard lock(mutex);
    return ended;
  }
  std::vector<std::string> pins_seen() {
    std::lock_guard lock(mutex);
    return pins;
  }

  // Builds the callbacks given to the app. Each holds a shared pointer to the portal, so a worker
  // thread still inside a call keeps the portal alive after the test's locals are gone.
  // shared_from_this() requires the portal to be owned by a shared_ptr already, hence make_shared
  // wherever one is created.
  PortalCalls calls() {
    PortalCalls c;
    auto self = shared_from_this();
    c.validate_pin = [this, self](const std::string& pin) {
      std::unique_lock lock(mutex);
      pins.push_back(pin);
      // The PIN is recorded before this wait, so a test can see that the call has arrived while
      // its answer is still held. Waiting releases the mutex, which is what lets pins_seen() and
      // release() run meanwhile.
      cv.wait(lock, [&] { return !hold; });
      ++returned;
      if (throw_instead) throw std::runtime_error("portal exploded");
      return reply;
    };
    c.notify_connected = [this, self](const std::string& token, const std::string& id) {
      std::lock_guard lock(mutex);
      ready.emplace_back(token, id);
    };
    c.notify_disconnected = [this, self](const std::string& token) {
      std::unique_lock lock(mutex);
      // Counted before the wait, so that a held notice is already visible as begun.
      ++end_notices_begun;
      cv.wait(lock, [&] { return !hold_end; });
      // Recorded once the request is complete.
      ended.push_back(token);
      ended_on.push_back(std::this_thread::get_id());
    };
    return c;
  }
};

// The power port: counts the requests alive.
class FakePowerRequest : public session::PowerRequest {
 public:
  explicit FakePowerRequest(std::shared_ptr<std::atomic<int>> held) : held_(std::move(held)) {
    ++*held_;
  }
  ~FakePowerRequest() override { --*held_; }

 private:
  std::shared_ptr<std::atomic<int>> held_;
};

// What the app made of the session; outlives the session object itself.
struct SessionRecord {
  session::SessionParams params;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<bool> destroyed{false};
  bool end_on_stop = false;  // like a session whose procedure ends when stopped
};

class FakeSession : public SessionControl {
 public:
  explicit FakeSession(std::shared_ptr<SessionRecord> r) : record_(std::move(r)) {}
  ~FakeSession() override { record_->destroyed = true; }
  void start() override { ++record_->starts; }
  void stop() override {
    ++record_->stops;
    if (record_->end_on_stop && record_->params.on_end) {
      std::thread(record_->params.on_end).join();
    }
  }

 private:
  std::shared_ptr<SessionRecord> record_;
};

struct Harness {
  FakeToolkit* tk = nullptr;
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  std::shared_ptr<FakePortal> portal_ptr = std::make_shared<FakePortal>();
  FakePortal& portal = *portal_ptr;
  std::vector<std::shared_ptr<SessionRecord>> sessions;
  bool end_on_stop = false;
  std::chrono::milliseconds end_notice_wait{11000};
  std::chrono::milliseconds system_end_wait{3000};
  // Power requests held now (the fake port counts them); keep_awake_fails: Create throws.
  std::shared_ptr<std::atomic<int>> awake = std::make_shared<std::atomic<int>>(0);
  bool keep_awake_fails = false;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::unique_ptr<AdhocApp> app;
  std::vector<std::vector<Rect>> quiet_reports;  // what quiet_areas was told, in order

  void build(Size screen = {1366, 768}, std::function<void(FakeToolkit&)> tweak = {}) {
    auto toolkit = std::make_unique<FakeToolkit>(screen);
    tk = toolkit.get();
    if (tweak) tweak(*tk);
    AppDeps deps;
    deps.toolkit = std::move(toolkit);
    deps.http = http;
    deps.portal = portal.calls();
    deps.make_session = [this](session::SessionParams params) -> std::unique_ptr<SessionControl> {
      auto record = std::make_shared<SessionRecord>();
      record->params = std::move(params);
      record->end_on_stop = end_on_stop;
      sessions.push_back(record);
      return std::make_unique<FakeSession>(record);
    };
    deps.hostname = "testhost";
    deps.end_notice_wait = end_notice_wait;
    deps.system_end_wait = system_end_wait;
    deps.keep_awake = [held = awake, fails = keep_awake_fails] {
      if (fails) throw PortUnavailable("no screen saver extension");
      return std::make_unique<FakePowerRequest>(held);
    };
    deps.quiet_areas = [this](std::vector<Rect> areas) {
      quiet_reports.push_back(std::move(areas));
    };
    deps.log = std::make_shared<spdlog::logger>("adhoc", sink);
    app = std::make_unique<AdhocApp>(std::move(deps));
  }

  bool shows(const std::string& marker) {
    // A destroyed window shows nothing, so the test for that comes before the widgets are
    // searched.
    return !tk->destroyed() && tk->find_text(marker) != nullptr;
  }

  void enter_pin(const std::string& pin) {
    tk->type(ID_PIN_ENTRY, pin);
    // A failing ASSERT returns from this helper only. The calling test carries on, and its next
    // check then fails as well.
    ASSERT_TRUE(tk->click("Connect  →"));
  }
  // PIN -> connecting -> code screen.
  void reach_code_screen(json reply = {}) {
    // The default argument is a null JSON value, which means "keep the reply the portal already
    // has".
    if (!reply.is_null()) portal.reply = std::move(reply);
    enter_pin("123456");
    ASSERT_TRUE(tk->wait_for([&] { return shows("Give this code to your technician:"); }));
  }
  // at() throws when no session was created, so a test that got here too early fails with an
  // exception instead of reading past the vector.
  SessionRecord& session() { return *sessions.at(0); }
  // Calls a session callback from a thread of its own, as the session thread would.
  void from_session_thread(const std::function<void()>& fn) { std::thread(fn).join(); }
  void reach_panel() {
    reach_code_screen();
    // The join means the callback has returned, not that the panel is up. The panel appears once
    // the window's own thread has handled the hand-over, which is what the wait below is for.
    from_session_thread([&] { session().params.on_ready("relay-1"); });
    ASSERT_TRUE(tk->wait_for([&] { return shows("🔴  Remote Session Active"); }));
  }
};

// One widget's expected look; empty/zero fields are not compared.
struct Look {
  WidgetKind kind;
  std::string text;
  std::string family;
  int size;
  bool bold;
  Rgb fg, bg;
  int pad_top, pad_bottom, margin_x;
  bool stretch;
};

void expect_looks(const std::vector<const Widget*>& got, const std::vector<Look>& want) {
  // The loop indexes both lists by the same i, so a difference in length has to end the comparison
  // here.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Widget& w = *got[i];
    const Look& l = want[i];
    SCOPED_TRACE("widget " + std::to_string(i) + " \"" + l.text + "\"");
    EXPECT_EQ(w.kind, l.kind);
    EXPECT_EQ(w.text, l.text);
    // Containers, rules and images have no font or foreground worth comparing. For the other kinds
    // these must match, and the fields outside this block are compared for every kind, zeros
    // included.
    if (l.kind != WidgetKind::Container && l.kind != WidgetKind::Rule &&
        l.kind != WidgetKind::Image) {
      EXPECT_EQ(w.font.family, l.family);
      EXPECT_EQ(w.font.size_pt, l.size);
      EXPECT_EQ(w.font.bold, l.bold);
      EXPECT_EQ(to_hex(w.fg), to_hex(l.fg));
    }
    EXPECT_EQ(to_hex(w.bg), to_hex(l.bg));
    EXPECT_EQ(w.pad_top, l.pad_top);
    EXPECT_EQ(w.pad_bottom, l.pad_bottom);
    EXPECT_EQ(w.margin_x, l.margin_x);
    EXPECT_EQ(w.stretch, l.stretch);
  }
}

const auto T = WidgetKind::Text;
const auto B = WidgetKind::Button;

// The header used when no logo could be loaded. It takes up indices 0 to 2, so a screen's own
// first widget is at index 3 in the tests below.
std::vector<Look> text_header() {
  return {
      {T, settings::BRAND, FONT_UI, 14, true, BRAND_BLUE, BG_DARK, 20, 2, 0, false},
      {T, "Remote Support", FONT_UI, 9, false, FG_LIGHT, BG_DARK, 0, 0, 0, false},
      {WidgetKind::Rule, "", "", 0, false, {}, BG_MID, 12, 12, 24, true},
  };
}

std::vector<Look> with_header(std::vector<Look> rest) {
  auto all = text_header();
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// ---- window and logo ----

TEST(AdhocAppWindow, CreatedCentredWithFloorDivisionOnTop) {
  struct Case {
    Size screen;
    int x, y;
  };
  // The window is 420 by 340, so 1366 by 768 gives x = 946 / 2 = 473 and y = 428 / 2 = 214. For
  // 401 by 301 the differences are -19 and -39: halves rounded down are -10 and -20, where C++
  // integer division would give -9 and -19.
  const Case cases[] = {{{1366, 768}, 473, 214},
                        {{1920, 1080}, 750, 370},
                        {{421, 341}, 0, 0},
                        {{401, 301}, -10, -20}};  // rounded down, not toward zero
  for (const auto& c : cases) {
    Harness h;
    h.build(c.screen);
    SCOPED_TRACE(std::to_string(c.screen.w) + "x" + std::to_string(c.screen.h));
    EXPECT_EQ(h.tk->geom().title, settings::BRAND);
    EXPECT_EQ(h.tk->geom().bg, BG_DARK);
    EXPECT_TRUE(h.tk->geom().topmost);
    EXPECT_FALSE(h.tk->geom().resizable);
    EXPECT_EQ(h.tk->geometry(), (FakeToolkit::Geometry{420, 340, c.x, c.y}));
  }
}

TEST(AdhocAppWindow, NoWindowSystemFailsConstruction) {
  Harness h;
  // The error has to leave the constructor, and so build(), for the caller to be able to show
  // something else.
  EXPECT_THROW(h.build({1366, 768}, [](FakeToolkit& tk) { tk.fail_create = true; }), WindowError);
}

TEST(AdhocAppLogo, FetchedOnceWithFiveSecondLimitAndFittedWithinTheHeaderBox) {
  struct Case {
    int w, h, shown_w, shown_h;
  };
  // The sizes fit a box 160 wide and 52 high that only ever shrinks a picture. 800 by 200 is
  // limited by its width (factor 0.2, giving 160 by 40), 300 by 300 by its height (52 by 52), and
  // 100 by 30 already fits and keeps its size.
  for (const Case c : {Case{800, 200, 160, 40}, Case{100, 30, 100, 30}, Case{300, 300, 52, 52}}) {
    Harness h;
    h.http->response = {200, png(c.w, c.h)};
    h.build();
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    ASSERT_EQ(h.http->requests.size(), 1u);
    EXPECT_EQ(h.http->requests[0].method, "GET");
    EXPECT_EQ(h.http->requests[0].url, settings::LOGO_URL);
    EXPECT_EQ(h.http->requests[0].timeout, 5000ms);
    ASSERT_TRUE(h.app->has_logo());
    const Widget* first = h.tk->widgets().at(0);
    ASSERT_EQ(first->kind, WidgetKind::Image);
    ASSERT_TRUE(first->image);
    EXPECT_EQ(first->image->width, c.shown_w);
    EXPECT_EQ(first->image->height, c.shown_h);
    // Four bytes per pixel with no padding between rows: 160 by 40 gives 25600 bytes.
    EXPECT_EQ(first->image->pixels.size(), static_cast<std::size_t>(c.shown_w) * c.shown_h * 4);
    EXPECT_EQ(first->bg, BG_DARK);
    EXPECT_EQ(first->pad_top, 20);
    EXPECT_EQ(first->pad_bottom, 2);
    EXPECT_EQ(h.tk->widgets().at(1)->text, "Remote Support");
    EXPECT_TRUE(h.sink->lines().empty());
  }
}

// The fetch (up to 5 s) and the decode happen before the window exists, so the customer
// never sees an empty window that does not answer.
TEST(AdhocAppLogo, LoadedBeforeTheWindowIsCreated) {
  for (int status : {200, 404}) {
    Harness h;
    // Both rounds carry a valid picture, so the status alone decides whether the logo is used.
    h.http->response = {status, png(800, 200)};
    // Stays at -1 if the hook never runs, so a missing fetch cannot pass for one made before the
    // window was created. The hook may read h.tk because build() sets it before it constructs the
    // app.
    int creates_at_fetch = -1;
    h.http->during = [&] { creates_at_fetch = h.tk->creates; };
    h.build();
    SCOPED_TRACE(status);
    EXPECT_EQ(creates_at_fetch, 0);
    EXPECT_EQ(h.tk->creates, 1);
    EXPECT_EQ(h.app->has_logo(), status == 200);
    EXPECT_TRUE(h.shows(PIN_PROMPT));
  }
}

TEST(AdhocAppLogo, AnyFailureLogsAWarningAndTheHeaderShowsTheBrandAsText) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string fail;
    std::string warning;
  };
  const Case cases[] = {
      {"portal unreachable", 0, "", "Could not resolve host",
       "WARNING Logo load failed: Could not resolve host"},
      {"not found", 404, "nope", "", "WARNING Logo load failed: HTTP 404"},
      {"not an image", 200, "<html>", "", ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.http->response = net::HttpResponse{c.status, c.body};
    // A non-empty text makes the fake throw, so the status 0 of the "portal unreachable" case is
    // never seen by the app.
    h.http->fail = c.fail;
    h.build();
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(h.app->has_logo());
    auto lines = h.sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    // An empty warning means the exact wording is left open, as for the decoder's own message. The
    // common prefix is still checked below.
    if (!c.warning.empty()) {
      EXPECT_EQ(lines[0], c.warning);
    }
    EXPECT_EQ(lines[0].rfind("WARNING Logo load failed: ", 0), 0u) << lines[0];
    // The window is up with the PIN screen and the text header.
    EXPECT_EQ(h.tk->creates, 1);
    EXPECT_EQ(h.tk->widgets().at(0)->text, settings::BRAND);
    EXPECT_TRUE(h.shows(PIN_PROMPT));
  }
}

// ---- PIN screen ----

TEST(AdhocAppPin, WidgetsInOrder) {
  Harness h;
  h.build();
  expect_looks(
      h.tk->widgets(),
      with_header({
          {T, PIN_PROMPT, FONT_UI, 10, false, FG_LIGHT, BG_DARK, 0, 10, 0, false},
          {WidgetKind::Entry, "", FONT_MONO, 28, true, FG_WHITE, BG_MID, 0, 0, 40, true},
          {T, "", FONT_UI, 9, false, DANGER_RED, BG_DARK, 6, 0, 0, false},
          {B, "Connect  →", FONT_UI, 10, true, WHITE, BRAND_BLUE, 14, 14, 40, true},
          {T, "Need help? Call " + PHONE, FONT_UI, 8, false, MUTED_GREY, BG_DARK, 0, 16, 0, false},
      }));
  const Widget* entry = h.tk->find_id(ID_PIN_ENTRY);
  EXPECT_EQ(entry->width_chars, 8);
  EXPECT_EQ(entry->ipad_y, 10);
  EXPECT_EQ(entry->justify, Justify::Center);
  EXPECT_TRUE(entry->focus);
  // Index 3 is the prompt, the first widget after the three of the header.
  EXPECT_EQ(h.tk->widgets()[3]->justify, Justify::Center);
  const Widget* connect = h.tk->find_text("Connect  →");
  EXPECT_EQ(connect->ipad_x, 20);
  EXPECT_EQ(connect->ipad_y, 8);
  EXPECT_TRUE(connect->hand_cursor);
  EXPECT_EQ(connect->active_bg, BRAND_BLUE);
}

TEST(AdhocAppPin, FieldFilterChecksTheTextEveryEditWouldLeave) {
  struct Step {
    const char* what;
    std::string next;  // the field's text if the edit were made
    bool accepted;
    std::string after;
  };
  // The steps build on each other. `next` is the whole text the field would hold after the edit,
  // not the key pressed, so typing and pasting are judged alike. The empty text has to be accepted
  // or the field could not be cleared, and a refused edit leaves the previous text in place.
  const Step steps[] = {
      {"first digit", "1", true, "1"},
      {"second digit", "12", true, "12"},
      {"a letter after two digits", "12a", false, "12"},
      {"a space", "12 ", false, "12"},
      {"four more digits", "123456", true, "123456"},
      {"a seventh digit", "1234567", false, "123456"},
      {"deleting everything", "", true, ""},
      {"pasting 12a", "12a", false, ""},
      {"pasting six digits", "654321", true, "654321"},
      {"a non-ASCII digit", "٣", false, "654321"},
      {"deleting one", "65432", true, "65432"},
  };
  Harness h;
  h.build();
  for (const auto& s : steps) {
    EXPECT_EQ(h.tk->edit(ID_PIN_ENTRY, s.next), s.accepted) << s.what;
    EXPECT_EQ(h.tk->entry_text(ID_PIN_ENTRY), s.after) << s.what;
  }
}

TEST(AdhocAppPin, FiveDigitsAskForAllSixAndStay) {
  Harness h;
  h.build();
  h.tk->type(ID_PIN_ENTRY, "12345");
  ASSERT_TRUE(h.tk->click("Connect  →"));
  EXPECT_EQ(h.tk->text_of(ID_PIN_ERROR), "Please enter all 6 digits.");
  EXPECT_TRUE(h.shows(PIN_PROMPT));
  h.tk->press_return(ID_PIN_ENTRY);  // Return submits the same way
  EXPECT_TRUE(h.shows(PIN_PROMPT));
  // A PIN that is too short is refused in the window and never reaches the portal, neither by the
  // button nor by Return.
  EXPECT_TRUE(h.portal.pins_seen().empty());
}

TEST(AdhocAppPin, SixDigitsByButtonOrReturnGoToConnecting) {
  for (bool by_return : {false, true}) {
    Harness h;
    // Without the hold the portal could answer at once, and the connecting screen would be a
    // matter of timing.
    h.portal.hold = true;
    h.build();
    h.tk->type(ID_PIN_ENTRY, "123456");
    if (by_return)
      h.tk->press_return(ID_PIN_ENTRY);
    else
      h.tk->click("Connect  →");
    EXPECT_TRUE(h.shows("Connecting..."));
    // The PIN check runs on a worker thread, so its arrival has to be waited for even though the
    // screen has already changed.
    ASSERT_TRUE(eventually([&] { return h.portal.pins_seen().size() == 1; }));
    EXPECT_EQ(h.portal.pins_seen()[0], "123456");
    h.portal.release();
  }
}

// What each screen asks of the renderer beyond its looks: the PIN field reads PINs in any
// script and grouping (its filter stays as it is, above), Return's default is "Try Again"
// on the error screen and nothing on the code screen and the panel, and the main texts
// are read out (an error as an alert).
TEST(AdhocAppKeyboard, EachScreensDefaultAndWhatAScreenReaderIsTold) {
  auto defaults = [](FakeToolkit& tk) {
    std::vector<std::string> out;
    for (const Widget* w : tk.widgets())
      if (w->kind == WidgetKind::Button && w->default_action) out.push_back(w->text);
    return out;
  };
  auto told = [](FakeToolkit& tk) {
    std::vector<std::string> out;
    for (const Widget* w : tk.widgets())
      if (w->announce != Announce::Silent)
        out.push_back((w->announce == Announce::Alert ? "alert: " : "name: ") + w->text);
    return out;
  };
  Harness h;
  h.portal.reply = json{{"success", false}, {"error", "Invalid PIN"}};
  h.build();
  EXPECT_TRUE(h.tk->find_id(ID_PIN_ENTRY)->digits);
  EXPECT_EQ(defaults(*h.tk), std::vector<std::string>{}) << "the PIN screen: Return is the field's";
  EXPECT_EQ(told(*h.tk), std::vector<std::string>{"alert: "}) << "the PIN error, when set";

  h.tk->type(ID_PIN_ENTRY, "123456");
  h.tk->click("Connect  →");
  ASSERT_TRUE(h.tk->wait_for([&] { return h.shows("❌  Connection Failed"); }));
  EXPECT_EQ(defaults(*h.tk), std::vector<std::string>{"Try Again"});
  EXPECT_EQ(told(*h.tk),
            (std::vector<std::string>{"alert: ❌  Connection Failed", "alert: Invalid PIN"}));

  Harness code;
  code.build();
  code.reach_code_screen();
  EXPECT_EQ(defaults(*code.tk), std::vector<std::string>{});
  EXPECT_EQ(told(*code.tk), std::vector<std::string>{"name: 482913"});
  Harness panel;
  panel.build();
  panel.reach_panel();
  EXPECT_EQ(defaults(*panel.tk), std::vector<std::string>{});
  EXPECT_EQ(told(*panel.tk), std::vector<std::string>{"name: 🔴  Remote Session Active"});
}

// ---- command-line PIN ----

TEST(AdhocAppCommandLine, PinIsSubmittedAfter300msStrippedAndUnchecked) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> sent;  // nullopt: nothing scheduled
  };
  // "--pin=" and a bare "--pin" yield no PIN and schedule nothing. Three spaces do count as one:
  // stripped to "", it is still sent, and so is "abc=def", because this path skips the check for
  // six digits. White space inside the value survives, so "  98 7\t" is sent as "98 7".
  const Case cases[] = {
      {{"--pin", "123456"}, "123456"},   {{"--pin=123456"}, "123456"}, {{"--pin=  98 7\t"}, "98 7"},
      {{"--pin", "abc=def"}, "abc=def"}, {{"--pin=   "}, ""},          {{"--pin="}, std::nullopt},
      {{"--pin"}, std::nullopt},         {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h;
    // A refusal ends each submitted case on the error screen, so no session is started.
    h.portal.reply = json{{"success", false}, {"error", "Invalid PIN"}};
    h.build();
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto pin = parse_pin(c.args);
    if (pin) h.app->submit_pin_later(*pin);
    // 299 ms must change nothing and one more millisecond must submit, which pins the delay to
    // exactly 300 ms on the fake clock.
    h.tk->advance(299ms);
    EXPECT_TRUE(h.shows(PIN_PROMPT));
    h.tk->advance(1ms);
    if (!c.sent) {
      // No timer is pending, so the PIN was not merely delayed further; the two seconds that
      // follow confirm it.
      EXPECT_EQ(h.tk->pending_timers(), 0u);
      h.tk->advance(2000ms);
      EXPECT_TRUE(h.shows(PIN_PROMPT));
      EXPECT_TRUE(h.portal.pins_seen().empty());
      continue;
    }
    EXPECT_TRUE(h.shows("Connecting..."));
    ASSERT_TRUE(h.tk->wait_for([&] { return h.shows("❌  Connection Failed"); }));
    ASSERT_EQ(h.portal.pins_seen().size(), 1u);
    EXPECT_EQ(h.portal.pins_seen()[0], *c.sent);
  }
}

// ---- connecting screen ----

TEST(AdhocAppConnecting, WidgetsAndAnimationWhilePortalTakesTwoSeconds) {
  Harness h;
  h.portal.hold = true;
  h.build();
  h.enter_pin("123456");
  expect_looks(
      h.tk->widgets(),
      with_header({
          {T, "Connecting...", FONT_UI, 12, true, FG_WHITE, BG_DARK, 10, 6, 0, false},
          {T, "Verifying your PIN...", FONT_UI, 9, false, FG_LIGHT, BG_DARK, 0, 0, 0, false},
          {T, "●  ○  ○", FONT_UI, 18, false, BRAND_BLUE, BG_DARK, 20, 20, 0, false},
      }));
  ASSERT_TRUE(eventually([&] { return h.portal.pins_seen().size() == 1; }));

  // Two seconds of fake time in small steps: the label moves every 400 ms.
  std::vector<std::string> seen{h.tk->text_of(ID_PROGRESS)};
  // Twenty steps of 100 ms make 2000 ms. The label changes at 400, 800, 1200, 1600 and 2000 ms, so
  // together with the starting text six entries are collected. Recording only changes keeps the
  // steps in between out of the list.
  for (int i = 0; i < 20; ++i) {
    h.tk->advance(100ms);
    if (h.tk->text_of(ID_PROGRESS) != seen.back()) seen.push_back(h.tk->text_of(ID_PROGRESS));
  }
  const std::vector<std::string> expected{"●  ○  ○", "○  ●  ○", "○  ○  ●",
                                          "●  ○  ○", "○  ●  ○", "○  ○  ●"};
  EXPECT_EQ(seen, expected);  // five steps
  // text_of() looks widgets up by id, so the label's own text finds nothing and returns a
  // placeholder. shows() searches by text and does find it.
  EXPECT_EQ(h.tk->text_of("Verifying your PIN..."), "<no widget Verifying your PIN...>");
  EXPECT_TRUE(h.shows("Verifying your PIN..."));

  h.portal.release();
  ASSERT_TRUE(h.tk->wait_for([&] { return h.shows("Give this code to your technician:"); }));
  EXPECT_EQ(h.tk->pending_timers(), 0u);  // the animation chain ended with its screen
  EXPECT_TRUE(h.sink->has("INFO Validating PIN for testhost"));
  ASSERT_TRUE(h.app->session_data().has_value());
  // The accepted reply is kept whole, so the session token is still at hand for the later notices.
  EXPECT_EQ((*h.app->session_data())["session_token"], "tok-1");
  bool accepted_logged = false;
  for (const auto& line : h.sink->lines()) {
    // The remote code lets a technician in, so no log line may contain it. The "PIN accepted" line
    // is checked by its prefix alone.
    EXPECT_EQ(line.find("482913"), std::string::npos)
        << "the remote code reached the log: " << line;
    if (line.rfind("INFO PIN accepted", 0) == 0) accepted_logged = true;
  }
  EXPECT_TRUE(accepted_logged);
}

TEST(AdhocAppConnecting, AnimationStopsWhenTheCheckReturns) {
  Harness h;
  h.portal.hold = true;
  h.build();
  h.enter_pin("123456");
  ASSERT_TRUE(eventually([&] { return h.portal.pins_seen().size() == 1; }));
  h.portal.release();
  // The worker clears the flag before it hands over the next screen; not run yet.
  ASSERT_TRUE(eventually([&] { return h.tk->posted_count() == 1; }));
  // The next 400 ms step falls due while the new screen is still waiting to be shown. It has to
  // leave the label as it is and schedule no successor, which is why the timer count drops to
  // zero.
  std::string before = h.tk->text_of(ID_PROGRESS);
  h.tk->advance(400ms);
  EXPECT_EQ(h.tk->text_of(ID_PROGRESS), before);
  EXPECT_EQ(h.tk->pending_timers(), 0u);
}

TEST(AdhocAppConnecting, RefusalsAndFailuresReachTheErrorScreen) {
  const std::string unknown = "Unknown error. Please call " + PHONE + ".";
  const std::string incomplete =
      "The support portal sent an incomplete reply. Please call " + PHONE + ".";
  struct Case {
    const char* name;
    json reply;
    bool throws;
    std::string shown;
    std::string logged;
  };
  // The table separates a missing reason from an empty one: without "error" the customer sees the
  // general text, while null or "" is shown as an empty line. Only a boolean true counts as
  // success, so the text "true" is a refusal. An accepted reply still needs remote_code and
  // session_token as text; a numeric code is treated like a missing one. An empty `logged` means
  // the log is not compared.
  const Case cases[] = {
      {"refused with a reason",
       {{"success", false}, {"error", "Invalid PIN"}},
       false,
       "Invalid PIN",
       "ERROR PIN failed: Invalid PIN"},
      {"refused without a reason",
       {{"success", false}},
       false,
       unknown,
       "ERROR PIN failed: " + unknown},
      {"reason null", {{"success", false}, {"error", nullptr}}, false, "", "ERROR PIN failed: "},
      {"reason empty", {{"error", ""}}, false, "", "ERROR PIN failed: "},
      {"success not a boolean",
       {{"success", "true"}, {"remote_code", "1"}, {"session_token", "t"}},
       false,
       unknown,
       "ERROR PIN failed: " + unknown},
      {"server error record",
       {{"success", false},
        {"error", "Server error (500). Please try again or call " + PHONE + "."}},
       false,
       "Server error (500). Please try again or call " + PHONE + ".",
       ""},
      {"portal call threw", {}, true, unknown, "ERROR PIN check failed: portal exploded"},
      {"reply not an object", json::array({1}), false, incomplete, ""},
      {"accepted without remote_code",
       {{"success", true}, {"session_token", "t"}},
       false,
       incomplete,
       "ERROR PIN accepted but the reply lacks remote_code"},
      {"accepted without session_token",
       {{"success", true}, {"remote_code", "123"}},
       false,
       incomplete,
       "ERROR PIN accepted but the reply lacks session_token"},
      {"accepted with a numeric code",
       {{"success", true}, {"remote_code", 123}, {"session_token", "t"}},
       false,
       incomplete,
       "ERROR PIN accepted but the reply lacks remote_code"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.portal.reply = c.reply;
    h.portal.throw_instead = c.throws;
    h.build();
    SCOPED_TRACE(c.name);
    h.enter_pin("123456");
    ASSERT_TRUE(h.tk->wait_for([&] { return h.shows("❌  Connection Failed"); }));
    expect_looks(
        h.tk->widgets(),
        with_header({
            {T, "❌  Connection Failed", FONT_UI, 12, true, DANGER_RED, BG_DARK, 8, 6, 0, false},
            {T, c.shown, FONT_UI, 9, false, FG_LIGHT, BG_DARK, 0, 0, 20, false},
            {T, "📞  " + PHONE, FONT_UI, 14, true, BRAND_BLUE, BG_DARK, 14, 14, 0, false},
            {B, "Try Again", FONT_UI, 10, true, WHITE, BRAND_BLUE, 0, 0, 60, true},
            {B, "Close", FONT_UI, 9, false, FG_LIGHT, BTN_SECONDARY, 8, 8, 60, true},
        }));
    // Index 4 is the message: three header widgets, then the title at index 3. Long portal texts
    // wrap at 360 pixels, inside the 420 wide window.
    EXPECT_EQ(h.tk->widgets()[4]->wrap_px, 360);
    EXPECT_EQ(h.tk->widgets()[4]->justify, Justify::Center);
    const Widget* close = h.tk->find_text("Close");
    EXPECT_EQ(close->ipad_x, 16);
    EXPECT_EQ(close->ipad_y, 6);
    EXPECT_TRUE(close->hand_cursor);
    if (!c.logged.empty()) {
      EXPECT_TRUE(h.sink->has(c.logged)) << c.logged;
    }
    EXPECT_TRUE(h.sessions.empty());
    // A refused or incomplete reply must not be kept, or later steps could act on a session that
    // never began.
    EXPECT_FALSE(h.app->session_data().has_value());
  }
}

TEST(AdhocAppError, TryAgainShowsAnEmptyPinScreenWhereTheWindowIs) {
  Harness h;
  h.portal.reply = json{{"success", false}, {"error", "Invalid PIN"}};
  h.build({1920, 1080});
  h.tk->type(ID_PIN_ENTRY, "12345");
  h.tk->click("Connect  →");  // leaves an error text behind
  // type() adds to what the field holds, so "12345" and "6" make a full PIN. The error left by the
  // first click is what the new PIN screen must not bring back.
  h.tk->type(ID_PIN_ENTRY, "6");
  h.tk->click("Connect  →");
  ASSERT_TRUE(h.tk->wait_for([&] { return h.shows("❌  Connection Failed"); }));
  auto where = h.tk->geometry();
  ASSERT_TRUE(h.tk->click("Try Again"));
  EXPECT_TRUE(h.shows(PIN_PROMPT));
  EXPECT_EQ(h.tk->entry_text(ID_PIN_ENTRY), "");
  EXPECT_EQ(h.tk->text_of(ID_PIN_ERROR), "");
  EXPECT_EQ(h.tk->geometry(), where);
  EXPECT_EQ(where, (FakeToolkit::Geometry{420, 340, 750, 370}));
}

TEST(AdhocAppError, CloseAndTheCloseButtonDestroyTheWindow) {
  for (bool by_button : {true, false}) {
    Harness h;
    h.portal.reply = json{{"success", false}};
    h.build();
    h.enter_pin("123456");
    ASSERT_TRUE(h.tk->wait_for([&] { return h.shows("❌  Connection Failed"); }));
    if (by_button)
      h.tk->click("Close");
    else
      h.tk->press_close();
    EXPECT_TRUE(h.tk->destroyed());
    // No session exists on the error screen, so there is nothing to report as ended.
    EXPECT_TRUE(h.portal.end_notices().empty());
  }
}

TEST(AdhocAppConnecting, ResultAfterTheWindowClosedIsDropped) {
  for (bool app_gone : {false, true}) {
    Harness h;
    h.portal.hold = true;
    h.build();
    // The worker holds a copy of the portal's calls until its hand-over is done.
    const long held_by_app = h.portal_ptr.use_count();
    h.enter_pin("123456");
    ASSERT_TRUE(eventually([&] { return h.portal.pins_seen().size() == 1; }));
    h.tk->press_close();  // the only way out of the connecting screen
    EXPECT_TRUE(h.tk->destroyed());
    if (app_gone) h.app.reset();
    const long held_after = app_gone ? 1 : held_by_app;
    h.portal.release();
    ASSERT_TRUE(eventually([&] { return h.portal.returned.load() == 1; }));
    // The worker has finished (its result posted or dropped) once it let go of the calls.
    ASSERT_TRUE(eventually([&] { return h.portal_ptr.use_count() == held_after; }));
    if (!app_gone) {
      EXPECT_EQ(h.tk->drain(), 0);
      EXPECT_TRUE(h.sessions.empty());
    }
  }
}

// ---- code screen and session ----

TEST(AdhocAppCode, WidgetsAndTheSessionItStarts) {
  Harness h;
  h.build();
  h.reach_code_screen();
  const std::string consent =
      std::string(settings::BRAND) +
      " will only access your computer\nduring this session with your permission.";
  expect_looks(h.tk->widgets(),
               with_header({
                   {T, "Give this code to your technician:", FONT_UI, 10, false, FG_LIGHT, BG_DARK,
                    0, 0, 0, false},
                   {WidgetKind::Container, "", "", 0, false, {}, BG_MID, 10, 10, 30, true},
                   {T, "482913", FONT_MONO, 48, true, FG_WHITE, BG_MID, 0, 0, 0, false},
                   {T, "⏳  Waiting for your technician...", FONT_UI, 9, false, WAIT_AMBER, BG_DARK,
                    4, 4, 0, false},
                   {B, "Cancel", FONT_UI, 10, true, FG_LIGHT, BTN_SECONDARY, 8, 8, 60, true},
                   {T, consent, FONT_UI, 8, false, MUTED_GREY, BG_DARK, 4, 12, 0, false},
               }));
  // Index 4 is the box around the code. widgets() lists a container's children right behind it, so
  // the code itself is at index 5.
  const Widget* box = h.tk->widgets()[4];
  EXPECT_EQ(box->ipad_x, 24);
  EXPECT_EQ(box->ipad_y, 12);

  ASSERT_EQ(h.sessions.size(), 1u);
  const auto& p = h.session().params;
  EXPECT_EQ(h.session().starts.load(), 1);
  EXPECT_EQ(p.relay_url, "wss://relay.test/r");
  // The reply carries the number 77; the session receives it as text.
  EXPECT_EQ(p.session_id, "77");
  EXPECT_EQ(p.relay_secret, "s3");
  EXPECT_EQ(p.session_token, std::optional<std::string>("tok-1"));
  EXPECT_EQ(p.api_url, settings::API_URL);
  EXPECT_TRUE(p.send_diagnostics);
  EXPECT_TRUE(p.on_relay_live && p.on_ready && p.on_end);
}

TEST(AdhocAppCode, SessionArgumentsFromTheReply) {
  struct Case {
    const char* name;
    json extra;  // merged into a minimal success reply
    std::string relay_url, session_id, relay_secret;
  };
  // Missing or wrongly typed values never stop the session: a relay address that is not text gives
  // way to the default, and a secret that is not text becomes "". Ids may be text or a number.
  // 1234567890123 does not fit into 32 bits and must still come out digit for digit, and 12.5 must
  // keep its fraction.
  const Case cases[] = {
      {"all missing", json::object(), settings::RELAY_URL_DEFAULT, "", ""},
      {"numeric id",
       {{"session_id", 1234567890123}},
       settings::RELAY_URL_DEFAULT,
       "1234567890123",
       ""},
      {"text id", {{"session_id", "ab-12"}}, settings::RELAY_URL_DEFAULT, "ab-12", ""},
      {"null id", {{"session_id", nullptr}}, settings::RELAY_URL_DEFAULT, "", ""},
      {"fractional id", {{"session_id", 12.5}}, settings::RELAY_URL_DEFAULT, "12.5", ""},
      {"relay and secret",
       {{"relay_url", "wss://r.example/x"}, {"relay_secret", "k"}},
       "wss://r.example/x",
       "",
       "k"},
      {"relay not text",
       {{"relay_url", 5}, {"relay_secret", false}},
       settings::RELAY_URL_DEFAULT,
       "",
       ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.build();
    json reply{{"success", true}, {"remote_code", "777"}, {"session_token", "tk"}};
    // Adds the case's keys to the minimal reply and replaces those already present.
    reply.update(c.extra);
    SCOPED_TRACE(c.name);
    h.reach_code_screen(reply);
    ASSERT_EQ(h.sessions.size(), 1u);
    EXPECT_EQ(h.session().params.relay_url, c.relay_url);
    EXPECT_EQ(h.session().params.session_id, c.session_id);
    EXPECT_EQ(h.session().params.relay_secret, c.relay_secret);
  }
}

TEST(AdhocAppCode, ReadyNoticeGoesOutWhenTheRelayOpensBeforeAnyTechnician) {
  Harness h;
  h.build();
  h.reach_code_screen();
  h.from_session_thread([&] { h.session().params.on_relay_live("77"); });
  // The callback has already returned, but the notice may be sent from another thread, so its
  // arrival is waited for. The lock is needed because that thread writes to `ready`.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h.portal.mutex);
    return h.portal.ready.size() == 1;
  }));
  std::lock_guard lock(h.portal.mutex);
  EXPECT_EQ(h.portal.ready[0], (std::pair<std::string, std::string>{"tok-1", "77"}));
  EXPECT_TRUE(h.shows("Give this code to your technician:"));
}

TEST(AdhocAppCode, CancelSendsTheEndNoticeStopsAndCloses) {
  Harness h;
  h.build();
  h.reach_code_screen();
  ASSERT_TRUE(h.tk->click("Cancel"));
  EXPECT_TRUE(h.tk->destroyed());
  h.app.reset();  // what main does before the process ends: the end's threads are done
  EXPECT_EQ(h.portal.end_notices(), std::vector<std::string>{"tok-1"});
  EXPECT_EQ(h.session().stops.load(), 1);
}

TEST(AdhocAppCode, CloseButtonClosesWithoutAnEndNotice) {
  Harness h;
  h.build();
  h.reach_code_screen();
  h.tk->press_close();
  EXPECT_TRUE(h.tk->destroyed());
  // The session winding down afterwards does not send one either.
  h.from_session_thread([&] { h.session().params.on_end(); });
  // Destroying the app first gives anything it might still send on its way out the chance to show
  // up in the check below.
  h.app.reset();
  EXPECT_TRUE(h.portal.end_notices().empty());
}

// ---- active-session panel ----

TEST(AdhocAppPanel, TechnicianJoiningShrinksTheWindowToThePanel) {
  struct Case {
    Size screen;
    int x, y;
  };
  // The panel is 320 by 170 and keeps 16 pixels from the right edge and 60 from the bottom: 1920 -
  // 320 - 16 = 1584 and 1080 - 170 - 60 = 850.
  for (const Case c : {Case{{1920, 1080}, 1584, 850}, Case{{1366, 768}, 1030, 538}}) {
    Harness h;
    h.build(c.screen);
    h.reach_panel();
    EXPECT_EQ(h.tk->geometry(), (FakeToolkit::Geometry{320, 170, c.x, c.y}));
  }
}

TEST(AdhocAppPanel, WidgetsAndPulse) {
  Harness h;
  h.build();
  h.reach_panel();
  const std::string sees = std::string(settings::BRAND) + " can see your screen.";
  expect_looks(
      h.tk->widgets(),
      {
          {WidgetKind::Container, "", "", 0, false, {}, DANGER_RED, 0, 0, 0, true},
          {T, "🔴  Remote Session Active", FONT_UI, 10, true, WHITE, DANGER_RED, 0, 0, 0, false},
          {WidgetKind::Container, "", "", 0, false, {}, BG_DARK, 0, 0, 0, false},
          {T, sees, FONT_UI, 9, false, FG_LIGHT, BG_DARK, 0, 0, 0, false},
          {T, "● Session active", FONT_UI, 8, false, DANGER_RED, BG_DARK, 2, 8, 0, false},
          {B, "End Session & Disconnect", FONT_UI, 10, true, WHITE, DANGER_RED, 0, 0, 0, true},
      });
  // The panel has no brand header, so the indices start with its own widgets: 0 is the red bar and
  // 1 its title, 2 is the body and 3 to 5 the body's children.
  auto all = h.tk->widgets();
  EXPECT_EQ(all[0]->ipad_y, 8);
  EXPECT_TRUE(all[2]->fill);
  EXPECT_EQ(all[2]->ipad_x, 16);
  EXPECT_EQ(all[2]->ipad_y, 8);
  EXPECT_TRUE(all[3]->anchor_left);
  EXPECT_TRUE(all[4]->anchor_left);

  // The times are steps, not totals. The first two together show that the label is unchanged at
  // 999 ms and flips at 1000 ms; the others follow one second apart.
  const std::vector<std::pair<std::chrono::milliseconds, std::string>> pulse{
      {999ms, "● Session active"},
      {1ms, "○ Session active"},
      {1000ms, "● Session active"},
      {1000ms, "○ Session active"}};
  for (const auto& [step, text] : pulse) {
    h.tk->advance(step);
    EXPECT_EQ(h.tk->text_of(ID_PULSE), text) << h.tk->now().count();
  }
}

// The frames leave out changes the pulse alone makes: the app says where the label is when
// the panel appears and at every step (a panel the customer dragged is followed), and
// takes it back when the panel goes.
TEST(AdhocAppPanel, ThePulsesPlaceIsToldAtEveryStepAndTakenBackAtTheEnd) {
  const Rect at{1080, 640, 150, 18}, moved{200, 300, 150, 18};
  Harness h;
  h.build({1366, 768}, [&](FakeToolkit& tk) { tk.desktop_rects[ID_PULSE] = at; });
  h.reach_code_screen();
  EXPECT_TRUE(h.quiet_reports.empty()) << "nothing animates on the code screen's behalf";
  h.from_session_thread([&] { h.session().params.on_ready("relay-1"); });
  ASSERT_TRUE(h.tk->wait_for([&] { return h.shows("🔴  Remote Session Active"); }));
  ASSERT_FALSE(h.quiet_reports.empty());
  EXPECT_EQ(h.quiet_reports.back(), std::vector<Rect>{at});
  h.tk->desktop_rects[ID_PULSE] = moved;
  h.tk->advance(1000ms);
  // After the move the report names the new place twice and the old one not at all, so the
  // position is read afresh at the step and not remembered from the panel's first appearance.
  EXPECT_EQ(h.quiet_reports.back(), (std::vector<Rect>{moved, moved}));
  ASSERT_TRUE(h.tk->click("End Session & Disconnect"));
  // An empty list withdraws the earlier report. Otherwise changes at that place would go on being
  // left out after the panel has gone.
  EXPECT_TRUE(h.quiet_reports.back().empty());
}

TEST(AdhocAppPanel, SecondTechnicianJoinRebuildsThePanelWithOnePulse) {
  Harness h;
  h.build();
  h.reach_panel();
  // Brings the label to "○", so that finding "●" again after the second join proves that the panel
  // was rebuilt.
  h.tk->advance(1000ms);
  int shows = h.tk->shows;
  h.from_session_thread([&] { h.session().params.on_ready("relay-2"); });
  // Both panels carry the same texts, so waiting for a text would succeed at once. The count of
  // shown screens tells the new panel from the old one.
  ASSERT_TRUE(h.tk->wait_for([&] { return h.tk->shows == shows + 1; }));
  EXPECT_EQ(h.tk->text_of(ID_PULSE), "● Session active");
  // One timer means that the first panel's pulse has ended. Two chains would flip the label twice
  // a second and leave it looking unchanged.
  EXPECT_EQ(h.tk->pending_timers(), 1u);
  h.tk->advance(1000ms);
  EXPECT_EQ(h.tk->text_of(ID_PULSE), "○ Session active");
  EXPECT_EQ(h.session().starts.load(), 1);  // never restarted
}

TEST(AdhocAppPanel, EndButtonAndCloseButtonBothEndTheSession) {
  for (bool by_button : {true, false}) {
    Harness h;
    h.build();
    h.reach_panel();
    if (by_button)
      ASSERT_TRUE(h.tk->click("End Session & Disconnect"));
    else
      h.tk->press_close();
    EXPECT_TRUE(h.tk->destroyed());
    h.app.reset();
    EXPECT_EQ(h.portal.end_notices(), std::vector<std::string>{"tok-1"});
    EXPECT_EQ(h.session().stops.load(), 1);
  }
}

TEST(AdhocAppPanel, StoppingASessionThatReportsItsEndSendsOneNotice) {
  Harness h;
  h.end_on_stop = true;
  h.build();
  h.reach_panel();
  h.tk->click("End Session & Disconnect");
  EXPECT_TRUE(h.tk->destroyed());
  h.app.reset();
  EXPECT_EQ(h.portal.end_notices().size(), 1u);
}

// ---- the session ending by itself ----

TEST(AdhocAppSessionEnd, ViewerLeavingClosesTheWindowWithoutAClick) {
  for (bool on_panel : {false, true}) {
    Harness h;
    h.build();
    if (on_panel)
      h.reach_panel();
    else
      h.reach_code_screen();
    std::thread::id session_thread;
    h.from_session_thread([&] {
      session_thread = std::this_thread::get_id();
      h.session().params.on_end();
    });
    // The notice went out on the session thread, before the window went.
    ASSERT_EQ(h.portal.end_notices(), std::vector<std::string>{"tok-1"});
    EXPECT_EQ(h.portal.ended_on[0], session_thread);
    EXPECT_FALSE(h.tk->destroyed());  // only the window thread destroys it
    ASSERT_TRUE(h.tk->wait_for([&] { return h.tk->destroyed(); }));
    // The session ended by itself, so it is not told to stop.
    EXPECT_EQ(h.session().stops.load(), 0);
  }
}

TEST(AdhocAppSessionEnd, EndCallbackTwiceOrAfterDestructionDoesNothing) {
  Harness h;
  h.build();
  h.reach_panel();
  // A copy, because the callback is called again after the window and then the app have gone. The
  // calls cover four moments: the first end, a repeat before the window reacts, one after it was
  // destroyed and one after the app was.
  auto on_end = h.session().params.on_end;
  h.from_session_thread(on_end);
  h.from_session_thread(on_end);
  ASSERT_TRUE(h.tk->wait_for([&] { return h.tk->destroyed(); }));
  h.from_session_thread(on_end);
  h.app.reset();
  h.from_session_thread(on_end);
  EXPECT_EQ(h.portal.end_notices().size(), 1u);
}

TEST(AdhocAppSessionEnd, EndAfterTheSessionEndedSendsNoSecondNotice) {
  Harness h;
  h.build();
  h.reach_panel();
  h.from_session_thread([&] { h.session().params.on_end(); });
  h.tk->click("End Session & Disconnect");  // pressed before the window went
  EXPECT_EQ(h.portal.end_notices().size(), 1u);
  EXPECT_TRUE(h.tk->destroyed());
}

// End pressed while the session thread's notice is still on its way: the window goes at
// once, but the program (which ends when the app is destroyed) waits for the notice.
TEST(AdhocAppSessionEnd, EndDuringTheSessionsNoticeWaitsForItBeforeTheProgramEnds) {
  Harness h;
  h.build();
  h.reach_panel();
  h.portal.hold_end = true;
  std::thread session_thread([&] { h.session().params.on_end(); });
  ASSERT_TRUE(eventually([&] { return h.portal.end_notices_started() == 1; }));
  h.tk->click("End Session & Disconnect");
  EXPECT_TRUE(h.tk->destroyed());
  ASSERT_TRUE(eventually([&] { return h.session().stops.load() == 1; }));
  // The portal answers only once the app's destructor has begun (it lets go of the session
  // right before it waits for the notice).
  std::thread portal_answers([&] {
    eventually([&] { return h.session().destroyed.load(); });
    h.portal.release_end();
  });
  h.app.reset();  // what main does right before the process ends
  EXPECT_EQ(h.portal.end_notices(), std::vector<std::string>{"tok-1"});
  EXPECT_EQ(h.portal.end_notices_started(), 1);
  portal_answers.join();
  session_thread.join();
}

TEST(AdhocAppSessionEnd, WaitForTheSessionsNoticeIsBounded) {
  Harness h;
  // Must precede build(), which copies the value into the app's dependencies.
  h.end_notice_wait = 200ms;
  h.build();
  h.reach_panel();
  h.portal.hold_end = true;
  std::thread session_thread([&] { h.session().params.on_end(); });
  ASSERT_TRUE(eventually([&] { return h.portal.end_notices_started() == 1; }));
  h.tk->click("End Session & Disconnect");
  h.app.reset();  // returns although the portal has not answered
  // Still empty, so the reset returned because its time was up and not because the notice got
  // through.
  EXPECT_TRUE(h.portal.end_notices().empty());
  h.portal.release_end();
  // The thread refers to the test's locals and must end before they do. Its notice then completes
  // although the app is gone, since the callback keeps the portal alive.
  session_thread.join();
  EXPECT_EQ(h.portal.end_notices().size(), 1u);
}

// ---- transitions ----

TEST(AdhocAppTransitions, TheCustomersPath) {
  Harness h;
  h.build();
  EXPECT_TRUE(h.shows(PIN_PROMPT));
  h.portal.reply = json{{"success", false}, {"error", "Expired"}};
  h.enter_pin("111111");
  EXPECT_TRUE(h.shows("Connecting..."));
  ASSERT_TRUE(h.tk->wait_for([&] { return h.shows("❌  Connection Failed"); }));
  h.tk->click("Try Again");
  EXPECT_TRUE(h.shows(PIN_PROMPT));
  h.portal.reply = json{{"success", true}, {"remote_code", "424242"}, {"session_token", "t2"}};
  h.enter_pin("222222");
  ASSERT_TRUE(h.tk->wait_for([&] { return h.shows("Give this code to your technician:"); }));
  EXPECT_TRUE(h.shows("424242"));
  EXPECT_EQ(h.tk->geometry().width, 420);
  h.from_session_thread([&] { h.session().params.on_ready("r"); });
  ASSERT_TRUE(h.tk->wait_for([&] { return h.shows("🔴  Remote Session Active"); }));
  h.tk->press_close();
  EXPECT_TRUE(h.tk->destroyed());
  h.app.reset();
  EXPECT_EQ(h.portal.end_notices(), std::vector<std::string>{"t2"});
  EXPECT_EQ(h.portal.pins_seen(), (std::vector<std::string>{"111111", "222222"}));
}

// ---- start-up error and fallback window ----

TEST(AdhocAppStartup, PinScreenFailureShowsTheStartupErrorBelowWithoutClearing) {
  struct ThrowOnce : FakeToolkit {
    bool thrown = false;
    void show(Screen s) override {
      // Only the first show() fails, which is the one for the PIN screen. Later calls behave
      // normally, so the app can still put up its error.
      if (!thrown) {
        thrown = true;
        throw std::runtime_error("renderer broke");
      }
      FakeToolkit::show(std::move(s));
    }
  };
  auto toolkit = std::make_unique<ThrowOnce>();
  FakeToolkit* tk = toolkit.get();
  auto portal = std::make_shared<FakePortal>();
  auto sink = std::make_shared<CaptureSink>();
  AppDeps deps;
  deps.toolkit = std::move(toolkit);
  deps.http = std::make_shared<FakeHttp>();
  // The dependencies are filled in by hand because Harness::build() always creates a plain
  // FakeToolkit.
  deps.portal = portal->calls();
  deps.log = std::make_shared<spdlog::logger>("adhoc", sink);
  AdhocApp app(std::move(deps));

  EXPECT_TRUE(sink->has("ERROR PIN screen init failed: renderer broke"));
  EXPECT_EQ(tk->appends, 1);
  // The half-built screen stays; the error screen is a container added below it.
  const auto& top = tk->screen().widgets;
  ASSERT_FALSE(top.empty());
  const Widget& frame = top.back();
  EXPECT_EQ(frame.kind, WidgetKind::Container);
  EXPECT_TRUE(frame.fill);
  EXPECT_EQ(frame.bg, BG_DARK);
  std::vector<const Widget*> inside;
  // These pointers refer into the toolkit's current screen and hold only until the screen changes,
  // so the comparison comes before the click.
  for (const auto& w : frame.children) inside.push_back(&w);
  expect_looks(
      inside,
      {
          {T, settings::BRAND, FONT_UI, 14, true, BRAND_BLUE, BG_DARK, 24, 4, 0, false},
          {T, "Could not start Remote Support", FONT_UI, 10, true, DANGER_RED, BG_DARK, 0, 0, 0,
           false},
          {T, "renderer broke", FONT_UI, 8, false, FG_LIGHT, BG_DARK, 8, 8, 20, false},
          {T, "Please call  " + PHONE, FONT_UI, 12, true, BRAND_BLUE, BG_DARK, 8, 8, 0, false},
          {B, "Close", FONT_UI, 9, false, FG_LIGHT, BTN_SECONDARY, 0, 0, 0, false},
      });
  EXPECT_EQ(inside[2]->wrap_px, 380);
  EXPECT_EQ(inside[2]->justify, Justify::Center);
  EXPECT_EQ(inside[4]->ipad_x, 16);
  EXPECT_EQ(inside[4]->ipad_y, 6);
  EXPECT_TRUE(inside[4]->hand_cursor);
  tk->click("Close");
  EXPECT_TRUE(tk->destroyed());
}

TEST(AdhocAppStartup, FallbackWindow) {
  // run() returns at once in the fake; keep what the window held when it ran.
  struct Recording : FakeToolkit {
    WindowSpec* spec_out;
    Screen* screen_out;
    Recording(WindowSpec* a, Screen* b) : spec_out(a), screen_out(b) {}
    void run() override {
      *spec_out = geom();
      *screen_out = screen();
    }
  };
  WindowSpec geom;
  Screen s;
  // The function owns the toolkit it gets from the factory and gives nothing back, so the recorder
  // copies the window and the screen into these locals from inside run().
  show_fallback_error(
      [&]() -> std::unique_ptr<WindowToolkit> { return std::make_unique<Recording>(&geom, &s); },
      "no display");
  const Rgb bg{0x1a, 0x1a, 0x2e};
  EXPECT_EQ(geom.title, std::string(settings::BRAND) + " — Error");
  EXPECT_EQ(geom.bg, bg);
  EXPECT_EQ(geom.width, 420);
  EXPECT_EQ(geom.height, 200);
  EXPECT_FALSE(geom.x.has_value());  // the window system's default position
  EXPECT_FALSE(geom.y.has_value());
  EXPECT_FALSE(geom.topmost);
  EXPECT_EQ(s.bg, bg);
  std::vector<const Widget*> ws;
  for (const auto& w : s.widgets) ws.push_back(&w);
  expect_looks(
      ws, {
              {T, "Failed to start Remote Support", FONT_UI, 11, true, Rgb{0xdc, 0x35, 0x45}, bg,
               30, 8, 0, false},
              {T, "no display", FONT_UI, 9, false, Rgb{0xad, 0xb5, 0xbd}, bg, 0, 0, 0, false},
              {T, "Please call " + PHONE, FONT_UI, 10, true, Rgb{0x0d, 0x6e, 0xfd}, bg, 12, 12, 0,
               false},
          });
  EXPECT_EQ(ws[1]->wrap_px, 380);

  // Creating even this window fails: returns quietly.
  EXPECT_NO_THROW(show_fallback_error(
      []() -> std::unique_ptr<WindowToolkit> { throw WindowError("no display"); }, "x"));
  // Here the factory succeeds and creating the window fails, the other way in which this last
  // resort can break down.
  EXPECT_NO_THROW(show_fallback_error(
      [] {
        auto tk = std::make_unique<FakeToolkit>();
        tk->fail_create = true;
        return tk;
      },
      "x"));
}

// ---- layout of real screens ----

TEST(AdhocAppLayout, RealScreensPlaceTheirKeyWidgets) {
  Harness h;
  h.portal.hold = true;
  h.build();
  {
    auto boxes = h.tk->layout_now();
    // Pairs each widget with its computed box, so that widgets can be picked by id, kind or text
    // instead of by position.
    auto placed = flatten(h.tk->screen(), boxes);
    for (const auto& p : placed) {
      if (p.widget->id == ID_PIN_ENTRY) {
        EXPECT_EQ(p.box->rect.x, 40);
        // The width that remains after the margins: 420 - 2 * 40 = 340 here, and 420 - 2 * 24 =
        // 372 for the rule.
        EXPECT_EQ(p.box->rect.w, 340);
      }
      if (p.widget->kind == WidgetKind::Rule) {
        // The box's own y is put into the expected value, which leaves the vertical position open
        // and checks the other three numbers.
        EXPECT_EQ(p.box->rect, (Rect{24, p.box->rect.y, 372, 1}));
      }
      if (p.widget->text == "Connect  →") {
        EXPECT_EQ(p.box->rect.w, 340);
      }
    }
  }
  h.portal.release();
  h.reach_code_screen();
  {
    auto boxes = h.tk->layout_now();
    // Boxes are nested like the widgets, unlike the flat widgets() list. The container is at 4 in
    // both, but its child is reached through `children`, which makes Cancel number 6 here and not
    // 7.
    const Box& code_box = boxes.at(4);
    EXPECT_EQ(code_box.rect.x, 30);
    EXPECT_EQ(code_box.rect.w, 360);
    // The margin of 30 leaves 360 of the 420 pixels. The inner padding of 24 and 12 then gives x =
    // 30 + 24 = 54, a width of 360 - 48 = 312 and a height smaller by 24.
    EXPECT_EQ(code_box.content, (Rect{54, code_box.rect.y + 12, 312, code_box.rect.h - 24}));
    const Rect code = code_box.children.at(0).rect;
    EXPECT_EQ(code.y, code_box.rect.y + 12);
    EXPECT_EQ(code.x - 54, 54 + 312 - (code.x + code.w));  // centred in the box
    EXPECT_EQ(boxes.at(6).rect.x, 60);                     // Cancel
    EXPECT_EQ(boxes.at(6).rect.w, 300);
  }
  h.from_session_thread([&] { h.session().params.on_ready("r"); });
  ASSERT_TRUE(h.tk->wait_for([&] { return h.shows("🔴  Remote Session Active"); }));
  {
    auto boxes = h.tk->layout_now();
    EXPECT_EQ(boxes.at(0).rect.x, 0);
    EXPECT_EQ(boxes.at(0).rect.w, 320);
    const Box& body = boxes.at(1);
    EXPECT_EQ(body.rect.y, boxes[0].rect.h);
    // The body fills what the red bar leaves of the panel's 170 pixels, so the bar's height may
    // vary with the font.
    EXPECT_EQ(body.rect.h, 170 - boxes[0].rect.h);
    EXPECT_EQ(body.children.at(0).rect.x, 16);  // anchored left
    EXPECT_EQ(body.children.at(1).rect.x, 16);
    EXPECT_EQ(body.children.at(2).rect.x, 16);  // End stretched across the body
    // 320 - 2 * 16 = 288, the panel's width less the body's padding on both sides.
    EXPECT_EQ(body.children.at(2).rect.w, 288);
  }
}

// ---- the end of the program: never a frozen window, always a reason ----

enum class Reach { Pin, Error, Code, Panel };

void reach(Harness& h, Reach where) {
  switch (where) {
    case Reach::Pin:
      break;
    case Reach::Error:
      h.portal.reply = json{{"success", false}, {"error", "Expired"}};
      h.enter_pin("111111");
      ASSERT_TRUE(h.tk->wait_for([&] { return h.shows("❌  Connection Failed"); }));
      break;
    case Reach::Code:
      h.reach_code_screen();
      break;
    case Reach::Panel:
      h.reach_panel();
      break;
  }
}

// A portal that takes its time over adhoc_end: the window is gone at once, the notice and
// the stop happen off the window thread, and the program's end still waits for the notice.
TEST(AdhocAppEnd, TheWindowGoesAtOnceWhileASlowPortalTakesTheNotice) {
  struct Case {
    const char* name;
    Reach where;
    std::function<void(FakeToolkit&)> end;
  } cases[] = {
      {"Cancel", Reach::Code, [](FakeToolkit& tk) { ASSERT_TRUE(tk.click("Cancel")); }},
      {"End", Reach::Panel,
       [](FakeToolkit& tk) { ASSERT_TRUE(tk.click("End Session & Disconnect")); }},
      {"panel's close", Reach::Panel, [](FakeToolkit& tk) { tk.press_close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.build();
    reach(h, c.where);
    h.portal.hold_end = true;
    // Answers late, so a window thread that waits for the notice shows as a failure here
    // rather than a hang.
    std::thread portal_answers([&] {
      std::this_thread::sleep_for(2s);
      h.portal.release_end();
    });
    c.end(*h.tk);
    EXPECT_TRUE(h.tk->destroyed());
    EXPECT_TRUE(h.portal.end_notices().empty()) << "the window thread waited for the portal";
    ASSERT_TRUE(eventually([&] { return h.session().stops.load() == 1; }))
        << "the stop waits for the notice";
    h.app.reset();  // what main does before the process ends
    EXPECT_EQ(h.portal.end_notices(), std::vector<std::string>{"tok-1"});
    EXPECT_NE(h.portal.ended_on.at(0), std::this_thread::get_id());
    portal_answers.join();
  }
}

// The log-off, restart or shutdown (WM_ENDSESSION, a signal): with a relay session the
// notice goes out before the handler returns, the session stops, the log says why.
TEST(AdhocAppEnd, SystemEndSendsTheNoticeBeforeItReturnsAndSaysWhy) {
  struct Case {
    Reach where;
    bool notice;
    std::string line;
  } cases[] = {
      {Reach::Pin, false, "INFO Window closed: Windows is shutting down (on the PIN screen)"},
      {Reach::Error, false, "INFO Window closed: Windows is shutting down (on the error screen)"},
      {Reach::Code, true, "INFO Session ended: Windows is shutting down (on the code screen)"},
      {Reach::Panel, true, "INFO Session ended: Windows is shutting down (on the panel)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Harness h;
    h.build();
    reach(h, c.where);
    h.tk->system_end("Windows is shutting down");
    // Windows may end the process as soon as the handler returns: all is done by then.
    EXPECT_TRUE(h.tk->destroyed());
    EXPECT_EQ(h.portal.end_notices().size(), c.notice ? 1u : 0u);
    if (c.notice) {
      EXPECT_EQ(h.session().stops.load(), 1);
    }
    EXPECT_TRUE(h.sink->has(c.line));
  }
}

TEST(AdhocAppEnd, SystemEndGivesASlowPortalOnlyTheSystemsLimit) {
  Harness h;
  h.system_end_wait = 200ms;
  h.build();
  h.reach_panel();
  h.portal.hold_end = true;
  h.tk->system_end("SIGTERM received");  // returns although the portal has not answered
  EXPECT_EQ(h.portal.end_notices_started(), 1);
  EXPECT_TRUE(h.portal.end_notices().empty());
  h.app.reset();  // the program's end does not wait past the system's limit either
  EXPECT_TRUE(h.portal.end_notices().empty());
  EXPECT_TRUE(h.sink->has("INFO Session ended: SIGTERM received (on the panel)"));
  h.portal.release_end();
  ASSERT_TRUE(eventually([&] { return h.portal.end_notices().size() == 1; }));
}

TEST(AdhocAppEnd, EveryEndSaysWhyInTheLog) {
  struct Case {
    Reach where;
    std::function<void(Harness&)> end;
    std::string line;
  } cases[] = {
      {Reach::Pin, [](Harness& h) { h.tk->press_close(); },
       "INFO Window closed by the customer on the PIN screen"},
      {Reach::Error, [](Harness& h) { h.tk->click("Close"); },
       "INFO Window closed by the customer on the error screen"},
      {Reach::Code, [](Harness& h) { h.tk->press_close(); },
       "INFO Window closed by the customer on the code screen"},
      {Reach::Code, [](Harness& h) { h.tk->click("Cancel"); },
       "INFO Session ended: the customer pressed Cancel on the code screen"},
      {Reach::Panel, [](Harness& h) { h.tk->click("End Session & Disconnect"); },
       "INFO Session ended: the customer pressed End"},
      {Reach::Panel, [](Harness& h) { h.tk->press_close(); },
       "INFO Session ended: the customer closed the panel"},
      {Reach::Panel,
       [](Harness& h) {
         h.from_session_thread([&] { h.session().params.on_end(); });
         ASSERT_TRUE(h.tk->wait_for([&] { return h.tk->destroyed(); }));
       },
       "INFO Session ended: the session ended itself (its reason is logged above)"},
      // Nobody asked: the window system took the window away.
      {Reach::Code, [](Harness& h) { h.tk->destroy(); },
       "WARNING The window went away without a close, an end or the system's end (on the code "
       "screen)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Harness h;
    h.build();
    reach(h, c.where);
    c.end(h);
    h.app->run();  // returns at once: the window is gone
    h.app.reset();
    EXPECT_TRUE(h.sink->has(c.line));
    int why_lines = 0;
    for (const std::string& l : h.sink->lines())
      if (l.rfind("INFO Session ended:", 0) == 0 || l.rfind("INFO Window closed", 0) == 0 ||
          l.rfind("WARNING The window went away", 0) == 0)
        ++why_lines;
    EXPECT_EQ(why_lines, 1);
  }
}

// ---- awake while a technician is connected ----

TEST(AdhocAppAwake, HeldFromThePanelToEveryEnd) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> end;
  } cases[] = {
      {"End", [](Harness& h) { h.tk->click("End Session & Disconnect"); }},
      {"panel's close", [](Harness& h) { h.tk->press_close(); }},
      {"viewer left",
       [](Harness& h) {
         h.from_session_thread([&] { h.session().params.on_end(); });
         ASSERT_TRUE(h.tk->wait_for([&] { return h.tk->destroyed(); }));
       }},
      {"system's end", [](Harness& h) { h.tk->system_end("Windows is logging the user off"); }},
      {"program's end", [](Harness& h) { h.app.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.build();
    h.reach_code_screen();
    EXPECT_EQ(h.awake->load(), 0) << "nobody watches the code screen";
    h.from_session_thread([&] { h.session().params.on_ready("relay-1"); });
    ASSERT_TRUE(h.tk->wait_for([&] { return h.shows("🔴  Remote Session Active"); }));
    EXPECT_EQ(h.awake->load(), 1);
    // A second technician joining rebuilds the panel; still one request.
    h.from_session_thread([&] { h.session().params.on_ready("relay-2"); });
    ASSERT_TRUE(h.tk->wait_for([&] { return h.tk->posted_count() == 0; }));
    h.tk->drain();
    EXPECT_EQ(h.awake->load(), 1);
    c.end(h);
    EXPECT_EQ(h.awake->load(), 0);
  }
}

TEST(AdhocAppAwake, AMachineThatCannotBeKeptAwakeStillGetsThePanel) {
  Harness h;
  h.keep_awake_fails = true;
  h.build();
  h.reach_panel();
  EXPECT_TRUE(h.sink->has(
      "WARNING Cannot keep the machine awake during the session: no screen saver extension"));
}

}  // namespace
}  // namespace quorvel::adhoc
