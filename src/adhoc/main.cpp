// The one place that wires the platform's adapters into the support window.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "adhoc/adhoc_app.hpp"
#include "adhoc/command_line.hpp"
#include "adhoc/portal/portal_api.hpp"
#include "adhoc/toolkit/window.hpp"
#include "adhoc_session/session/adhoc_session.hpp"
#include "adhoc_session/desktop/clipboard.hpp"
#include "adhoc_session/frames/frame_overlay.hpp"
#include "adhoc_session/frames/frame_pipeline.hpp"
#include "adhoc_session/desktop/input_injector.hpp"
#include "adhoc_session/desktop/power_request.hpp"
#include "adhoc_session/desktop/screen_capturer.hpp"
#ifdef _WIN32
#include "adhoc_session/desktop/win/screen_capturer_dxgi.hpp"
#endif
#include "core/platform/crash_handler.hpp"
#include "core/platform/current_exception.hpp"
#include "core/platform/port_unavailable.hpp"
#include "core/health_collector/health_collector.hpp"
#include "core/logger/logger.hpp"
#include "core/net/http_client.hpp"
#include "quorvel/build_info.h"
#include "quorvel/settings.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "adhoc/dll_search.hpp"
#include "core/text/utf16_win32.hpp"
#endif

namespace {

using namespace quorvel;

class AdhocSessionControl : public adhoc::SessionControl {
 public:
  AdhocSessionControl(session::SessionParams params, session::SessionDeps deps)
      : session_(std::move(params), std::move(deps)) {}
  void start() override { session_.start(); }
  void stop() override { session_.stop(); }

 private:
  session::AdhocSession session_;
};

// Stands in for a capturer that could not be created, so the window still comes up and the
// session fails (and ends) when it first needs the screen.
class UnavailableCapturer : public session::ScreenCapturer {
 public:
  explicit UnavailableCapturer(std::string why) : why_(std::move(why)) {}
  std::vector<session::MonitorRect> list_monitors() override { throw std::runtime_error(why_); }
  void grab(const session::MonitorRect&, session::BgrxFrame&) override {
    throw std::runtime_error(why_);
  }

