// What streaming costs the customer's machine: grab + compare + encode of monitor 1 at 10
// grabs a second through the platform's capturer, while a scene plays on the display:
//   idle   nothing moves;
//   typing a character appears every 150 ms in a text window;
//   video  a 960x540 window repaints with new content 25 times a second.
// Prints the processor time of the frame calls per frame and as a share of one core
// (the pipeline runs on one thread here, so its share is its cost). The display server's
// own work (the copy behind a grab) is not in this process and not counted.
// --threads=N sizes the pipeline's pool (default 1; 0 = one per core, as the client):
// then the process's time less the scene's is given too, the pool's threads included.
// Usage: capture_cost [--scene=idle|typing|video] [--seconds=S] [--threads=N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adhoc_session/frames/frame_pipeline.hpp"
#include "core/image/worker_pool.hpp"
#include "adhoc_session/frames/frame_constants.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>
#endif

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
double filetime_ms(const FILETIME& f) {
  return static_cast<double>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) |
                             f.dwLowDateTime) /
         1e4;
}
#endif

// Processor time of the calling thread, in milliseconds. GetThreadTimes counts 100 ns
// units but advances by scheduler ticks (about 15.6 ms on Windows, 10 ms seen under Wine),
// so there only the mean over many frames means anything, not one frame's "worst".
double thread_cpu_ms() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  return filetime_ms(kernel) + filetime_ms(user);
#else
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
#endif
}

// Processor time of the whole process, in milliseconds (same units and caveats).
double process_cpu_ms() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  return filetime_ms(kernel) + filetime_ms(user);
#else
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
#endif
}

// The scene's own processor time so far, kept by the scene's thread after each step, so
// the pipeline's share can be told from the process's.
std::atomic<double> g_scene_cpu_ms{0};

std::uint32_t pattern(int x, int y, int t) {
  const int r = (x + 3 * t) & 255, g = (y + 2 * t) & 255, b = ((x ^ y) + 5 * t) & 255;
  return static_cast<std::uint32_t>(r << 16 | g << 8 | b);
}

// Plays the scene on the display until stop.
void play(const std::string& scene, std::atomic<bool>& stop) {
  if (scene == "idle") {
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      g_scene_cpu_ms = thread_cpu_ms();
    }
    return;
  }
  const bool video = scene == "video";
  const int w = video ? 960 : 800, h = video ? 540 : 200;
