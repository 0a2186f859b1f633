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
// --capturer=duplication (Windows): the Desktop Duplication capturer over a fake duplication
// of a 1920x1080 texture on the D3D11 device (Wine has none of its own); the scene then plays
// in the texture between grabs, with its dirty rectangles, at the same pace and sizes.
// Usage: capture_cost [--scene=idle|typing|video] [--seconds=S] [--threads=N]
//                     [--capturer=platform|duplication]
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

#include "adhoc_session/desktop/win/dxgi_duplication.hpp"
#include "adhoc_session/desktop/win/fake_duplication.hpp"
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

#if defined(_WIN32)
// The scene played in a texture the fake duplication hands out: before each grab, the
// scene's steps due since the last one are drawn into a CPU copy and uploaded where they
// changed, and announced as that frame's dirty rectangle. GDI's stand-in (the capturer's
// first-picture check) shows the CPU copy.
class DuplicationScene {
 public:
  DuplicationScene(const std::string& scene, int w, int h) : scene_(scene), w_(w), h_(h) {
    px_.resize(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        px_[static_cast<std::size_t>(y) * w + x] = (y % 97 < 24) ? 0x1E78C8 : 0xE6EBEB;
  }

  // Null when there is no device.
  std::shared_ptr<session::ScreenCapturer> make() {
    dup_ = std::make_shared<dxgi_fake::FakeDuplicator>();
    if (FAILED(dup_->make_device()) || FAILED(dup_->make_texture(w_, h_))) return nullptr;
    upload({0, 0, w_, h_});
    session::dxgi::Parts parts;
    parts.duplicator = dup_;
    parts.gdi = std::make_unique<Mirror>(this);
    return session::dxgi::make_capturer(std::move(parts));
  }

  // The scene's steps due by elapsed_ms, played into the texture and announced.
  void advance(double elapsed_ms) {
    const bool video = scene_ == "video";
    if (scene_ == "idle") return;
    const double every = video ? 40 : 150;
    const int due = static_cast<int>(elapsed_ms / every);
    if (due <= done_) return;
    RECT changed{w_, h_, 0, 0};
    for (; done_ < due; ++done_) {
      RECT r;
      if (video) {
        r = {200, 200, 200 + 960, 200 + 540};
        for (int y = r.top; y < r.bottom; ++y)
          for (int x = r.left; x < r.right; ++x)
            px_[static_cast<std::size_t>(y) * w_ + x] = pattern(x - 200, y - 200, done_);
      } else {  // a 9x18 character cell moving along a line, as the typing scene's
        const int cx = 210 + (done_ * 9) % 760, cy = 210 + ((done_ * 9) / 760 % 10) * 18;
        r = {cx, cy, cx + 9, cy + 18};
        for (int y = r.top; y < r.bottom; ++y)
          for (int x = r.left; x < r.right; ++x)
            px_[static_cast<std::size_t>(y) * w_ + x] = ((x + y + done_) % 3) ? 0xFFFFFF : 0x101010;
      }
      changed = {std::min(changed.left, r.left), std::min(changed.top, r.top),
                 std::max(changed.right, r.right), std::max(changed.bottom, r.bottom)};
    }
    upload(changed);
    dxgi_fake::Step s;
    s.dirty.push_back(changed);
    if (dup_->dup)
      dup_->dup->steps.push_back(s);
    else
      dup_->pending.push_back(s);
  }

 private:
  class Mirror final : public session::ScreenCapturer {
   public:
    explicit Mirror(DuplicationScene* s) : s_(s) {}
    std::vector<session::MonitorRect> list_monitors() override { return {{0, 0, s_->w_, s_->h_}}; }
    void grab(const session::MonitorRect&, session::BgrxFrame& out) override {
      out.width = s_->w_;
      out.height = s_->h_;
      out.stride = s_->w_ * 4;
      out.pixels.resize(s_->px_.size() * 4);
      std::memcpy(out.pixels.data(), s_->px_.data(), s_->px_.size() * 4);
    }
    DuplicationScene* s_;
  };

  void upload(const RECT& r) {
    const D3D11_BOX box{static_cast<UINT>(r.left),  static_cast<UINT>(r.top),    0,
                        static_cast<UINT>(r.right), static_cast<UINT>(r.bottom), 1};
    dup_->context->UpdateSubresource(dup_->texture.Get(), 0, &box,
                                     px_.data() + static_cast<std::size_t>(r.top) * w_ + r.left,
                                     static_cast<UINT>(w_ * 4), 0);
  }

  std::string scene_;
  int w_, h_;
  std::vector<std::uint32_t> px_;
  std::shared_ptr<dxgi_fake::FakeDuplicator> dup_;
  int done_ = 0;
};
#endif

unsigned pipeline_threads(unsigned threads) {
  return threads ? threads : image::WorkerPool::default_size();
}

}  // namespace

