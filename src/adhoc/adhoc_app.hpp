// The support window: one top-level window showing the customer's path, screen by
// screen. Portable: everything platform-specific comes in through AppDeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "adhoc/toolkit/widgets.hpp"
#include "adhoc/toolkit/window.hpp"
#include "adhoc/toolkit/window_thread.hpp"
#include "adhoc_session/desktop/power_request.hpp"
#include "adhoc_session/session/adhoc_session.hpp"
#include "core/net/http_client.hpp"
#include "quorvel/settings.hpp"

namespace quorvel::adhoc {

// The three portal requests the window makes; main binds them to a Portal.
struct PortalCalls {
  std::function<nlohmann::ordered_json(const std::string& ticket_pin)> validate_pin;
  std::function<void(const std::string& session_token, const std::string& relay_session_id)>
      notify_connected;
  std::function<void(const std::string& session_token)> notify_disconnected;
};

// What the window needs of a remote session; main wraps AdhocSession.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};
using SessionFactory = std::function<std::unique_ptr<SessionControl>(session::SessionParams)>;

// Image file bytes -> RGBA shrunk to fit max_w x max_h (aspect kept, never enlarged,
// Lanczos). Throws on failure.
using LogoDecoder = std::function<RgbaImage(const std::string& bytes, int max_w, int max_h)>;
// The image library's decoder and Lanczos fit.
RgbaImage decode_logo(const std::string& bytes, int max_w, int max_h);

struct AppDeps {
  std::unique_ptr<WindowToolkit> toolkit;
  std::shared_ptr<net::HttpClient> http;  // the logo
  PortalCalls portal;
  SessionFactory make_session;
  LogoDecoder decode_logo = adhoc::decode_logo;
  std::string hostname;
  std::shared_ptr<spdlog::logger> log;  // null: the "adhoc" logger
  std::string logo_url = settings::LOGO_URL;
  // How long the window's end waits for an end notice the session thread still has in
  // flight: the notice's own 10 s limit and a little for the connection to let go.
  std::chrono::milliseconds end_notice_wait{11000};
  // When the system ends the session (log-off, restart, a signal): how long the end notice
  // gets. Windows ends a program about 5 s after it was told, and may do so sooner.
  std::chrono::milliseconds system_end_wait{3000};
  // Keeps the machine and its display awake while a technician is connected (held from the
  // panel to the end). Null, or one that throws: the machine may sleep as it would.
  std::function<std::unique_ptr<session::PowerRequest>()> keep_awake;
  // Told where on the desktop (device pixels) the window's own animation is, so that frames
  // are not made for it alone; an empty list once it stops. Null: nobody is told.
  std::function<void(std::vector<Rect>)> quiet_areas;
};

inline constexpr int WINDOW_W = 420;
inline constexpr int WINDOW_H = 340;
inline constexpr int PANEL_W = 320;
inline constexpr int PANEL_H = 170;
inline constexpr int LOGO_MAX_W = 160;
inline constexpr int LOGO_MAX_H = 52;
inline constexpr std::chrono::milliseconds LOGO_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds ANIMATION_STEP{400};
inline constexpr std::chrono::milliseconds PULSE_STEP{1000};
inline constexpr std::chrono::milliseconds CMDLINE_PIN_DELAY{300};

// Ids of widgets whose text changes after they are shown.
inline constexpr const char* ID_PIN_ENTRY = "pin_entry";
inline constexpr const char* ID_PIN_ERROR = "pin_error";
inline constexpr const char* ID_PROGRESS = "progress";
inline constexpr const char* ID_PULSE = "pulse";

// Floor division, also for a screen smaller than the window.
int floor_div(int a, int b);
// Accepted PIN field contents: empty, or at most 6 ASCII digits.
bool pin_edit_allowed(const std::string& text);
// session_id of the portal's reply as text: strings as they are, numbers as their
// digits, missing or null as "", anything else as its JSON text.
std::string session_id_text(const nlohmann::ordered_json& session_data);

class AdhocApp {
 public:
  // Creates the window, loads the logo and shows the PIN screen (or the start-up error
  // screen). Throws when the window itself cannot be created.
  explicit AdhocApp(AppDeps deps);
  // Waits (at most end_notice_wait, or system_end_wait once the system ends the session)
  // for an end notice or a stop still in flight on its thread: the process ends right
  // after, and would cut the request off.
  ~AdhocApp();
  AdhocApp(const AdhocApp&) = delete;
  AdhocApp& operator=(const AdhocApp&) = delete;

  // Until the window is gone. Says in the log why when no end path did (the window
  // system took the window away).
  void run();
  // The command-line PIN: unless empty, the connecting screen with it stripped follows
  // after 300 ms. Not checked for length or digits.
  void submit_pin_later(const std::string& pin);