#if defined(_WIN32)
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"capture_cost_scene";
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  RegisterClassW(&wc);
  HWND wnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"scene", WS_POPUP | WS_VISIBLE, 200,
                             200, w, h, nullptr, nullptr, wc.hInstance, nullptr);
  HDC dc = GetDC(wnd);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  for (int t = 0, x = 10, y = 10; !stop; ++t) {
    g_scene_cpu_ms = thread_cpu_ms();
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (video) {
      for (int yy = 0; yy < h; ++yy)
        for (int xx = 0; xx < w; ++xx)
          pixels[static_cast<std::size_t>(yy) * w + xx] = pattern(xx, yy, t);
      SetDIBitsToDevice(dc, 0, 0, w, h, 0, 0, 0, h, pixels.data(), &bi, DIB_RGB_COLORS);
      GdiFlush();
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    } else {
      const wchar_t ch = static_cast<wchar_t>(L'a' + t % 26);
      TextOutW(dc, x, y, &ch, 1);
      GdiFlush();
      x += 9;
      if (x > w - 20) x = 10, y = y + 18 > h - 20 ? 10 : y + 18;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }
  ReleaseDC(wnd, dc);
  DestroyWindow(wnd);
#else
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = WhitePixel(d, screen);
  Window wnd = XCreateWindow(d, RootWindow(d, screen), 200, 200, static_cast<unsigned>(w),
                             static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(d, wnd);
  GC gc = XCreateGC(d, wnd, 0, nullptr);
  XSetForeground(d, gc, BlackPixel(d, screen));
  XSync(d, False);
  XImage* img = nullptr;
  std::vector<std::uint32_t>* pixels = nullptr;
  if (video) {
    pixels = new std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h);
    img = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                       ZPixmap, 0, reinterpret_cast<char*>(pixels->data()),
                       static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  }
  for (int t = 0, x = 10, y = 20; !stop; ++t) {
    g_scene_cpu_ms = thread_cpu_ms();
    if (video) {
      for (int yy = 0; yy < h; ++yy)
        for (int xx = 0; xx < w; ++xx)
          (*pixels)[static_cast<std::size_t>(yy) * w + xx] = pattern(xx, yy, t);
      XPutImage(d, wnd, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
      XSync(d, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    } else {
      const char ch = static_cast<char>('a' + t % 26);
      XDrawString(d, wnd, gc, x, y, &ch, 1);
      XSync(d, False);
      x += 9;
      if (x > w - 20) x = 10, y = y + 18 > h - 10 ? 20 : y + 18;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }
  if (img) {
    img->data = nullptr;  // the vector owns the pixels
    XDestroyImage(img);
    delete pixels;
  }
  XFreeGC(d, gc);
  XDestroyWindow(d, wnd);
  XCloseDisplay(d);
#endif
}

unsigned pipeline_threads(unsigned threads) {
  return threads ? threads : image::WorkerPool::default_size();
}

}  // namespace

int main(int argc, char** argv) {
  std::string scene = "idle";
  double seconds = 10;
  unsigned threads = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--scene=", 8) == 0)
      scene = argv[i] + 8;
    else if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      seconds = std::atof(argv[i] + 10);
    else if (std::strncmp(argv[i], "--threads=", 10) == 0)
      threads = static_cast<unsigned>(std::strtoul(argv[i] + 10, nullptr, 10));
    else {
      std::fprintf(stderr,
                   "usage: capture_cost [--scene=idle|typing|video] [--seconds=S] [--threads=N]\n");
      return 2;
    }
  }
  if (scene != "idle" && scene != "typing" && scene != "video") {
    std::fprintf(stderr, "capture_cost: unknown scene %s\n", scene.c_str());
    return 2;
  }
  std::shared_ptr<session::ScreenCapturer> capturer;
  try {
    capturer = session::ScreenCapturer::Create();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capture_cost: no display: %s\n", e.what());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread player(play, scene, std::ref(stop));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the scene's window is up

  // threads: the pipeline's pool (1: this thread only; 0: one per core, as the client).
  session::FramePipeline pipeline(capturer, threads);
  pipeline.capture(session::JPEG_QUALITY, 1);
  const double process0 = process_cpu_ms(), scene0 = g_scene_cpu_ms;
  const auto start = Clock::now();
  const int frames = std::max(1, static_cast<int>(seconds * 10));
  double cpu = 0, worst = 0;
  int changed = 0;
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
    const double c0 = thread_cpu_ms();
    session::Frame frame = pipeline.capture(session::JPEG_QUALITY, 1);
    if (frame.changed) {  // taken out to be sent, as the stream loop does
      const std::string sent = std::move(frame.jpeg);
      ++changed;
    }
    const double c = thread_cpu_ms() - c0;
    cpu += c;
    worst = std::max(worst, c);
  }
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Every thread of the process but the scene's: the calling thread and the pool's
  // (their work and their waiting for the next run).
  const double all = process_cpu_ms() - process0 - (g_scene_cpu_ms - scene0);
  stop = true;
  player.join();
  std::printf(
      "scene %s: %d frames in %.1f s, %d changed; processor %.3f ms a frame (worst %.2f), %.2f %% "
      "of one core; with the pool's %u threads %.3f ms a frame, %.2f %% of one core\n",
      scene.c_str(), frames, wall / 1e3, changed, cpu / frames, worst, 100.0 * cpu / wall,
      pipeline_threads(threads), all / frames, 100.0 * all / wall);
  return 0;
}
