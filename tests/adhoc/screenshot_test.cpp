// Every screen of the support window through the platform's real renderer, on a real
// display: each is saved as a PNG under <build>/screenshots/ and its key pixels are
// checked at the rectangles layout() gives. Input is synthesised at the X server (or
// through SendInput), so the entry's filter, Return and the buttons are exercised the
// way a customer would.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <spdlog/logger.h>

#include "adhoc/adhoc_app.hpp"
#include "adhoc/toolkit/layout.hpp"
#include "adhoc/toolkit/toolkit_testing.hpp"
#include "adhoc/toolkit/window.hpp"
#include "adhoc/toolkit/screen_grab.hpp"

namespace quorvel::adhoc {
namespace {

using namespace std::chrono_literals;
using testing::Pixels;

constexpr auto WAIT = 20s;  // generous: a slow CI machine under Wine

std::string shots_dir(double scale) {
  const char* bin = std::getenv("QUORVEL_BINARY_DIR");
  std::filesystem::path dir = std::filesystem::path(bin ? bin : ".") / "screenshots";
#ifdef _WIN32
  std::string name = "win32";
#else
  std::string name = "fltk";
#endif
  if (scale != 1.0) name += "-" + std::to_string(static_cast<int>(std::lround(scale * 96))) + "dpi";
  dir /= name;
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string hex(Rgb c) { return to_hex(c); }

class RefusingHttp : public net::HttpClient {
 public:
  explicit RefusingHttp(int status, std::string body = "")
      : status_(status), body_(std::move(body)) {}
  net::HttpResponse send(const net::HttpRequest&) override {
    return net::HttpResponse{status_, body_};
  }

 private:
  int status_;
  std::string body_;
};

class IdleSession : public SessionControl {
 public:
  void start() override {}
  void stop() override {}
};

// A portal whose PIN check waits until the test answers it.
struct HeldPortal {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<nlohmann::ordered_json> answer;
  void reply(nlohmann::ordered_json a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
    cv.notify_all();
  }
  nlohmann::ordered_json wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  }
};

// A 160 x 40 logo: a blue-to-white ramp, half transparent at the top.
RgbaImage test_logo() {
  RgbaImage img;
  img.width = 160;
  img.height = 40;
  img.pixels.resize(160 * 40 * 4);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 160; ++x) {
      std::uint8_t* p = &img.pixels[(y * 160 + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / 159);
      p[1] = static_cast<std::uint8_t>(110 + x * 145 / 159);
      p[2] = 253;
      p[3] = y < 10 ? 128 : 255;
    }
  return img;
}

const Widget* find_widget(const std::vector<Widget>& ws,
                          const std::function<bool(const Widget&)>& pred) {
  for (const auto& w : ws) {
    if (pred(w)) return &w;
    if (const Widget* c = find_widget(w.children, pred)) return c;
  }
  return nullptr;
}

bool contains_text(const Screen& s, const std::string& needle) {
  return find_widget(s.widgets, [&](const Widget& w) {
           return w.text.find(needle) != std::string::npos;
         }) != nullptr;
}

// One expected colour at one layout point of the window.
struct Probe {
  std::string what;
  int x, y;
  Rgb colour;
};

struct Point {
  int x, y;
};

class Screenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::display_available()) GTEST_SKIP() << "no display";
    try {
      probe_ = WindowToolkit::Create();
    } catch (const WindowError& e) {
      GTEST_SKIP() << "no display: " << e.what();
    }
    probe_.reset();
    // Keep the pointer off every widget, so no button shows a hover state.
    testing::synth_move(0, 0);
  }

  AppDeps deps(std::shared_ptr<net::HttpClient> http, HeldPortal* portal) {
    AppDeps d;
    d.toolkit = WindowToolkit::Create();
    d.http = std::move(http);
    d.portal.validate_pin = [portal](const std::string&) { return portal->wait(); };
    d.portal.notify_connected = [](const std::string&, const std::string&) {};
    d.portal.notify_disconnected = [this](const std::string&) { ++end_notices_; };
    d.make_session = [](session::SessionParams) { return std::make_unique<IdleSession>(); };
    d.decode_logo = [](const std::string&, int, int) { return test_logo(); };
    d.hostname = "test-host";
    d.log = std::make_shared<spdlog::logger>("screenshot-test");
    return d;
  }

  static Screen current(WindowToolkit& tk) {
    auto s = shown_screen(tk);
    return s ? *s : Screen{};
  }

  bool wait_for(WindowToolkit& tk, const std::function<bool()>& cond) {
    return pump_until(tk, cond, WAIT);
  }

  static Point device(const NativeWindowInfo& info, int x, int y) {
    return Point{info.client_x + static_cast<int>(std::lround(x * info.scale)),
                 info.client_y + static_cast<int>(std::lround(y * info.scale))};
  }

  // Probes every flat area of the shown screen on a 6 px grid: each point gets the
  // background of the innermost widget covering it, or the screen's where there is none.
  // Labels and the insides of entries and buttons (where text is drawn) are left out;
  // rules get one probe at their middle, as they may be thinner than the grid.
  // The band along a focused button's edges where its focus ring is drawn (3 px in).
  static constexpr int RING_BAND = 6;

  std::vector<Probe> generic_probes(const Screen& screen, const std::vector<Box>& boxes, int w,
                                    int h, const std::string& focused = "") {
    std::vector<Probe> out;
    auto placed = flatten(screen, boxes);
    auto inside = [](const Rect& r, int x, int y) {
      return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
    };
    for (int y = 1; y < h; y += 6) {
      for (int x = 1; x < w; x += 6) {
        const Placed* top = nullptr;
        for (const auto& p : placed)
          if (inside(p.box->rect, x, y)) top = &p;  // later = drawn above
        Probe probe{"window background", x, y, screen.bg};
        if (top) {
          const Widget& wd = *top->widget;
          if (wd.kind == WidgetKind::Text || wd.kind == WidgetKind::Image) continue;
          if ((wd.kind == WidgetKind::Entry || wd.kind == WidgetKind::Button) &&
              inside(top->box->content, x, y))
            continue;
          const Rect& r = top->box->rect;
          if (wd.kind == WidgetKind::Button && !focused.empty() && wd.text == focused &&
              !inside(
                  Rect{r.x + RING_BAND, r.y + RING_BAND, r.w - 2 * RING_BAND, r.h - 2 * RING_BAND},
                  x, y))
            continue;  // the focus ring's band: checked for ink below
          probe = Probe{
              (wd.text.empty() ? std::string("container") : "\"" + wd.text + "\"") + " background",
              x, y, wd.bg};
        }
        out.push_back(probe);
      }
    }
    for (const auto& p : placed)
      if (p.widget->kind == WidgetKind::Rule && p.box->rect.w > 0 && p.box->rect.h > 0)
        out.push_back(Probe{"rule", p.box->rect.x + p.box->rect.w / 2,
                            p.box->rect.y + p.box->rect.h / 2, p.widget->bg});
    return out;
  }

  // Ink: pixels in the content box that are not the widget's background.
  static int ink(const Pixels& px, const NativeWindowInfo& info, const Rect& c, Rgb bg) {
    int n = 0;
    for (int y = c.y; y < c.y + c.h; ++y)
      for (int x = c.x; x < c.x + c.w; ++x) {
        Point d = device(info, x, y);
        if (!(px.at(d.x, d.y) == bg)) ++n;
      }
    return n;
  }

  // Waits until the window shows the screen with every probe met, saves the PNG, and
  // reports what did not match.
  // With `focused`, that button's ring band must show ink, and nothing else may differ.
  void check_screen(WindowToolkit& tk, const std::string& name, std::vector<Probe> named = {},
                    const std::string& focused = "") {
    SCOPED_TRACE(name);
    auto info = native_window_info(tk);
    ASSERT_TRUE(info) << "window not shown";
    if (const char* want = std::getenv("QUORVEL_EXPECT_SCALE"); want && !skip_scale_check_) {
      EXPECT_DOUBLE_EQ(info->scale, std::atof(want));
    }
    Screen screen = current(tk);
    Measure measure = [&tk](const Font& f, const std::string& t, int wrap) {
      return tk.measure(f, t, wrap);
    };
    std::vector<Box> boxes = layout(screen, info->width, info->height, measure);
    std::vector<Probe> probes = generic_probes(screen, boxes, info->width, info->height, focused);
    probes.insert(probes.end(), named.begin(), named.end());

    Pixels shot;
    std::string failures;
    bool ok = wait_for(tk, [&] {
      shot = testing::grab_screen();
      failures.clear();
      for (const auto& p : probes) {
        Point d = device(*info, p.x, p.y);
        Rgb got = shot.at(d.x, d.y);
        if (!(got == p.colour) && failures.size() < 2000)
          failures += p.what + " at (" + std::to_string(p.x) + "," + std::to_string(p.y) +
                      "): " + hex(got) + " instead of " + hex(p.colour) + "\n";
      }
      for (const auto& p : flatten(screen, boxes)) {
        if (!focused.empty() && p.widget->kind == WidgetKind::Button && p.widget->text == focused) {
          const Rect& r = p.box->rect;
          // The top band, between the button's edge and its content: ring or nothing.
          if (ink(shot, *info, Rect{r.x, r.y, r.w, RING_BAND}, p.widget->bg) == 0)
            failures += "no focus ring on \"" + focused + "\"\n";
        }
        if (p.widget->kind != WidgetKind::Text || p.widget->text.empty()) continue;
        if (ink(shot, *info, p.box->content, p.widget->bg) == 0)
          failures += "no text drawn for \"" + p.widget->text + "\"\n";
      }
      return failures.empty();
    });
    int w = static_cast<int>(std::lround(info->width * info->scale));
    int h = static_cast<int>(std::lround(info->height * info->scale));
    std::string path = shots_dir(info->scale) + "/" + name + ".png";
    EXPECT_TRUE(testing::save_png(shot.crop(info->client_x, info->client_y, w, h), path)) << path;
    EXPECT_TRUE(ok) << failures;
  }

  // The centre of the first widget matching pred, on the screen, in device pixels.
  std::optional<Point> centre_of(WindowToolkit& tk,
                                 const std::function<bool(const Widget&)>& pred) {
    auto info = native_window_info(tk);
    if (!info) return std::nullopt;
    Screen screen = current(tk);
    Measure measure = [&tk](const Font& f, const std::string& t, int wrap) {
      return tk.measure(f, t, wrap);
    };
    auto boxes = layout(screen, info->width, info->height, measure);
    for (const auto& p : flatten(screen, boxes))
      if (pred(*p.widget))
        return device(*info, p.box->rect.x + p.box->rect.w / 2, p.box->rect.y + p.box->rect.h / 2);
    return std::nullopt;
  }

  Probe probe_of(WindowToolkit& tk, const std::string& what,
                 const std::function<bool(const Widget&)>& pred, Rgb colour) {
    auto info = native_window_info(tk);
    Screen screen = current(tk);
    Measure measure = [&tk](const Font& f, const std::string& t, int wrap) {
      return tk.measure(f, t, wrap);
    };
    auto boxes = layout(screen, info ? info->width : 0, info ? info->height : 0, measure);
    for (const auto& p : flatten(screen, boxes))
      if (pred(*p.widget)) return Probe{what, p.box->rect.x + 2, p.box->rect.y + 2, colour};
    ADD_FAILURE() << what << ": no such widget";
    return Probe{what, -1000, -1000, colour};
  }

  static auto is_kind(WidgetKind k) {
    return [k](const Widget& w) { return w.kind == k; };
  }
  static auto is_button(const std::string& text) {
    return [text](const Widget& w) { return w.kind == WidgetKind::Button && w.text == text; };
  }

  std::unique_ptr<WindowToolkit> probe_;
  bool skip_scale_check_ = false;  // the window was moved to another DPI on purpose
  std::atomic<int> end_notices_{0};
  // The end notice goes on its own thread once the window is gone: the count after it (or
  // after 10 s).
  int end_notices_after_the_window() {
    for (int i = 0; i < 1000 && end_notices_.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return end_notices_.load();
  }
};

