// The test hooks of toolkit_testing.hpp for the FLTK renderer.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>

#include "adhoc/toolkit/toolkit_testing.hpp"
#include "adhoc/toolkit/window_native.hpp"
#include "core/text/utf8.hpp"

namespace quorvel::adhoc {
namespace {

// Yields null both when there is no window and when it is not on screen, so callers need a single
// check. An FLTK window has no X window until it is shown, and fl_xid needs one.
Fl_Double_Window* shown_window(WindowToolkit& toolkit) {
  auto* win = static_cast<Fl_Double_Window*>(native_window_handle(toolkit));
  return win && win->shown() ? win : nullptr;
}

}  // namespace

std::optional<NativeWindowInfo> native_window_info(WindowToolkit& toolkit) {
  Fl_Double_Window* win = shown_window(toolkit);
  RendererCore* core = renderer_core(toolkit);
  if (!win || !core) return std::nullopt;
  Window xid = fl_xid(win);
  Window child = 0;
  int rx = 0, ry = 0;
  // Translating the client area's own corner (0, 0) to the root window gives its desktop place.
  // The window's own x and y would be relative to its parent, which may be a window manager's
  // frame.
  XTranslateCoordinates(fl_display, xid, RootWindow(fl_display, fl_screen), 0, 0, &rx, &ry, &child);
  NativeWindowInfo info;
  info.client_x = rx;
  info.client_y = ry;
  info.width = core->window().width;
  info.height = core->window().height;
  if (const char* t = win->label()) info.title = t;
  Atom state = XInternAtom(fl_display, "_NET_WM_STATE", False);
  Atom above = XInternAtom(fl_display, "_NET_WM_STATE_ABOVE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // At most 64 atoms are read. Xlib returns 32-bit format items as an array of longs, which is why
  // the cast to Atom also fits 64-bit builds. If the property is missing, the call still succeeds
  // with no data, and topmost keeps its default.
  if (XGetWindowProperty(fl_display, xid, state, 0, 64, False, XA_ATOM, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i)
      if (atoms[i] == above) info.topmost = true;
    XFree(data);
  }
  XSizeHints hints{};
  long supplied = 0;
  // Only when both limits are set can they pin the size: a minimum and a maximum of 420 x 340 mean
  // a fixed window. If either is missing, resizable keeps its default.
  if (XGetWMNormalHints(fl_display, xid, &hints, &supplied) && (hints.flags & PMinSize) &&
      (hints.flags & PMaxSize))
    info.resizable = !(hints.min_width == hints.max_width && hints.min_height == hints.max_height);
  return info;
}

void request_close(WindowToolkit& toolkit) {
  Fl_Double_Window* win = shown_window(toolkit);
  if (!win) return;
  // What a window manager sends when its close button is pressed.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = fl_xid(win);
  ev.xclient.message_type = XInternAtom(fl_display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(fl_display, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(fl_display, ev.xclient.window, False, NoEventMask, &ev);
  // This only pushes the event out. The window handles it later, when its event loop next runs, so
  // a caller has to pump before looking for the effect.
  XFlush(fl_display);
}

bool send_end_session(WindowToolkit&, bool, long) { return false; }

bool simulate_dpi_change(WindowToolkit&, int) { return false; }

void set_clipboard_text(WindowToolkit&, const std::string& utf8) {
  // The last argument, 1, selects the clipboard rather than the primary selection.
  Fl::copy(utf8.c_str(), static_cast<int>(utf8.size()), 1);
}

std::optional<Screen> shown_screen(WindowToolkit& toolkit) {
  RendererCore* core = renderer_core(toolkit);
  if (!core || !native_window_handle(toolkit)) return std::nullopt;
  return core->shown_screen();
}

namespace {
// What Xlib does on a MappingNotify, which FLTK 1.3 does not handle: without it, the
// connection keeps reading the borrowed key code as nothing.
void refresh_mapping(Display* d, int code) {
  XMappingEvent ev{};
  ev.type = MappingNotify;
  ev.display = d;
  ev.request = MappingKeyboard;
  ev.first_keycode = code;
  ev.count = 1;
  XRefreshKeyboardMapping(&ev);
}
}  // namespace

void type_text(WindowToolkit& toolkit, const std::string& text) {
  Display* d = fl_display;
  if (!d) return;
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  if (!map) return;
  // A key code nothing is mapped to, borrowed for each character and given back.
  int spare = 0;
  // The table is flat, with `per` symbols for each key code: with min 8 and per 7, key code 10
  // starts at index 14. Zero can mean "none found" because X key codes start at 8.
  for (int k = max; k >= min && !spare; --k) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(k - min) * per + i] == NoSymbol;
    if (empty) spare = k;
  }
  XFree(map);
  if (!spare) return;
  for (char32_t cp : utf8::decode_replacing(text)) {
    KeySym sym[2];
    // Latin-1 characters are their own key symbols, and others are 0x1000000 plus the code point,
    // so U+20AC becomes 0x10020AC. Filling both slots gives the same character with or without
    // Shift.
    sym[0] = sym[1] = cp < 0x100 ? static_cast<KeySym>(cp) : static_cast<KeySym>(0x1000000 + cp);
    XChangeKeyboardMapping(d, spare, 2, sym, 1);
    XSync(d, False);
    refresh_mapping(d, spare);
    XTestFakeKeyEvent(d, static_cast<unsigned>(spare), True, CurrentTime);
    XTestFakeKeyEvent(d, static_cast<unsigned>(spare), False, CurrentTime);
    XSync(d, False);
    // The condition is never true, so this runs for the full 30 ms. The window must read the key
    // before the next round maps the same key code to another character.
    pump_until(
        toolkit, [] { return false; }, std::chrono::milliseconds(30));
  }
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(d, spare, 2, none, 1);
  XSync(d, False);
  refresh_mapping(d, spare);
}
bool listen_for_reader_events() { return false; }
std::vector<std::string> reader_events() { return {}; }

std::optional<std::vector<AccessibleItem>> accessible_items(WindowToolkit&) {
  return std::nullopt;  // FLTK 1.3 has no accessibility bridge
}

bool pump_until(WindowToolkit&, const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
  // The condition is tested before the deadline, so one that already holds returns true even with
  // a zero timeout.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    Fl::wait(0.02);
  }
  return true;
}

}  // namespace quorvel::adhoc
