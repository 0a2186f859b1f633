// The window toolkit port: one top-level window showing one Screen at a time, timers on
// the window thread and a thread-safe way in from other threads. AdhocApp is written
// against this port only; renderer_core.cpp implements it once over the platform's native
// layer (window_win32.cpp, window_fltk.cpp), and the tests use a recording fake with a
// fake clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "adhoc/toolkit/layout.hpp"
#include "adhoc/toolkit/widgets.hpp"

namespace quorvel::adhoc {

struct WindowSpec {
  std::string title;  // UTF-8
  Rgb bg = BG_DARK;
  int width = 420;
  int height = 340;
  std::optional<int> x;  // unset: the window system's default position
  std::optional<int> y;
  bool topmost = true;
  bool resizable = false;
};

// The toolkit could not create its window (no display, class registration failed...).
class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TimerId = std::uint64_t;

// Every member except post_to_ui() is called on the window thread (the thread that
// created the toolkit and calls run()); debug builds of the renderer check it. Calls
// after destroy() are ignored.
class WindowToolkit {
 public:
  virtual ~WindowToolkit() = default;

  // Size of the primary screen in layout pixels (96 DPI units). Valid before create().
  virtual Size screen_size() = 0;

  // Creates the top-level window; throws WindowError when it cannot. Called once.
  virtual void create(const WindowSpec& window) = 0;
  // Outer size and position in layout pixels. Resizable stays as created.
  virtual void set_geometry(int width, int height, int x, int y) = 0;

  // Replaces whatever is shown with `screen`, laid out with layout() at the window's
  // size; entries start with their Widget::text and the widget with focus gets it.
  virtual void show(Screen screen) = 0;
  // Adds `screen` below what is shown without clearing it (see append_screen()).
  virtual void append(Screen screen) = 0;

  // New text of the Text/Button/Entry widget with this id in the current screen
  // (re-measured and re-laid out). Unknown ids are ignored.
  virtual void set_text(const std::string& id, const std::string& text) = 0;
  // Current text of the entry with this id; "" when there is none.
  virtual std::string entry_text(const std::string& id) = 0;
  // Where the widget with this id shows now, in desktop device pixels (what a screen
  // capture sees); nullopt when it is not shown or the window system cannot say.
  virtual std::optional<Rect> desktop_rect(const std::string& id) = 0;

  // One-shot timer on the window thread; a repeating timer re-arms from its callback.
  // Timers survive show(); none fires after destroy().
  virtual TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void cancel_timer(TimerId id) = 0;

  // Thread-safe, from any thread: runs fn on the window thread as soon as possible (a
  // zero-delay timer). Dropped once the window is destroyed.
  virtual void post_to_ui(std::function<void()> fn) = 0;

  // The window's close button runs this instead of destroying the window. Unset: the
  // close button destroys the window.
  virtual void set_close_handler(std::function<void()> fn) = 0;

  // The system ends the user's session or asks the process to end (Windows: WM_ENDSESSION,
  // a console's close or Ctrl+C; Linux: SIGTERM, SIGINT, SIGHUP). fn runs on the window
  // thread and is told what happened ("Windows is shutting down", "SIGTERM received"); on
  // Windows the process may be ended as soon as it returns. Unset: the window is destroyed.
  virtual void set_system_end_handler(std::function<void(const std::string& why)> fn) = 0;

  // Runs the event loop until the window is destroyed.
  virtual void run() = 0;
  // Destroys the window; run() then returns. Idempotent.
  virtual void destroy() = 0;
  virtual bool destroyed() const = 0;

  // Natural text size for layout(); the renderer draws with the same fonts.
  virtual Size measure(const Font& font, const std::string& text, int wrap_px) = 0;

  // The platform's toolkit (Win32 on Windows, FLTK elsewhere). Throws PortUnavailable
  // when no window system is available.
  static std::unique_ptr<WindowToolkit> Create();
};

}  // namespace quorvel::adhoc