nlohmann::ordered_json session_reply() {
  return nlohmann::ordered_json{
      {"success", true},          {"remote_code", "482 913"},
      {"session_id", 4711},       {"session_token", "tok-1"},
      {"relay_secret", "s3cret"}, {"relay_url", "wss://localhost:1/relay"}};
}

TEST_F(Screenshots, CustomerPathLooksRightAndTakesRealInput) {
  HeldPortal portal;
  AdhocApp app(deps(std::make_shared<RefusingHttp>(404), &portal));
  WindowToolkit& tk = app.root();
  Size screen = tk.screen_size();

  // Where the window sits: centred, floor division, client area 420 x 340.
  auto info = native_window_info(tk);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 420);
  EXPECT_EQ(info->height, 340);
  int cx = floor_div(screen.w - 420, 2), cy = floor_div(screen.h - 340, 2);
  Point corner = device(*info, 0, 0);
  EXPECT_GE(corner.x, static_cast<int>(cx * info->scale));
  EXPECT_GE(corner.y, static_cast<int>(cy * info->scale));
  EXPECT_LE(corner.x, static_cast<int>(cx * info->scale) + 16);  // at most a frame's width
  EXPECT_LE(corner.y, static_cast<int>(cy * info->scale) + 48);  // at most a caption

  check_screen(tk, "pin",
               {probe_of(tk, "PIN field", is_kind(WidgetKind::Entry), BG_MID),
                probe_of(tk, "Connect button", is_button("Connect  →"), BRAND_BLUE)});

  // Type into the field as a customer would: the letter is refused where it is typed.
  auto field = centre_of(tk, is_kind(WidgetKind::Entry));
  ASSERT_TRUE(field);
  testing::synth_click(field->x, field->y);
  testing::synth_type("12a345");
  EXPECT_TRUE(wait_for(tk, [&] { return tk.entry_text(ID_PIN_ENTRY) == "12345"; }))
      << "field holds \"" << tk.entry_text(ID_PIN_ENTRY) << "\"";
  testing::synth_key(testing::Key::Return);
  EXPECT_TRUE(
      wait_for(tk, [&] { return contains_text(current(tk), "Please enter all 6 digits."); }));
  testing::synth_move(0, 0);
  check_screen(tk, "pin_error", {probe_of(tk, "PIN field", is_kind(WidgetKind::Entry), BG_MID)});

  // A seventh digit is refused, deleting is allowed.
  testing::synth_click(field->x, field->y);
  testing::synth_key(testing::Key::End);
  testing::synth_type("67");
  EXPECT_TRUE(wait_for(tk, [&] { return tk.entry_text(ID_PIN_ENTRY) == "123456"; }))
      << "field holds \"" << tk.entry_text(ID_PIN_ENTRY) << "\"";
  testing::synth_key(testing::Key::BackSpace);
  EXPECT_TRUE(wait_for(tk, [&] { return tk.entry_text(ID_PIN_ENTRY) == "12345"; }))
      << "field holds \"" << tk.entry_text(ID_PIN_ENTRY) << "\"";
  testing::synth_type("9");
  EXPECT_TRUE(wait_for(tk, [&] { return tk.entry_text(ID_PIN_ENTRY) == "123459"; }));

  // Return with six digits: the connecting screen, held there by the portal.
  testing::synth_key(testing::Key::Return);
  ASSERT_TRUE(wait_for(tk, [&] { return contains_text(current(tk), "Connecting..."); }));
  testing::synth_move(0, 0);
  check_screen(tk, "connecting");

  portal.reply(
      nlohmann::ordered_json{{"success", false},
                             {"error",
                              "This PIN has expired. Ask your technician for a new support "
                              "e-mail, or call us and we will send one right away."}});
  ASSERT_TRUE(wait_for(tk, [&] { return contains_text(current(tk), "Connection Failed"); }));
  check_screen(tk, "error",
               {probe_of(tk, "Try Again button", is_button("Try Again"), BRAND_BLUE),
                probe_of(tk, "Close button", is_button("Close"), BTN_SECONDARY)});

  // "Try Again" by a real click: an empty PIN screen in the same place.
  auto again = centre_of(tk, is_button("Try Again"));
  ASSERT_TRUE(again);
  testing::synth_click(again->x, again->y);
  ASSERT_TRUE(wait_for(
      tk, [&] { return find_widget(current(tk).widgets, is_kind(WidgetKind::Entry)) != nullptr; }));
  EXPECT_EQ(tk.entry_text(ID_PIN_ENTRY), "");
  EXPECT_EQ(native_window_info(tk)->client_x, info->client_x);
  testing::synth_move(0, 0);

  app._show_code_screen(session_reply());
  ASSERT_TRUE(wait_for(tk, [&] { return contains_text(current(tk), "482 913"); }));
  check_screen(
      tk, "code",
      {probe_of(
           tk, "code box",
           [](const Widget& w) { return w.kind == WidgetKind::Container && w.bg == BG_MID; },
           BG_MID),
       probe_of(tk, "Cancel button", is_button("Cancel"), BTN_SECONDARY)});

  app._show_active_screen(session_reply());
  ASSERT_TRUE(wait_for(tk, [&] { return contains_text(current(tk), "Remote Session Active"); }));
  auto panel = native_window_info(tk);
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->width, 320);
  EXPECT_EQ(panel->height, 170);
  Point pc = device(*panel, 0, 0);
  EXPECT_GE(pc.x, static_cast<int>((screen.w - 320 - 16) * panel->scale));
  EXPECT_GE(pc.y, static_cast<int>((screen.h - 170 - 60) * panel->scale));
  EXPECT_LE(pc.x, static_cast<int>((screen.w - 320 - 16) * panel->scale) + 16);
  EXPECT_LE(pc.y, static_cast<int>((screen.h - 170 - 60) * panel->scale) + 48);
  check_screen(
      tk, "active",
      {probe_of(
           tk, "banner",
           [](const Widget& w) { return w.kind == WidgetKind::Container && w.bg == DANGER_RED; },
           DANGER_RED),
       probe_of(tk, "End button", is_button("End Session & Disconnect"), DANGER_RED)});

  // The End button by a real click: end notice, window gone.
  auto end = centre_of(tk, is_button("End Session & Disconnect"));
  ASSERT_TRUE(end);
  testing::synth_click(end->x, end->y);
  EXPECT_TRUE(wait_for(tk, [&] { return tk.destroyed(); }));
  EXPECT_EQ(end_notices_after_the_window(), 1);
  portal.reply({});
}

