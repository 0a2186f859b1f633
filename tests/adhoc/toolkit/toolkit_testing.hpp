// What the screenshot checks need to know about a real toolkit's window, and nothing the
// program itself uses.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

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

// Handles the window's events until done() holds or `timeout` has passed; returns done().
bool pump_until(WindowToolkit& toolkit, const std::function<bool()>& done,
                std::chrono::milliseconds timeout);

}  // namespace quorvel::adhoc
