// What the screenshot checks need to know about a real toolkit's window, and nothing the
// program itself uses.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adhoc/toolkit/window.hpp"

namespace quorvel::adhoc {

struct NativeWindowInfo {
  int client_x = 0;  // top-left of the client area on the screen, device pixels
  int client_y = 0;
  double scale = 1.0;  // device pixels per layout pixel
  int width = 0;       // client area, layout pixels
  int height = 0;
  std::string title;  // as the window system holds it, UTF-8
  bool topmost = false;
  bool resizable = true;
};

// Empty when `toolkit` is not the platform's renderer or its window is not shown.
std::optional<NativeWindowInfo> native_window_info(WindowToolkit& toolkit);

// Asks the window to close the way the title bar's close button does.
void request_close(WindowToolkit& toolkit);

// What Windows sends a program's window at a log-off, restart or shutdown:
// WM_QUERYENDSESSION, then WM_ENDSESSION with `ending` (FALSE: another program refused).
// Returns whether the query was allowed; false where there is no such message (FLTK).
bool send_end_session(WindowToolkit& toolkit, bool ending, long flags = 0);

// Tells the window it now sits on a monitor of `dpi`, as Windows does when it is dragged
// to another monitor. False where the renderer does not scale (FLTK).
bool simulate_dpi_change(WindowToolkit& toolkit, int dpi);

// Puts plain text on the clipboard, owned by this process.
void set_clipboard_text(WindowToolkit& toolkit, const std::string& utf8);

// The screen the renderer shows now, as it holds it (set_text applied, entries' texts as
// typed). Empty when `toolkit` is not the platform's renderer.
std::optional<Screen> shown_screen(WindowToolkit& toolkit);

// Types any characters (UTF-8), one key press each, as a keyboard layout of their script
// would: Windows, a Unicode key event; X11, a spare key code mapped to each character in
// turn (the toolkit's connection is told of the new mapping, which FLTK itself ignores).
void type_text(WindowToolkit& toolkit, const std::string& utf8);

// What a screen reader finds in the window: each child window's class and text, and the
// accessible object the platform's bridge gives for it (reached from the window's own
// client object, as a reader walks the tree).
struct AccessibleItem {
  std::string window_class;
  std::string window_text;
  bool in_tree = false;  // reached from the top-level window's accessible children
  std::string name;      // the accessible object's name
  long role = 0;         // its role (ROLE_SYSTEM_*)
};
// nullopt where the renderer has no accessibility bridge (FLTK).
std::optional<std::vector<AccessibleItem>> accessible_items(WindowToolkit& toolkit);

// Screen-reader events the window raises from now on, as a reader's hook hears them:
// "alert: <text>" or "name: <text>" with the text of the window the event names. nullopt
// where the renderer raises none (FLTK). One log per process; listening again clears it.
bool listen_for_reader_events();
std::vector<std::string> reader_events();

// Handles the window's events until done() holds or `timeout` has passed; returns done().
bool pump_until(WindowToolkit& toolkit, const std::function<bool()>& done,
                std::chrono::milliseconds timeout);

}  // namespace quorvel::adhoc