// The customer's path by keyboard and by paste: a PIN pasted as e-mails print it reaches
// the portal as six digits, Return on the error screen is "Try Again", Tab shows a ring on
// the focused button only, the code screen ignores Return, Esc and Space, and on the panel
// Tab then Space ends the session.
TEST_F(Screenshots, KeyboardAndPastePath) {
  HeldPortal portal;
  std::mutex pins_mutex;
  std::vector<std::string> pins;
  AppDeps d = deps(std::make_shared<RefusingHttp>(404), &portal);
  d.portal.validate_pin = [&](const std::string& pin) {
    {
      std::lock_guard lock(pins_mutex);
      pins.push_back(pin);
    }
    return portal.wait();
  };
  AdhocApp app(std::move(d));
  WindowToolkit& tk = app.root();
  auto pins_seen = [&] {
    std::lock_guard lock(pins_mutex);
    return pins;
  };
  // Keys go where the pointer is on an X server without a window manager: it rests on the
  // window's corner, on no button.
  auto rest_on_window = [&] {
    auto info = native_window_info(tk);
    ASSERT_TRUE(info);
    testing::synth_click(info->client_x + 4, info->client_y + 4);
  };

  auto field = centre_of(tk, is_kind(WidgetKind::Entry));
  ASSERT_TRUE(field);
  testing::synth_click(field->x, field->y);
  set_clipboard_text(tk, "\uFF11\uFF12\uFF13 \uFF14\uFF15\uFF16");  // full-width, grouped
  testing::synth_key(testing::Key::Paste);
  EXPECT_TRUE(wait_for(tk, [&] { return tk.entry_text(ID_PIN_ENTRY) == "123456"; }))
      << "field holds \"" << tk.entry_text(ID_PIN_ENTRY) << "\"";
  tk.set_text(ID_PIN_ENTRY, "");
  set_clipboard_text(tk, "123 456");
  testing::synth_key(testing::Key::Paste);
  EXPECT_TRUE(wait_for(tk, [&] { return tk.entry_text(ID_PIN_ENTRY) == "123456"; }))
      << "field holds \"" << tk.entry_text(ID_PIN_ENTRY) << "\"";
  testing::synth_key(testing::Key::Return);
  ASSERT_TRUE(wait_for(tk, [&] { return pins_seen().size() == 1; }));
  EXPECT_EQ(pins_seen()[0], "123456");

  portal.reply(nlohmann::ordered_json{{"success", false}, {"error", "This PIN has expired."}});
  ASSERT_TRUE(wait_for(tk, [&] { return contains_text(current(tk), "Connection Failed"); }));
  rest_on_window();
  testing::synth_key(testing::Key::Return);  // no button chosen: the default, Try Again
  ASSERT_TRUE(wait_for(tk, [&] {
    return find_widget(current(tk).widgets, is_kind(WidgetKind::Entry)) != nullptr;
  })) << "Return on the error screen did not try again";

  // Again to the error screen (the portal still answers the same), by the keyboard only.
  testing::synth_click(field->x, field->y);
  testing::synth_type("654321");
  testing::synth_key(testing::Key::Return);
  ASSERT_TRUE(wait_for(tk, [&] { return contains_text(current(tk), "Connection Failed"); }));
  EXPECT_EQ(pins_seen().back(), "654321");
  rest_on_window();
  testing::synth_key(testing::Key::Tab);
  check_screen(tk, "error_focus_try_again",
               {probe_of(tk, "Close button", is_button("Close"), BTN_SECONDARY)}, "Try Again");
  testing::synth_key(testing::Key::Tab);
  testing::synth_key(testing::Key::ShiftTab);
  testing::synth_key(testing::Key::Return);  // the focused Try Again
  ASSERT_TRUE(wait_for(
      tk, [&] { return find_widget(current(tk).widgets, is_kind(WidgetKind::Entry)) != nullptr; }));

  app._show_code_screen(session_reply());
  ASSERT_TRUE(wait_for(tk, [&] { return contains_text(current(tk), "482 913"); }));
  rest_on_window();
  for (auto key : {testing::Key::Return, testing::Key::Escape, testing::Key::Space})
    testing::synth_key(key);
  bool settled = false;
  tk.start_timer(300ms, [&] { settled = true; });
  ASSERT_TRUE(wait_for(tk, [&] { return settled; }));
  EXPECT_FALSE(tk.destroyed()) << "a stray key ended the code screen";
  EXPECT_TRUE(contains_text(current(tk), "482 913"));

  app._show_active_screen(session_reply());
  ASSERT_TRUE(wait_for(tk, [&] { return contains_text(current(tk), "Remote Session Active"); }));
  rest_on_window();
  testing::synth_key(testing::Key::Space);  // nothing chosen yet: nothing
  testing::synth_key(testing::Key::Return);
  settled = false;
  tk.start_timer(300ms, [&] { settled = true; });
  ASSERT_TRUE(wait_for(tk, [&] { return settled; }));
  EXPECT_FALSE(tk.destroyed()) << "a stray key ended the session";
  testing::synth_key(testing::Key::Tab);
  testing::synth_key(testing::Key::Space);
  EXPECT_TRUE(wait_for(tk, [&] { return tk.destroyed(); })) << "Tab, Space did not end it";
  EXPECT_EQ(end_notices_after_the_window(), 1);
  testing::synth_move(0, 0);
}

