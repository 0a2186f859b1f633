// AdhocApp: the support window's screens and their transitions (logo, PIN entry, connecting,
// errors, the remote code, the active-session panel), the PIN check and ready/end notices on
// their own threads, and the hand-over to the session. Everything widget-facing runs on the
// window thread; other threads reach it through post_to_ui.
#include "adhoc/adhoc_app.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/image/image.hpp"
#include "core/logger/logger.hpp"
#include "core/platform/current_exception.hpp"
#include "core/text/trim.hpp"
#include "quorvel/settings.hpp"

namespace quorvel::adhoc {

namespace {

using text::strip;

// The pointer leads into j itself, so it holds only while j lives and is unchanged; callers that
// hand the text to a thread or closure copy it first. A key that is absent and a value of another
// type give the same nullptr: a session_token sent as the number 123 counts as missing.
const std::string* text_member(const nlohmann::ordered_json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// For a check that failed without a usable reason; a reply that came but lacks something gets
// incomplete_reply_text instead.
std::string unknown_error_text() {
  return fmt::format("Unknown error. Please call {}.", settings::SUPPORT_PHONE);
}

std::string incomplete_reply_text() {
  return fmt::format("The support portal sent an incomplete reply. Please call {}.",
                     settings::SUPPORT_PHONE);
}

// What a success reply lacks for the code screen and the end notices; "" when complete.
std::string missing_members(const nlohmann::ordered_json& reply) {
  std::string missing;
  for (const char* key : {"remote_code", "session_token"}) {
    const std::string* v = text_member(reply, key);
    // An empty string is as useless here as an absent key. With both members lacking the result is
    // "remote_code, session_token", which goes into the log line.
    if (v == nullptr || v->empty()) missing += missing.empty() ? key : std::string(", ") + key;
  }
  return missing;
}

Widget text(std::string s, Font font, Rgb fg, Rgb bg = BG_DARK) {
  Widget w;
  w.kind = WidgetKind::Text;
  w.text = std::move(s);
  w.font = std::move(font);
  w.fg = fg;
  w.bg = bg;
  return w;
}

// Returns its argument, so push_back(pad(w, ...)) copies the widget. The non-const reference takes
// no temporary, which is why callers name the widget first.
Widget& pad(Widget& w, int top, int bottom) {
  w.pad_top = top;
  w.pad_bottom = bottom;
  return w;
}

// The flat grey button of the error screens (not the shared button helper).
Widget close_button(std::function<void()> action) {
  Widget w;
  w.kind = WidgetKind::Button;
  w.text = "Close";
  w.font = ui_font(9);
  w.fg = FG_LIGHT;
  w.bg = BTN_SECONDARY;
  w.hand_cursor = true;
  w.ipad_x = 16;
  w.ipad_y = 6;
  w.on_click = std::move(action);
  return w;
}

// Entry 0 is what the connecting screen draws first; its timer then steps through 1, 2 and 0. The
// modulus there must match the number of entries.
const char* const PROGRESS_STATES[3] = {"●  ○  ○", "○  ●  ○", "○  ○  ●"};
const char* const PULSE_ON = "● Session active";
const char* const PULSE_OFF = "○ Session active";

}  // namespace

RgbaImage decode_logo(const std::string& bytes, int max_w, int max_h) {
  image::RgbaImage fitted = image::fit_within(image::decode_image(bytes), max_w, max_h);
  return RgbaImage{fitted.width, fitted.height, std::move(fitted.pixels)};
}

// Integer division in C++ rounds toward zero; this rounds down. For -5 and 2, q starts as -2, the
// remainder is not zero and the signs differ, so the result is -3. It matters when the screen is
// smaller than the window and the offset turns negative. b must not be 0.
int floor_div(int a, int b) {
  int q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Judges the whole text as it would be after the edit, so partial input has to pass: "" (the field
// cleared) and "123" are allowed, "12a" and "1234567" are not. That all six digits are there is
// checked only in _submit_pin.
bool pin_edit_allowed(const std::string& text) {
  if (text.empty()) return true;
  if (text.size() > 6) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string session_id_text(const nlohmann::ordered_json& data) {
  if (!data.is_object()) return "";
  auto it = data.find("session_id");
  if (it == data.end() || it->is_null()) return "";
  // Taken out directly because dump() would put quotes around a string. Other types do go through
  // dump(), so the number 42 becomes "42".
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// ---- shared state ----

bool AdhocApp::Shared::post(std::function<void()> fn) {
  // The lock is held over the call as well as the test, so close() cannot clear the pointer
  // between them. A false result means fn was dropped and will not run.
  std::lock_guard lock(mutex);
  if (toolkit == nullptr) return false;
  toolkit->post_to_ui(std::move(fn));
  return true;
}

// Only a snapshot: the window may close right after this returns. Work meant for the window goes
// through post(), which tests and uses the pointer under one lock.
bool AdhocApp::Shared::alive() {
  std::lock_guard lock(mutex);
  return toolkit != nullptr;
}

// Once this returns, no post() is still inside the toolkit and none will enter it, so the toolkit
// can then be destroyed.
void AdhocApp::Shared::close() {
  std::lock_guard lock(mutex);
  toolkit = nullptr;
}

bool AdhocApp::Shared::begin_end_notice(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex);
  // Under the lock with close(): once the window is gone no notice starts, so the wait in
  // the destructor cannot miss one.
  if (toolkit == nullptr || ended.exchange(true)) return false;
  // A true result obliges the caller to call end_work() once, whatever becomes of the notice;
  // otherwise wait_end() sits out its whole time.
  ++in_flight;
  // The deadline only moves later. If one job may take 10 s and another begun right after it 2 s,
  // the wait still allows the 10 s.
  deadline = std::max(deadline, std::chrono::steady_clock::now() + limit);
  return true;
}

// Has to be called before the worker thread starts, on the starting thread; counted from inside
// the worker, a wait_end() in between could see zero and return early. Unlike begin_end_notice it
// does not ask whether the window is still open.
void AdhocApp::Shared::begin_work(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex);
  ++in_flight;
  deadline = std::max(deadline, std::chrono::steady_clock::now() + limit);
}

void AdhocApp::Shared::end_work() {
  {
    // The count changes under the mutex so that a waiter cannot test it and fall asleep just as
    // the last job ends. The workers hold this object through a shared_ptr, so the notify below is
    // valid even when the app object is gone.
    std::lock_guard lock(mutex);
    --in_flight;
  }
  work_done.notify_all();
}

void AdhocApp::Shared::cap_wait(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex);
  auto at = std::chrono::steady_clock::now() + limit;
  // The earliest cap wins, and it overrides the deadline in wait_end(): with a deadline 10 s away
  // and a cap 2 s away the wait lasts 2 s at most.
  cap = cap ? std::min(*cap, at) : at;
}

void AdhocApp::Shared::wait_end() {
  std::unique_lock lock(mutex);
  // Fixed once before waiting, so work begun during the wait does not lengthen it. With nothing in
  // flight the wait returns at once; when time runs out, the detached threads are simply no longer
  // waited for.
  auto until = cap ? std::min(*cap, deadline) : deadline;
  work_done.wait_until(lock, until, [this] { return in_flight == 0; });
}

// ---- construction ----

AdhocApp::AdhocApp(AppDeps deps)
    : deps_(std::move(deps)),
      log_(deps_.log ? deps_.log : logger::get_logger("adhoc")),
      root_(std::move(deps_.toolkit)),
      shared_(std::make_shared<Shared>()) {
  // The one failure here that is thrown to the caller by design; a PIN screen that cannot be built
  // is shown in the window instead.
  if (!root_) throw WindowError("no window toolkit");
  // Before the window exists: fetching and decoding take up to 5 s on this thread, which
  // would leave an empty window standing there, unresponsive.
  _load_logo();
  Size screen = root_->screen_size();
  WindowSpec geom;
  geom.title = settings::BRAND;
  geom.bg = BG_DARK;
  geom.width = WINDOW_W;
  geom.height = WINDOW_H;
  // Half of what the window leaves free goes to each side; on a screen smaller than the window
  // this is negative and the window overhangs both edges.
  geom.x = floor_div(screen.w - WINDOW_W, 2);
  geom.y = floor_div(screen.h - WINDOW_H, 2);
  geom.topmost = true;
  geom.resizable = false;
  root_->create(geom);
  {
    // Published only after create() has succeeded; until then post() refuses everything.
    std::lock_guard lock(shared_->mutex);
    shared_->toolkit = root_.get();
  }
  // Every screen but the panel: the close button just closes (no end notice).
  root_->set_close_handler([this] { _customer_closed(); });
  root_->set_system_end_handler([this](const std::string& why) { _system_end(why); });

  // The window exists by now, so the failure can be shown in it along with the phone number
  // instead of ending the constructor.
  try {
    _show_pin_screen();
  } catch (const std::exception& e) {
    log_->error("PIN screen init failed: {}", e.what());
    _show_startup_error(e.what());
  }
}

AdhocApp::~AdhocApp() {
  // Threads still running see a closed window and drop their results.
  shared_->close();
  awake_.reset();
  // Gives up this object's reference only. If _finish started a stop, that thread holds its own
  // and the session lives until stop() is done.
  session_obj_.reset();
  // The end notice and the stop run on their own threads: let them finish.
  shared_->wait_end();
}

void AdhocApp::run() {
  thread_.check("AdhocApp::run");
  root_->run();
  // Every end path says why before the window goes; this one nobody asked for.
  if (!said_why_)
    log_->warn("The window went away without a close, an end or the system's end (on the {})",
               screen_name_);
}

void AdhocApp::_load_logo() {
  thread_.check("AdhocApp::_load_logo");
  // The logo is optional: a failure of any step ends as a warning with _logo_img empty, and
  // _header then writes the brand name in its place.
  try {
    if (!deps_.http) throw std::runtime_error("no HTTP client");
    net::HttpRequest request;
    request.method = "GET";
    request.url = deps_.logo_url;
    request.timeout = LOGO_TIMEOUT;
    request.max_body_bytes = 8 * 1024 * 1024;  // far above any logo file, far below harm
    net::HttpResponse response = deps_.http->send(request);
    if (response.status < 200 || response.status > 299)
      throw std::runtime_error(fmt::format("HTTP {}", response.status));
    if (!deps_.decode_logo) throw std::runtime_error("no image decoder");
    RgbaImage image = deps_.decode_logo(response.body, LOGO_MAX_W, LOGO_MAX_H);
    // Four bytes per pixel: a 100 x 40 image must bring 16000. The cast stands first so that the
    // whole product is computed in size_t rather than int.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
      throw std::runtime_error("empty image");
    _logo_img = std::make_shared<const RgbaImage>(std::move(image));
  } catch (const std::exception& e) {
    log_->warn("Logo load failed: {}", e.what());
    _logo_img.reset();
  }
}

void AdhocApp::submit_pin_later(const std::string& pin) {
  thread_.check("AdhocApp::submit_pin_later");
  if (pin.empty()) return;
  std::string stripped = strip(pin);
  // Started on the toolkit directly and not as a screen timer, so _clear() does not cancel it. It
  // also bypasses the length check of _submit_pin; the portal judges the PIN.
  root_->start_timer(CMDLINE_PIN_DELAY, [this, stripped] {
    _guarded("Connecting screen", [&] { _show_connecting_screen(stripped); });
  });
}

// ---- helpers ----

void AdhocApp::_guarded(const char* step, const std::function<void()>& fn) {
  // Timer ticks and posted closures run through here, so that a failing step is logged and does
  // not unwind into the toolkit's loop. What fn did before it threw is not undone.
  thread_.check("AdhocApp::_guarded");
  try {
    fn();
  } catch (const std::exception& e) {
    log_->error("{} failed: {}", step, e.what());
  }
}

void AdhocApp::_report_quiet(std::vector<Rect> areas) {
  thread_.check("AdhocApp::_report_quiet");
  if (!deps_.quiet_areas) return;
  // An empty list is passed on only to withdraw an earlier report. After the panel's pulse area,
  // the first _clear() reports {} and later ones stay silent.
  if (areas.empty() && !quiet_reported_) return;
  quiet_reported_ = !areas.empty();
  deps_.quiet_areas(std::move(areas));
}

void AdhocApp::_clear() {
  thread_.check("AdhocApp::_clear");
  _report_quiet({});
  // Timers belong to the screen that started them; their ticks write to widgets by id, and those
  // widgets go with the screen.
  for (TimerId id : screen_timers_) root_->cancel_timer(id);
  screen_timers_.clear();
  // Cancelling does not cover a tick that is running right now and has itself changed the screen;
  // _arm recognises that case by the old number.
  ++screen_generation_;
  // Only the description is replaced here. The toolkit gets the new screen in _present(), once the
  // caller has filled in the widgets.
  _frame = Screen{BG_DARK, {}};
  frame_shown_ = false;
}

void AdhocApp::_present() {
  thread_.check("AdhocApp::_present");
  if (!_frame) return;
  root_->show(*_frame);
  // Set only after show() has returned, so _show_startup_error can tell a screen that was built
  // but never shown.
  frame_shown_ = true;
}

void AdhocApp::_header(std::vector<Widget>& parent) {
  thread_.check("AdhocApp::_header");
  if (_logo_img) {
    Widget logo;
    logo.kind = WidgetKind::Image;
    logo.image = _logo_img;
    logo.bg = BG_DARK;
    parent.push_back(pad(logo, 20, 2));
  } else {
    Widget brand = text(settings::BRAND, ui_font(14, true), BRAND_BLUE);
    parent.push_back(pad(brand, 20, 2));
  }
  parent.push_back(text("Remote Support", ui_font(9), FG_LIGHT));
  Widget rule;
  rule.kind = WidgetKind::Rule;
  rule.bg = BG_MID;
  rule.height = 1;
  rule.stretch = true;
  rule.margin_x = 24;
  parent.push_back(pad(rule, 12, 12));
}

Widget AdhocApp::_btn(const std::string& label, std::function<void()> command, Rgb color, Rgb fg) {
  thread_.check("AdhocApp::_btn");
  Widget w;
  w.kind = WidgetKind::Button;
  w.text = label;
  w.on_click = std::move(command);
  w.font = ui_font(10, true);
  w.fg = fg;
  w.bg = color;
  w.active_bg = color;
  w.hand_cursor = true;
  w.ipad_x = 20;
  w.ipad_y = 8;
  return w;
}

void AdhocApp::_screen_timer(std::chrono::milliseconds every, std::function<bool()> tick) {
  thread_.check("AdhocApp::_screen_timer");
  // Reserves the slot that _arm fills. Each repetition is a new timer with a new id in the same
  // slot, so _clear() always finds the current one.
  screen_timers_.push_back(0);
  _arm(screen_generation_, screen_timers_.size() - 1, every, std::move(tick));
}

void AdhocApp::_arm(unsigned generation, std::size_t slot, std::chrono::milliseconds every,
                    std::function<bool()> tick) {
  thread_.check("AdhocApp::_arm");
  // A timer fires once and is armed again after its tick, so ticks of one timer do not pile up
  // when one takes longer than the interval.
  screen_timers_[slot] = root_->start_timer(every, [this, generation, slot, every, tick] {
    if (generation != screen_generation_) return;  // its screen is gone
    // Stays false when the tick throws, so a failing animation stops after one log line instead of
    // failing at every step.
    bool again = false;
    _guarded("Screen timer", [&] { again = tick(); });
    // Compared a second time because the tick may have called _clear(), which empties
    // screen_timers_; arming again would then write to a slot that no longer exists.
    if (again && generation == screen_generation_) _arm(generation, slot, every, tick);
  });
}

void AdhocApp::_destroy() {
  thread_.check("AdhocApp::_destroy");
  awake_.reset();
  _report_quiet({});
  // Before destroy(), so that no other thread can post to a toolkit that is being taken down. This
  // method neither sends the end notice nor stops the session; callers that want either run
  // _finish first.
  shared_->close();
  root_->destroy();
}

// ---- start-up error ----

void AdhocApp::_show_startup_error(const std::string& message) {
  thread_.check("AdhocApp::_show_startup_error");
  // Added below whatever a half-built screen left, without clearing it.
  if (_frame && !frame_shown_) _present();
  // A screen of its own rather than _frame, which may hold the half-built one; append() puts it
  // beneath what is already there.
  Screen screen{BG_DARK, {}};
  auto& w = screen.widgets;
  Widget brand = text(settings::BRAND, ui_font(14, true), BRAND_BLUE);
  w.push_back(pad(brand, 24, 4));
  Widget failed = text("Could not start Remote Support", ui_font(10, true), DANGER_RED);
  failed.announce = Announce::Alert;
  w.push_back(std::move(failed));
  Widget msg = text(message, ui_font(8), FG_LIGHT);
  msg.announce = Announce::Alert;
  msg.wrap_px = 380;
  msg.justify = Justify::Center;
  msg.margin_x = 20;
  w.push_back(pad(msg, 8, 8));
  Widget call =
      text(fmt::format("Please call  {}", settings::SUPPORT_PHONE), ui_font(12, true), BRAND_BLUE);
  w.push_back(pad(call, 8, 8));
  w.push_back(close_button([this] { _customer_closed(); }));
  root_->append(std::move(screen));
  screen_name_ = "start-up error screen";
}

// ---- PIN screen ----

void AdhocApp::_show_pin_screen() {
  thread_.check("AdhocApp::_show_pin_screen");
  _clear();
  screen_name_ = "PIN screen";
  auto& w = _frame->widgets;
  _header(w);

  Widget prompt = text("Enter the 6-digit PIN from\nyour support email:", ui_font(10), FG_LIGHT);
  prompt.justify = Justify::Center;
  w.push_back(pad(prompt, 0, 10));

  Widget entry;
  entry.kind = WidgetKind::Entry;
  // The ids are how later code reaches a widget already shown: entry_text reads this field,
  // set_text writes to the error line below.
  entry.id = ID_PIN_ENTRY;
  entry.font = mono_font(28, true);
  entry.justify = Justify::Center;
  entry.width_chars = 8;
  entry.bg = BG_MID;
  entry.fg = FG_WHITE;
  entry.ipad_y = 10;
  entry.margin_x = 40;
  entry.stretch = true;
  entry.focus = true;
  entry.filter = [](const std::string& next) { return pin_edit_allowed(next); };
  // A PIN as e-mails print it ("123 456", full-width digits) is read before the filter.
  entry.digits = true;
  entry.on_return = [this] { _submit_pin(); };
  w.push_back(std::move(entry));

  // Present from the start without text, so that _submit_pin has a line to write its message into
  // without rebuilding the screen and losing what was typed.
  Widget error = text("", ui_font(9), DANGER_RED, BG_DARK);
  error.id = ID_PIN_ERROR;
  error.announce = Announce::Alert;
  w.push_back(pad(error, 6, 0));

  Widget connect = _btn("Connect  →", [this] { _submit_pin(); });
  connect.margin_x = 40;
  connect.stretch = true;
  w.push_back(pad(connect, 14, 14));

  Widget help =
      text(fmt::format("Need help? Call {}", settings::SUPPORT_PHONE), ui_font(8), MUTED_GREY);
  w.push_back(pad(help, 0, 16));
  _present();
}

void AdhocApp::_submit_pin() {
  thread_.check("AdhocApp::_submit_pin");
  std::string pin = strip(root_->entry_text(ID_PIN_ENTRY));
  // The field's filter admits nothing but digits and no more than six, so what arrives here can
  // only be too short. The screen stays and the customer can go on typing.
  if (pin.size() != 6) {
    root_->set_text(ID_PIN_ERROR, "Please enter all 6 digits.");
    return;
  }
  _show_connecting_screen(pin);
}

// ---- connecting screen ----

void AdhocApp::_show_connecting_screen(const std::string& pin) {
  thread_.check("AdhocApp::_show_connecting_screen");
  _clear();
  screen_name_ = "connecting screen";
  auto& w = _frame->widgets;
  _header(w);
  Widget title = text("Connecting...", ui_font(12, true), FG_WHITE);
  title.announce = Announce::Change;
  w.push_back(pad(title, 10, 6));
  w.push_back(text("Verifying your PIN...", ui_font(9), FG_LIGHT));
  Widget progress = text(PROGRESS_STATES[0], ui_font(18), BRAND_BLUE);
  progress.id = ID_PROGRESS;
  w.push_back(pad(progress, 20, 20));
  _present();

  // Shared by the worker, which clears it, and the timer tick, which reads it on the window
  // thread; hence atomic and owned by both. The index is used by the tick alone and needs no such
  // care.
  auto animating = std::make_shared<std::atomic<bool>>(true);
  auto index = std::make_shared<int>(0);
  _screen_timer(ANIMATION_STEP, [this, animating, index] {
    // Returning false ends the repetition, see _arm.
    if (!animating->load()) return false;
    *index = (*index + 1) % 3;
    root_->set_text(ID_PROGRESS, PROGRESS_STATES[*index]);
    return true;
  });

  // The worker touches no widget and nothing of this object: it hands its result to the
  // window thread, which drops it when the window is gone.
  std::thread([shared = shared_, validate = deps_.portal.validate_pin, log = log_,
               host = deps_.hostname, pin, animating, this] {
    log->info("Validating PIN for {}", host);
    nlohmann::ordered_json result;
    try {
      if (!validate) throw std::runtime_error("no portal");
      result = validate(pin);
    } catch (const std::exception& e) {
      log->error("PIN check failed: {}", e.what());
      // Shaped like a refusal from the portal, so a failed call takes the same path to the error
      // screen as a rejected PIN.
      result = nlohmann::ordered_json{{"success", false}, {"error", unknown_error_text()}};
    }
    animating->store(false);

    if (!result.is_object()) {
      log->error("PIN check failed: the reply is not a JSON object");
      shared->post(
          [this] { _guarded("Error screen", [&] { _show_error(incomplete_reply_text()); }); });
      return;
    }
    auto success = result.find("success");
    // Only the JSON value true counts. A string "true", the number 1 or an absent member is
    // handled as a refusal.
    if (success != result.end() && success->is_boolean() && success->get<bool>()) {
      std::string missing = missing_members(result);
      if (!missing.empty()) {
        log->error("PIN accepted but the reply lacks {}", missing);
        shared->post(
            [this] { _guarded("Error screen", [&] { _show_error(incomplete_reply_text()); }); });
        return;
      }
      log->info("PIN accepted; showing the remote code");
      // session_data_ is written inside the posted closure and so on the window thread, where
      // _finish later reads it.
      shared->post([this, result = std::move(result)] {
        _guarded("Code screen", [&] {
          session_data_ = result;
          _show_code_screen(result);
        });
      });
      return;
    }
    // Stays empty when the portal sends null, and the error screen then shows its title and phone
    // number without a reason. An absent member gives the unknown-error text, and another type its
    // JSON form, for example 42 as "42".
    std::string error;
    auto it = result.find("error");
    if (it == result.end()) {
      error = unknown_error_text();
    } else if (it->is_string()) {
      error = it->get<std::string>();
    } else if (!it->is_null()) {
      error = it->dump();
    }
    log->error("PIN failed: {}", error);
    shared->post([this, error] { _guarded("Error screen", [&] { _show_error(error); }); });
  }).detach();
}

// ---- error screen ----

void AdhocApp::_show_error(const std::string& message) {
  thread_.check("AdhocApp::_show_error");
  _clear();
  screen_name_ = "error screen";
  auto& w = _frame->widgets;
  _header(w);
  Widget title = text("❌  Connection Failed", ui_font(12, true), DANGER_RED);
  title.announce = Announce::Alert;
  w.push_back(pad(title, 8, 6));
  Widget msg = text(message, ui_font(9), FG_LIGHT);
  msg.announce = Announce::Alert;
  msg.wrap_px = 360;
  msg.justify = Justify::Center;
  msg.margin_x = 20;
  w.push_back(std::move(msg));
  Widget phone = text(fmt::format("📞  {}", settings::SUPPORT_PHONE), ui_font(14, true), BRAND_BLUE);
  w.push_back(pad(phone, 14, 14));
  // Back to an empty PIN screen; the next attempt starts a new worker with its own flag and index.
  Widget again = _btn("Try Again", [this] { _show_pin_screen(); });
  again.default_action = true;  // Return, while Close is not the focused button
  again.margin_x = 60;
  again.stretch = true;
  w.push_back(std::move(again));
  Widget close = close_button([this] { _customer_closed(); });
  close.margin_x = 60;
  close.stretch = true;
  w.push_back(pad(close, 8, 8));
  _present();
}

// ---- code screen ----

void AdhocApp::_show_code_screen(const nlohmann::ordered_json& data) {
  thread_.check("AdhocApp::_show_code_screen");
  // Tested before _clear() because the members are dereferenced below without a null check; this
  // method must hold for any caller, not only for the worker that has already looked.
  std::string missing = missing_members(data);
  if (!missing.empty()) {
    log_->error("Cannot show the remote code: the reply lacks {}", missing);
    _show_error(incomplete_reply_text());
    return;
  }
  _clear();
  screen_name_ = "code screen";
  // _finish takes the token for the end notice from this copy.
  session_data_ = data;
  const std::string code = *text_member(data, "remote_code");
  auto& w = _frame->widgets;
  _header(w);
  w.push_back(text("Give this code to your technician:", ui_font(10), FG_LIGHT));

  Widget box;
  box.kind = WidgetKind::Container;
  box.bg = BG_MID;
  box.ipad_x = 24;
  box.ipad_y = 12;
  box.margin_x = 30;
  box.stretch = true;
  Widget code_text = text(code, mono_font(48, true), FG_WHITE, BG_MID);
  code_text.announce = Announce::Change;
  box.children.push_back(std::move(code_text));
  w.push_back(pad(box, 10, 10));

  Widget waiting = text("⏳  Waiting for your technician...", ui_font(9), WAIT_AMBER);
  w.push_back(pad(waiting, 4, 4));

  const std::string token = *text_member(data, "session_token");
  // Copies for the end callback, which the session may call on another thread: it uses these and
  // reaches this object only inside closures passed to shared->post.
  auto shared = shared_;
  auto notify_end = deps_.portal.notify_disconnected;
  auto log = log_;
  _start_relay(
      data,
      [this, shared, data](const std::string& /*relay_session_id*/) {
        shared->post(
            [this, data] { _guarded("Session panel", [&] { _show_active_screen(data); }); });
      },
      [this, shared, notify_end, token, log, limit = deps_.end_notice_wait] {
        // Nothing once the window is gone, and one end notice at most.
        if (!shared->begin_end_notice(limit)) return;
        // Runs only for whoever ended the session first. If Cancel, End or the system's end came
        // before, begin_end_notice has returned false and the window is already being closed by
        // them.
        log->info("Session ended: the session ended itself (its reason is logged above)");
        // Everything is caught so that end_work() below is reached in any case. The window closes
        // after the notice here, whereas _end_session closes it at once.
        try {
          if (notify_end) notify_end(token);
        } catch (...) {
          log->warn("notify_disconnected failed: {}", platform::describe_current_exception());
        }
        shared->end_work();
        shared->post([this] {
          said_why_ = true;
          _destroy();
        });
      });

  Widget cancel = _btn(
      "Cancel", [this] { _end_session("the customer pressed Cancel on the code screen"); },
      BTN_SECONDARY, FG_LIGHT);
  cancel.margin_x = 60;
  cancel.stretch = true;
  w.push_back(pad(cancel, 8, 8));

  Widget consent = text(fmt::format("{} will only access your computer\nduring this session with "
                                    "your permission.",
                                    settings::BRAND),
                        ui_font(8), MUTED_GREY);
  consent.justify = Justify::Center;
  w.push_back(pad(consent, 4, 12));
  _present();
}

void AdhocApp::_start_relay(const nlohmann::ordered_json& data,
                            std::function<void(const std::string&)> on_technician_connected,
                            std::function<void()> on_end) {
  thread_.check("AdhocApp::_start_relay");
  session::SessionParams params;
  const std::string* relay_url = text_member(data, "relay_url");
  // A member that is absent or not a string falls back to the default; an empty string is passed
  // on as it is.
  params.relay_url = relay_url ? *relay_url : settings::RELAY_URL_DEFAULT;
  params.session_id = session_id_text(data);
  const std::string* secret = text_member(data, "relay_secret");
  params.relay_secret = secret ? *secret : "";
  const std::string* token = text_member(data, "session_token");
  if (token) params.session_token = *token;
  params.api_url = settings::API_URL;
  params.send_diagnostics = true;

  auto notify_connected = deps_.portal.notify_connected;
  auto log = log_;
  // Its own copy, since params is moved away below while the callback lives on with the session.
  // Without a token there is nothing to report the session under, and the callback does nothing.
  std::optional<std::string> ready_token = params.session_token;
  params.on_relay_live = [notify_connected, ready_token, log](const std::string& relay_session_id) {
    if (!notify_connected || !ready_token) return;
    // A short-lived thread, so the session's loop is not held up by the portal.
    std::thread([notify_connected, token = *ready_token, relay_session_id, log] {
      try {
        notify_connected(token, relay_session_id);
      } catch (const std::exception& e) {
        // A failed ready notice costs only this warning. The thread is not counted in in_flight,
        // so closing the window does not wait for it.
        log->warn("notify_connected failed: {}", e.what());
      }
    }).detach();
  };
  params.on_ready = std::move(on_technician_connected);
  params.on_end = std::move(on_end);

  if (!deps_.make_session) throw std::runtime_error("no session factory");
  // The callbacks are in params before the session exists, so start() cannot outrun them. The
  // session is stored before it is started, so that _finish can find it from then on.
  session_obj_ = deps_.make_session(std::move(params));
  session_obj_->start();
}

// ---- active-session panel ----

void AdhocApp::_show_active_screen(const nlohmann::ordered_json& /*session_data*/) {
  thread_.check("AdhocApp::_show_active_screen");
  _clear();
  screen_name_ = "panel";
  // A technician is connected from now to the end of the session.
  if (!awake_ && deps_.keep_awake) {
    // Without the hold the session still works, so a failure is only a warning. The hold is kept
    // in awake_ until _destroy() or the destructor lets it go.
    try {
      awake_ = deps_.keep_awake();
    } catch (const std::exception& e) {
      log_->warn("Cannot keep the machine awake during the session: {}", e.what());
    }
  }
  Size screen = root_->screen_size();
  // Bottom right, 16 px from the side and 60 px from the bottom: on a 1920 x 1080 screen the
  // panel's right edge is at 1904 and its lower edge at 1020.
  root_->set_geometry(PANEL_W, PANEL_H, screen.w - PANEL_W - 16, screen.h - PANEL_H - 60);
  auto& w = _frame->widgets;

  Widget banner;
  banner.kind = WidgetKind::Container;
  banner.bg = DANGER_RED;
  banner.ipad_y = 8;
  banner.stretch = true;
  Widget active = text("🔴  Remote Session Active", ui_font(10, true), WHITE, DANGER_RED);
  active.announce = Announce::Change;
  banner.children.push_back(std::move(active));
  w.push_back(std::move(banner));

  Widget body;
  body.kind = WidgetKind::Container;
  body.bg = BG_DARK;
  body.ipad_x = 16;
  body.ipad_y = 8;
  body.fill = true;
  Widget sees = text(fmt::format("{} can see your screen.", settings::BRAND), ui_font(9), FG_LIGHT);
  sees.anchor_left = true;
  body.children.push_back(std::move(sees));
  Widget pulse = text(PULSE_ON, ui_font(8), DANGER_RED);
  pulse.id = ID_PULSE;
  pulse.anchor_left = true;
  body.children.push_back(pad(pulse, 2, 8));
  Widget end = _btn(
      "End Session & Disconnect", [this] { _end_session("the customer pressed End"); }, DANGER_RED);
  end.stretch = true;
  body.children.push_back(std::move(end));
  w.push_back(std::move(body));

  // Replaces the handler set in the constructor. From here the close button ends the session with
  // a notice and a stop, as End does.
  root_->set_close_handler([this] { _end_session("the customer closed the panel"); });
  _present();

  // The pulse changes the customer's screen every second; the technician's frames need not
  // carry that alone. Its place is read at every step, so a moved panel is followed.
  auto pulse_areas = [this] {
    std::vector<Rect> areas;
    // No rectangle means no area; the resulting empty list withdraws the earlier report.
    if (auto r = root_->desktop_rect(ID_PULSE)) areas.push_back(*r);
    return areas;
  };
  // The first report, after _present() so that the label is on the screen to be located; the timer
  // would only report one step later.
  _report_quiet(pulse_areas());
  // Matches the PULSE_ON text drawn above, so the first tick visibly changes it.
  auto on = std::make_shared<bool>(true);
  _screen_timer(PULSE_STEP, [this, on, pulse_areas] {
    *on = !*on;
    std::vector<Rect> areas = pulse_areas();  // before and after: the text's width may change
    root_->set_text(ID_PULSE, *on ? PULSE_ON : PULSE_OFF);
    for (const Rect& r : pulse_areas()) areas.push_back(r);
    _report_quiet(std::move(areas));
    return true;
  });
}

// Cancel, End and the panel's close button: end notice, stop, close. The window goes at
// once; the notice (up to 10 s on a slow portal) and the stop run on their own threads.
void AdhocApp::_end_session(const std::string& what) {
  thread_.check("AdhocApp::_end_session");
  _say_why(fmt::format("Session ended: {}", what));
  // Has to come before _destroy(): that closes the shared state, after which begin_end_notice
  // refuses and the portal would not hear of the end.
  _finish(deps_.end_notice_wait);
  _destroy();
}

void AdhocApp::_customer_closed() {
  // Neither a notice nor a stop is started here; a session that exists is let go in the
  // destructor.
  _say_why(fmt::format("Window closed by the customer on the {}", screen_name_));
  _destroy();
}

// The log-off, restart or shutdown (or a signal) ends the program soon after this returns:
// the end notice gets the time the system allows, here, before the handler returns.
void AdhocApp::_system_end(const std::string& why) {
  // A session exists from the code screen on, also while no technician has connected yet. Before
  // that there is nothing to report or stop.
  if (session_obj_) {
    _say_why(fmt::format("Session ended: {} (on the {})", why, screen_name_));
    _finish(deps_.system_end_wait);
  } else {
    _say_why(fmt::format("Window closed: {} (on the {})", why, screen_name_));
  }
  // Also limits work begun earlier with a longer allowance, and the destructor's later wait. If
  // End was pressed a moment ago with 10 s allowed, the system's shorter time now holds.
  shared_->cap_wait(deps_.system_end_wait);
  _destroy();
  // The window is already gone at this point, so the customer does not look at a frozen one during
  // the wait. The log is flushed last, to include what the workers wrote.
  shared_->wait_end();
  log_->flush();
}

void AdhocApp::_finish(std::chrono::milliseconds limit) {
  // Points into session_data_, so the thread below takes a copy of the string.
  const std::string* token = session_data_ ? text_member(*session_data_, "session_token") : nullptr;
  auto notify = deps_.portal.notify_disconnected;
  if (token && notify) {
    // False when the session has already ended by itself: its end callback then sends the notice,
    // and a second one is left out.
    if (shared_->begin_end_notice(limit)) {
      std::thread([shared = shared_, notify, token = *token, log = log_] {
        try {
          notify(token);
        } catch (...) {
          log->warn("notify_disconnected failed: {}", platform::describe_current_exception());
        }
        shared->end_work();
      }).detach();
    }
  } else {
    // Marks the end even without a notice, so the session's end callback, which the stop may still
    // trigger, finds it done and returns.
    shared_->ended = true;
  }
  // Beside the notice, not after it: a slow portal must not keep the screen streaming
  // after the customer ended the session.
  if (session_obj_) {
    // Counted on this thread before the worker starts, so the wait_end() that may follow at once
    // cannot miss the stop.
    shared_->begin_work(limit);
    std::thread([shared = shared_, session = session_obj_, log = log_] {
      try {
        session->stop();
      } catch (...) {
        log->warn("Session stop failed: {}", platform::describe_current_exception());
      }
      shared->end_work();
    }).detach();
  }
}

void AdhocApp::_say_why(const std::string& line) {
  // Passed as an argument, not as the format string, so braces in the text are printed as they
  // are. The flag below keeps run() from warning about a window that went without a reason.
  log_->info("{}", line);
  said_why_ = true;
}

// ---- fallback window ----

Screen fallback_error_screen(const std::string& error) {
  // Colours are given here directly and nothing of AdhocApp is used, so this screen can be built
  // when the app object could not be.
  const Rgb bg{0x1a, 0x1a, 0x2e};
  Screen screen{bg, {}};
  Widget title =
      text("Failed to start Remote Support", ui_font(11, true), Rgb{0xdc, 0x35, 0x45}, bg);
  screen.widgets.push_back(pad(title, 30, 8));
  Widget msg = text(error, ui_font(9), Rgb{0xad, 0xb5, 0xbd}, bg);
  msg.wrap_px = 380;
  screen.widgets.push_back(std::move(msg));
  Widget call = text(fmt::format("Please call {}", settings::SUPPORT_PHONE), ui_font(10, true),
                     Rgb{0x0d, 0x6e, 0xfd}, bg);
  screen.widgets.push_back(pad(call, 12, 12));
  return screen;
}

// Takes a factory rather than a toolkit, so that a failure to create one also falls inside the try
// block. Nothing is thrown to the caller, who cannot tell whether the message was seen.
void show_fallback_error(const std::function<std::unique_ptr<WindowToolkit>()>& make_toolkit,
                         const std::string& error) {
  try {
    auto toolkit = make_toolkit();
    if (!toolkit) return;
    WindowSpec geom;
    geom.title = fmt::format("{} — Error", settings::BRAND);
    // The same colour as the background in fallback_error_screen; change both together or the text
    // stands in a box of another shade.
    geom.bg = Rgb{0x1a, 0x1a, 0x2e};
    geom.width = 420;
    geom.height = 200;
    geom.topmost = false;
    geom.resizable = true;
    toolkit->create(geom);
    toolkit->show(fallback_error_screen(error));
    toolkit->run();
  } catch (...) {
    // Nothing left to show it with.
  }
}

}  // namespace quorvel::adhoc