int main(int argc, char** argv) {
  std::string scene = "idle";
  double seconds = 10;
  unsigned threads = 1;
  std::string source = "platform";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--scene=", 8) == 0)
      scene = argv[i] + 8;
    else if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      seconds = std::atof(argv[i] + 10);
    else if (std::strncmp(argv[i], "--threads=", 10) == 0)
      threads = static_cast<unsigned>(std::strtoul(argv[i] + 10, nullptr, 10));
    else if (std::strncmp(argv[i], "--capturer=", 11) == 0)
      source = argv[i] + 11;
    else {
      std::fprintf(stderr,
                   "usage: capture_cost [--scene=idle|typing|video] [--seconds=S] [--threads=N] "
                   "[--capturer=platform|duplication]\n");
      return 2;
    }
  }
  if (scene != "idle" && scene != "typing" && scene != "video") {
    std::fprintf(stderr, "capture_cost: unknown scene %s\n", scene.c_str());
    return 2;
  }
  std::shared_ptr<session::ScreenCapturer> capturer;
#if defined(_WIN32)
  std::unique_ptr<DuplicationScene> fake;
#endif
  if (source == "duplication") {
#if defined(_WIN32)
    fake = std::make_unique<DuplicationScene>(scene, 1920, 1080);
    capturer = fake->make();
    if (!capturer) {
      std::fprintf(stderr, "capture_cost: no D3D11 device for the fake duplication\n");
      return 1;
    }
#else
    std::fprintf(stderr, "capture_cost: --capturer=duplication is for the Windows build\n");
    return 2;
#endif
  } else if (source != "platform") {
    std::fprintf(stderr, "capture_cost: unknown capturer %s\n", source.c_str());
    return 2;
  } else {
    try {
      capturer = session::ScreenCapturer::Create();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "capture_cost: no display: %s\n", e.what());
      return 1;
    }
  }
  std::atomic<bool> stop{false};
  // The fake's scene plays in its texture on this thread, between the grabs.
  std::thread player(play, source == "platform" ? scene : std::string("idle"), std::ref(stop));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the scene's window is up

  // threads: the pipeline's pool (1: this thread only; 0: one per core, as the client).
  session::FramePipeline pipeline(capturer, threads);
  pipeline.capture(session::JPEG_QUALITY, 1);
  const double process0 = process_cpu_ms(), scene0 = g_scene_cpu_ms;
  const auto start = Clock::now();
  const int frames = std::max(1, static_cast<int>(seconds * 10));
  double cpu = 0, worst = 0, scene_in_process = 0;
  int changed = 0;
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
#if defined(_WIN32)
    if (fake) {
      const double p0 = process_cpu_ms();
      fake->advance(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      scene_in_process += process_cpu_ms() - p0;  // the texture uploads are the scene's
    }
#endif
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
  const double all = process_cpu_ms() - process0 - (g_scene_cpu_ms - scene0) - scene_in_process;
  stop = true;
  player.join();
  std::printf(
      "%s, scene %s: %d frames in %.1f s, %d changed; processor %.3f ms a frame (worst %.2f), %.2f "
      "%% "
      "of one core; with the pool's %u threads %.3f ms a frame, %.2f %% of one core\n",
      source.c_str(), scene.c_str(), frames, wall / 1e3, changed, cpu / frames, worst,
      100.0 * cpu / wall, pipeline_threads(threads), all / frames, 100.0 * all / wall);
  return 0;
}