TEST_F(Screenshots, LogoHeader) {
  HeldPortal portal;
  AdhocApp app(deps(std::make_shared<RefusingHttp>(200, "png bytes"), &portal));
  ASSERT_TRUE(app.has_logo());
  WindowToolkit& tk = app.root();
  // The opaque part of the logo, as drawn: its right end is white-ish blue.
  auto info = native_window_info(tk);
  ASSERT_TRUE(info);
  Screen screen = current(tk);
  Measure measure = [&tk](const Font& f, const std::string& t, int wrap) {
    return tk.measure(f, t, wrap);
  };
  auto boxes = layout(screen, info->width, info->height, measure);
  const Box* logo = nullptr;
  for (const auto& p : flatten(screen, boxes))
    if (p.widget->kind == WidgetKind::Image) logo = p.box;
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->rect.w, 160);
  EXPECT_EQ(logo->rect.h, 40);
  const Rect& c = logo->content;
  // Opaque pixel (x=159, y=39) is (255, 255, 253); a half-transparent one (x=0, y=0) is
  // (0, 110, 253) over BG_DARK.
  Rgb opaque{255, 255, 253};
  Rgb half{static_cast<std::uint8_t>((0 * 128 + 0x1a * 127 + 127) / 255),
           static_cast<std::uint8_t>((110 * 128 + 0x1a * 127 + 127) / 255),
           static_cast<std::uint8_t>((253 * 128 + 0x2e * 127 + 127) / 255)};
  if (info->scale == 1.0) {
    check_screen(
        tk, "pin_logo",
        {Probe{"logo, opaque", c.x + 159, c.y + 39, opaque}, Probe{"logo, half", c.x, c.y, half}});
  } else {
    check_screen(tk, "pin_logo");
  }
  tk.destroy();
  portal.reply({});
}