 private:
  std::string why_;
};

// Windows: Desktop Duplication with GDI behind it; elsewhere the platform's one capturer.
std::unique_ptr<session::ScreenCapturer> preferred_capturer() {
#ifdef _WIN32
  return session::CreateDuplicationCapturer();
#else
  return session::ScreenCapturer::Create();
#endif
}

std::shared_ptr<session::ScreenCapturer> make_capturer() {
  try {
    return preferred_capturer();
  } catch (const std::exception& e) {
    logger::get_logger("adhoc_session")->error("Missing dependency: {}", e.what());
    return std::make_shared<UnavailableCapturer>(std::string("screen capture unavailable: ") +
                                                 e.what());
  }
}

session::SessionDeps session_deps(const std::shared_ptr<net::HttpClient>& http,
                                  std::shared_ptr<const session::QuietAreas> quiet) {
  session::SessionDeps deps;
  std::shared_ptr<session::ScreenCapturer> capturer = make_capturer();
  auto pipeline = std::make_shared<session::FramePipeline>(capturer);
  pipeline->set_quiet_areas(std::move(quiet));
  pipeline->set_overlay(std::make_shared<session::FrameOverlay>(session::FrameOverlaySources{
      session::DesktopSource::Create(), session::IntegritySource::Create(),
      session::FrameFont::load_default()}));
  deps.capturer = capturer;
  deps.capture_frame = [pipeline](int quality, int monitor) {
    return pipeline->capture(quality, monitor);
  };
  // Without input synthesis or a clipboard the session still streams: HAS_INPUT and
  // HAS_CLIPBOARD are false and the viewer's commands of that kind are ignored.
  try {
    deps.input = session::InputInjector::Create();
  } catch (const quorvel::PortUnavailable& e) {
    logger::get_logger("adhoc_session")->warn("Input unavailable: {}", e.what());
  }
  try {
    deps.clipboard = session::Clipboard::Create();
  } catch (const quorvel::PortUnavailable& e) {
    logger::get_logger("adhoc_session")->warn("Clipboard unavailable: {}", e.what());
  }
  deps.poll_status = adhoc::session_poll(http);
  deps.post_diagnostics = adhoc::session_diagnostics(http);
  deps.relay.extra_ca_file = settings::EXTRA_CA_FILE;
  // The support client's selection: no software, no processes, no services. Fresh sources
  // per snapshot, made on the thread that collects (WMI's COM state is per thread).
  deps.collect_health = [http] {
    health::Sources sources = health::platform_sources(http, settings::EXTERNAL_IP_URL);
    sources.agent_version = settings::AGENT_VERSION;
    return health::collect_all(sources, false, false, false);
  };
  return deps;
}

// Awake while a technician is connected; a machine that cannot be kept awake is told so in
// the log when the panel comes (AdhocApp).
std::function<std::unique_ptr<session::PowerRequest>()> keep_awake() {
  return [] { return session::PowerRequest::Create(); };
}

int run_client(const std::vector<std::string>& args) {
  std::optional<std::string> pin = adhoc::parse_pin(args);
  std::shared_ptr<spdlog::logger> log = logger::get_logger("adhoc");
  log->info("Starting {} {} ({})", settings::BRAND, QUORVEL_VERSION_STR, QUORVEL_COMMIT_STR);
  crash::install(logger::get_log_path(), "adhoc");

  std::unique_ptr<adhoc::AdhocApp> app;
  try {
    std::shared_ptr<net::HttpClient> http = net::HttpClient::Create(settings::EXTRA_CA_FILE);
    auto portal = std::make_shared<const adhoc::Portal>(http);

    adhoc::AppDeps deps;
    deps.toolkit = adhoc::WindowToolkit::Create();
    deps.http = http;
    deps.portal.validate_pin = [portal](const std::string& p) { return portal->validate_pin(p); };
    deps.portal.notify_connected = [portal](const std::string& token, const std::string& id) {
      portal->notify_connected(token, id);
    };
    deps.portal.notify_disconnected = [portal](const std::string& token) {
      portal->notify_disconnected(token);
    };
    // The panel's pulse: where it is, the frames ignore changes it alone makes.
    auto quiet = std::make_shared<session::QuietAreas>();
    deps.quiet_areas = [quiet](const std::vector<adhoc::Rect>& areas) {
      std::vector<session::MonitorRect> rects;
      rects.reserve(areas.size());
      for (const adhoc::Rect& r : areas) rects.push_back({r.x, r.y, r.w, r.h});
      quiet->set(std::move(rects));
    };
    deps.make_session =
        [sdeps = session_deps(http, quiet)](
            session::SessionParams params) -> std::unique_ptr<adhoc::SessionControl> {
      return std::make_unique<AdhocSessionControl>(std::move(params), sdeps);
    };
    deps.keep_awake = keep_awake();
    deps.hostname = adhoc::get_hostname();
    deps.log = log;
    app = std::make_unique<adhoc::AdhocApp>(std::move(deps));
  } catch (...) {
    // Logged first: the fallback window needs the same toolkit that may have just failed,
    // and then the log is all a support call has to go on.
    const std::string why = platform::describe_current_exception();
    log->error("Startup failed: {}", why);
    adhoc::show_fallback_error([] { return adhoc::WindowToolkit::Create(); }, why);
    return 1;
  }

  if (pin && !pin->empty()) app->submit_pin_later(*pin);
  app->run();
  app.reset();  // also lets an end notice still in flight on the session thread finish
  return 0;
}

// The PIN check and the ready notice run on detached threads that may still be inside a
// request when the window goes; ending the process here, rather than through the static
// destructors, keeps them from running into torn-down libraries.
[[noreturn]] void end_process(int status) {
  // Every named logger writes through the same sinks.
  quorvel::logger::get_logger("adhoc")->flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

#ifdef _WIN32
namespace {
std::vector<std::string> command_line_args() {
  std::vector<std::string> args;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  for (int i = 1; i < argc; ++i) args.push_back(quorvel::utf16::narrow(argv[i]));
  LocalFree(argv);
  return args;
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  quorvel::adhoc::restrict_dll_search();
  end_process(run_client(command_line_args()));
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  end_process(run_client(args));
}
#endif