  WindowToolkit& root() { return *root_; }
  const std::optional<nlohmann::ordered_json>& session_data() const { return session_data_; }
  bool has_session() const { return session_obj_ != nullptr; }
  bool keeps_awake() const { return awake_ != nullptr; }
  bool has_logo() const { return _logo_img != nullptr; }
  const RgbaImage* logo() const { return _logo_img.get(); }

  // Screens and helpers, on the window thread.
  void _clear();
  // Tells deps_.quiet_areas where these widgets show now (none: the list is emptied).
  void _report_quiet(std::vector<Rect> areas);
  void _header(std::vector<Widget>& parent);
  Widget _btn(const std::string& label, std::function<void()> command, Rgb color = BRAND_BLUE,
              Rgb fg = WHITE);
  void _show_startup_error(const std::string& message);
  void _show_pin_screen();
  void _show_connecting_screen(const std::string& pin);
  void _show_error(const std::string& message);
  void _show_code_screen(const nlohmann::ordered_json& session_data);
  void _start_relay(const nlohmann::ordered_json& session_data,
                    std::function<void(const std::string&)> on_technician_connected,
                    std::function<void()> on_end);
  void _show_active_screen(const nlohmann::ordered_json& session_data);

 private:
  // Shared with other threads: whether the window still takes posted work, whether the
  // end notice has gone out, and the end's work still running on its threads.
  struct Shared {
    std::mutex mutex;
    WindowToolkit* toolkit = nullptr;  // null once the window is gone
    std::atomic<bool> ended{false};
    std::condition_variable work_done;
    int in_flight = 0;                               // end notices and stops not finished yet
    std::chrono::steady_clock::time_point deadline;  // the latest they are waited for
    std::optional<std::chrono::steady_clock::time_point> cap;  // the system's limit
    bool post(std::function<void()> fn);
    bool alive();
    void close();
    // The session's end notice: taken only while the window is up, and only once; in
    // flight until its end_work(), waited for at most `limit` from now.
    bool begin_end_notice(std::chrono::milliseconds limit);
    // Other end work (a stop) in flight until its end_work().
    void begin_work(std::chrono::milliseconds limit);
    void end_work();
    // The system is ending the process: nothing is waited for past `limit` from now.
    void cap_wait(std::chrono::milliseconds limit);
    void wait_end();
  };

  void _load_logo();
  void _present();
  void _submit_pin();
  // Cancel, End and the panel's close: `what` says which, for the log.
  void _end_session(const std::string& what);
  // The close button or a Close button on any screen but the panel.
  void _customer_closed();
  void _system_end(const std::string& why);
  // Starts the end notice (if not sent yet) and the session's stop on threads of their
  // own; the destructor waits for them at most `limit`.
  void _finish(std::chrono::milliseconds limit);
  // The one INFO line that says why the program ends.
  void _say_why(const std::string& line);
  void _destroy();
  void _screen_timer(std::chrono::milliseconds every, std::function<bool()> tick);
  void _arm(unsigned generation, std::size_t slot, std::chrono::milliseconds every,
            std::function<bool()> tick);
  // Runs a step on the window thread; a failure is logged, never thrown into the toolkit.
  void _guarded(const char* step, const std::function<void()>& fn);

  AppDeps deps_;
  std::shared_ptr<spdlog::logger> log_;
  std::unique_ptr<WindowToolkit> root_;
  std::shared_ptr<Shared> shared_;
  std::optional<nlohmann::ordered_json> session_data_;
  // Shared with the thread that stops it, so the window need not wait for the stop.
  std::shared_ptr<SessionControl> session_obj_;
  std::unique_ptr<session::PowerRequest> awake_;  // while a technician is connected
  std::string screen_name_ = "start-up";          // for the log's end line
  bool said_why_ = false;
  std::optional<Screen> _frame;
  bool frame_shown_ = false;
  bool quiet_reported_ = false;  // deps_.quiet_areas holds areas now
  std::shared_ptr<const RgbaImage> _logo_img;
  unsigned screen_generation_ = 0;
  std::vector<TimerId> screen_timers_;
  // The constructing thread is the window thread; the methods meant for it check so where
  // the checks are built in (builds without NDEBUG: the sanitizer trees).
  WindowThread thread_;
};

// The window shown when AdhocApp cannot be built; runs until closed. Returns quietly
// when even this window fails.
void show_fallback_error(const std::function<std::unique_ptr<WindowToolkit>()>& make_toolkit,
                         const std::string& error);
Screen fallback_error_screen(const std::string& error);

}  // namespace quorvel::adhoc