TEST_F(Screenshots, MovingToAMonitorOfHigherDpiScalesEveryRectangle) {
  HeldPortal portal;
  AdhocApp app(deps(std::make_shared<RefusingHttp>(404), &portal));
  WindowToolkit& tk = app.root();
  auto before = native_window_info(tk);
  ASSERT_TRUE(before);
  int dpi = static_cast<int>(std::lround(before->scale * 96 * 1.5));
  if (!simulate_dpi_change(tk, dpi)) GTEST_SKIP() << "this renderer does not scale for DPI";
  auto after = native_window_info(tk);
  ASSERT_TRUE(after);
  EXPECT_DOUBLE_EQ(after->scale, dpi / 96.0);
  EXPECT_EQ(after->width, 420) << "the layout size stays";
  skip_scale_check_ = true;
  check_screen(tk, "pin_moved_to_" + std::to_string(dpi) + "dpi",
               {probe_of(tk, "PIN field", is_kind(WidgetKind::Entry), BG_MID),
                probe_of(tk, "Connect button", is_button("Connect  →"), BRAND_BLUE)});
  tk.destroy();
  portal.reply({});
}

TEST_F(Screenshots, StartupError) {
  HeldPortal portal;
  AdhocApp app(deps(std::make_shared<RefusingHttp>(404), &portal));
  WindowToolkit& tk = app.root();
  // As after a PIN screen that failed half-way: a cleared frame, then the error below it.
  app._clear();
  app._show_startup_error(
      "The PIN screen could not be built: bad allocation while measuring the field");
  ASSERT_TRUE(
      wait_for(tk, [&] { return contains_text(current(tk), "Could not start Remote Support"); }));
  check_screen(tk, "startup_error",
               {probe_of(tk, "Close button", is_button("Close"), BTN_SECONDARY)});
  tk.destroy();
  portal.reply({});
}

TEST_F(Screenshots, FallbackWindow) {
  auto tk = WindowToolkit::Create();
  WindowSpec geom;
  geom.title = "Kelvora Support — Error";
  geom.width = 420;
  geom.height = 200;
  geom.x = 100;
  geom.y = 100;
  geom.topmost = false;
  tk->create(geom);
  tk->show(fallback_error_screen("Window toolkit failed: out of window handles"));
  check_screen(*tk, "fallback");
  tk->destroy();
}

}  // namespace
}  // namespace quorvel::adhoc
