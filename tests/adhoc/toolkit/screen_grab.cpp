#include "adhoc/toolkit/screen_grab.hpp"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

namespace quorvel::testing {

Pixels Pixels::crop(int x, int y, int w, int h) const {
  Pixels out;
  out.width = w;
  out.height = h;
  out.rgb.resize(static_cast<std::size_t>(w) * h * 3);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      adhoc::Rgb c = at(x + i, y + j);
      std::uint8_t* p = &out.rgb[(static_cast<std::size_t>(j) * w + i) * 3];
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  return out;
}

bool save_png(const Pixels& pixels, const std::string& path) {
  if (pixels.width <= 0 || pixels.height <= 0) return false;
  return stbi_write_png(path.c_str(), pixels.width, pixels.height, 3, pixels.rgb.data(),
                        pixels.width * 3) != 0;
}

namespace {
// Input takes a moment to reach the window; the checks wait for its effect, this only
// keeps key presses from arriving out of order.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
}  // namespace

#ifdef _WIN32

bool display_available() {
  bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  const char* d = std::getenv("DISPLAY");
  return !wine || (d && *d);
}

Pixels grab_screen() {
  Pixels out;
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  if (!screen) return out;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC mem = CreateCompatibleDC(screen);
  HGDIOBJ old = SelectObject(mem, dib);
  BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  GdiFlush();
  out.width = w;
  out.height = h;
  out.rgb.resize(static_cast<std::size_t>(w) * h * 3);
  const auto* src = static_cast<const std::uint8_t*>(bits);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
    out.rgb[i * 3] = src[i * 4 + 2];
    out.rgb[i * 3 + 1] = src[i * 4 + 1];
    out.rgb[i * 3 + 2] = src[i * 4];
  }
  SelectObject(mem, old);
  DeleteObject(dib);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return out;
}

namespace {
void send_mouse(DWORD flags, int x, int y) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  in.mi.dx = static_cast<LONG>((x * 65535LL + w / 2) / (w - 1));
  in.mi.dy = static_cast<LONG>((y * 65535LL + h / 2) / (h - 1));
  in.mi.dwFlags = flags | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE;
  SendInput(1, &in, sizeof in);
  settle();
}
void send_vk(WORD vk) {
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = vk;
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof(INPUT));
  settle();
}
// key pressed and released while modifier is held, in one SendInput
void send_chord(WORD modifier, WORD key) {
  INPUT in[4]{};
  for (auto& i : in) i.type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[3].ki.wVk = modifier;
  in[1].ki.wVk = in[2].ki.wVk = key;
  in[2].ki.dwFlags = in[3].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(4, in, sizeof(INPUT));
  settle();
}
}  // namespace

void synth_move(int x, int y) { send_mouse(0, x, y); }
void synth_click(int x, int y) {
  send_mouse(0, x, y);
  send_mouse(MOUSEEVENTF_LEFTDOWN, x, y);
  send_mouse(MOUSEEVENTF_LEFTUP, x, y);
}
void synth_type(const std::string& ascii) {
  for (char c : ascii) {
    INPUT in[2]{};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wScan = in[1].ki.wScan = static_cast<WORD>(static_cast<unsigned char>(c));
    in[0].ki.dwFlags = KEYEVENTF_UNICODE;
    in[1].ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
    settle();
  }
}
void synth_key(Key key) {
  switch (key) {
    case Key::Return:
      send_vk(VK_RETURN);
      break;
    case Key::BackSpace:
      send_vk(VK_BACK);
      break;
    case Key::End:
      send_vk(VK_END);
      break;
    case Key::Escape:
      send_vk(VK_ESCAPE);
      break;
    case Key::Tab:
      send_vk(VK_TAB);
      break;
    case Key::Space:
      send_vk(VK_SPACE);
      break;
    case Key::ShiftTab:
      send_chord(VK_SHIFT, VK_TAB);
      break;
    case Key::Paste:
      send_chord(VK_CONTROL, 'V');
      break;
  }
}

#else

namespace {
Display* display() {
  static Display* d = XOpenDisplay(nullptr);
  return d;
}
void tap(KeySym sym) {
  Display* d = display();
  if (!d) return;
  KeyCode code = XKeysymToKeycode(d, sym);
  if (!code) return;
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
  settle();
}
// sym tapped while modifier is held
void tap_with(KeySym modifier, KeySym sym) {
  Display* d = display();
  if (!d) return;
  const KeyCode held = XKeysymToKeycode(d, modifier);
  XTestFakeKeyEvent(d, held, True, CurrentTime);
  tap(sym);
  XTestFakeKeyEvent(d, held, False, CurrentTime);
  XFlush(d);
  settle();
}
}  // namespace

bool display_available() { return display() != nullptr; }

Pixels grab_screen() {
  Pixels out;
  Display* d = display();
  if (!d) return out;
  Window root = DefaultRootWindow(d);
  XWindowAttributes attr;
  XGetWindowAttributes(d, root, &attr);
  XImage* img = XGetImage(d, root, 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
  if (!img) return out;
  out.width = attr.width;
  out.height = attr.height;
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      std::uint8_t* o = &out.rgb[(static_cast<std::size_t>(y) * out.width + x) * 3];
      o[0] = static_cast<std::uint8_t>((p & img->red_mask) >> 16);
      o[1] = static_cast<std::uint8_t>((p & img->green_mask) >> 8);
      o[2] = static_cast<std::uint8_t>(p & img->blue_mask);
    }
  XDestroyImage(img);
  return out;
}

void synth_move(int x, int y) {
  Display* d = display();
  if (!d) return;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
  settle();
}
void synth_click(int x, int y) {
  Display* d = display();
  if (!d) return;
  synth_move(x, y);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  settle();
}
void synth_type(const std::string& ascii) {
  for (char c : ascii) {
    char name[2] = {c, 0};
    tap(XStringToKeysym(name));
  }
}
void synth_key(Key key) {
  switch (key) {
    case Key::Tab:
      tap(XK_Tab);
      break;
    case Key::Space:
      tap(XK_space);
      break;
    case Key::ShiftTab:
      tap_with(XK_Shift_L, XK_Tab);
      break;
    case Key::Return:
      tap(XK_Return);
      break;
    case Key::BackSpace:
      tap(XK_BackSpace);
      break;
    case Key::End:
      tap(XK_End);
      break;
    case Key::Escape:
      tap(XK_Escape);
      break;
    case Key::Paste:
      tap_with(XK_Control_L, XK_v);
      break;
  }
}

#endif

}  // namespace quorvel::testing
