// Frame pipeline stages on one desktop picture: resize, encode, both, a whole frame (its
// grab copied in, or lent in place as XShm grabs are; and split into its stages), a small
// change (a line of text, a typed character) and an unchanged frame; with DISPLAY set,
// also the platform capturer's grab.
// --image=PATH picks another PNG (default: the shared desktop fixture); --threads=N sizes
// the pool the "pool" cases use (default: one per core, at most 8).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adhoc_session/frames/frame_pipeline.hpp"
#include "adhoc_session/frames/frame_constants.hpp"
#include "core/image/image.hpp"
#include "core/image/jpeg_banded.hpp"
#include "core/image/jpeg_encoder.hpp"
#include "core/image/resampler.hpp"
#include "core/image/worker_pool.hpp"

namespace {

using namespace quorvel;

std::string g_image_path = QUORVEL_DEFAULT_FIXTURE;
session::BgrxFrame g_frame;

void load_frame() {
  std::ifstream in(g_image_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "frame_bench: cannot read %s (give --image=PATH)\n", g_image_path.c_str());
    std::exit(2);
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const image::RgbaImage rgba = image::decode_image(bytes);
  g_frame.width = rgba.width;
  g_frame.height = rgba.height;
  g_frame.stride = rgba.width * 4;
  g_frame.pixels.resize(rgba.pixels.size());
  for (std::size_t i = 0; i < rgba.pixels.size(); i += 4) {  // RGBA -> BGRX, as a grab gives it
    g_frame.pixels[i] = rgba.pixels[i + 2];
    g_frame.pixels[i + 1] = rgba.pixels[i + 1];
    g_frame.pixels[i + 2] = rgba.pixels[i];
    g_frame.pixels[i + 3] = 0;
  }
}

// The fastest single iteration of a run, as a counter (fastest_ms): on a machine whose
// speed comes and goes (a shared virtual machine), it is the work itself, where the mean
// also holds whatever else ran; it is also what bench/pillow_compare.py measures of Pillow.
class Fastest {
 public:
  explicit Fastest(benchmark::State& state) : state_(state) {}
  ~Fastest() { state_.counters["fastest_ms"] = best_ * 1e3; }
  template <class Fn>
  void time(Fn&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best_ = std::min(best_,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }

 private:
  benchmark::State& state_;
  double best_ = 1e9;
};

int scaled(int v) { return static_cast<int>(v * session::SCALE_FACTOR); }

unsigned g_threads = 0;

// The pool size FramePipeline picks by default on this machine, or --threads.
unsigned pool_threads() { return g_threads ? g_threads : image::WorkerPool::default_size(); }

image::ConstPixels source() {
  return {g_frame.pixels.data(), g_frame.width, g_frame.height, g_frame.stride};
}

// Serves the fixture. changing: every grab differs from the one before in every pixel
// (the picture and the picture with each byte's lowest bit flipped, by turns), so each
// frame is made whole; copy: copies the picture as a grab into the process's own memory
// would (otherwise it is left in place); lend: lends the picture's memory to the frame,
// as the XShm capturer lends its shared segments (the display server's copy into them is
// not this process's work).
class FixtureCapturer : public session::ScreenCapturer {
 public:
  FixtureCapturer(bool changing, bool copy, bool lend = false)
      : changing_(changing), copy_(copy), lend_(lend) {
    pictures_[0] = std::make_shared<session::PixelBuffer>(g_frame.pixels);
    pictures_[1] = std::make_shared<session::PixelBuffer>(g_frame.pixels);
    if (changing_)
      for (auto& b : *pictures_[1]) b ^= 1;
  }
  std::vector<session::MonitorRect> list_monitors() override {
    return {{0, 0, g_frame.width, g_frame.height}};
  }
  void grab(const session::MonitorRect&, session::BgrxFrame& out) override {
    const auto& picture = pictures_[changing_ && (tick_++ % 2) ? 1 : 0];
    out.width = g_frame.width;
    out.height = g_frame.height;
    out.stride = g_frame.stride;
    if (lend_) {
      out.pixels.lend(picture, picture->data(), picture->size(), picture->size());
    } else if (copy_ || changing_ || out.pixels.size() != picture->size()) {
      out.pixels.resize(picture->size());
      std::memcpy(out.pixels.data(), picture->data(), picture->size());
    }
  }

 private:
  bool changing_, copy_, lend_;
  std::shared_ptr<session::PixelBuffer> pictures_[2];
  long tick_ = 0;
};

void BM_Resize(benchmark::State& state) {
  image::Resampler r(static_cast<unsigned>(state.range(0)));
  const int w = scaled(g_frame.width), h = scaled(g_frame.height);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  Fastest fastest(state);
  for (auto _ : state) {
    fastest.time([&] { r.resize(source(), {out.data(), w, h, w * 4}); });
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["threads"] = static_cast<double>(r.threads());
}

void BM_Encode(benchmark::State& state) {
  image::Resampler r(1);
  const int w = scaled(g_frame.width), h = scaled(g_frame.height);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  r.resize(source(), {out.data(), w, h, w * 4});
  image::JpegEncoder enc;
  std::size_t bytes = 0;
  Fastest fastest(state);
  for (auto _ : state)
    fastest.time([&] {
      bytes = enc.encode_bgrx({out.data(), w, h, w * 4}, static_cast<int>(state.range(0))).size();
    });
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_EncodeBanded(benchmark::State& state) {
  image::Resampler r(1);
  const int w = scaled(g_frame.width), h = scaled(g_frame.height);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  r.resize(source(), {out.data(), w, h, w * 4});
  image::BandedJpegEncoder enc(static_cast<unsigned>(state.range(0)));
  std::size_t bytes = 0;
  Fastest fastest(state);
  for (auto _ : state)
    fastest.time([&] {
      bytes = enc.encode_bgrx({out.data(), w, h, w * 4}, session::JPEG_QUALITY).size();
    });
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Resize, then encode, one after the other (no overlap): the stages' sum.
void BM_ResizeEncode(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  image::Resampler r(threads);
  image::BandedJpegEncoder banded(r.pool());
  const int w = scaled(g_frame.width), h = scaled(g_frame.height);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  std::size_t bytes = 0;
  Fastest fastest(state);
  for (auto _ : state)
    fastest.time([&] {
      r.resize(source(), {out.data(), w, h, w * 4});
      bytes = banded.encode_bgrx({out.data(), w, h, w * 4}, session::JPEG_QUALITY).size();
    });
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["threads"] = static_cast<double>(r.threads());
}

// Where a whole frame's time goes, with the stages as FramePipeline runs them: the bands
// (resize and transform, overlapped on every pool thread), then the coding (tables, rows
// on the pool, the file). Counters: each stage's mean milliseconds.
void BM_FrameStages(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  auto pool = std::make_shared<image::WorkerPool>(threads);
  image::Resampler r(pool);
  image::BandedJpegEncoder enc(pool);
  const int w = scaled(g_frame.width), h = scaled(g_frame.height);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  const image::Pixels dst{out.data(), w, h, w * 4};
  const image::ConstPixels made{out.data(), w, h, w * 4};
  using Clock = std::chrono::steady_clock;
  double bands = 0, coding = 0;
  Clock::duration best = Clock::duration::max(), best_bands{};
  std::size_t bytes = 0;
  for (auto _ : state) {
    enc.reset();
    enc.begin(w, h, session::JPEG_QUALITY);
    const auto t0 = Clock::now();
    enc.transform_all(
        made, [&](unsigned slot, int y0, int y1) { r.resize_rows(source(), dst, y0, y1, slot); });
    const auto t1 = Clock::now();
    bytes = enc.finish().size();
    const auto t2 = Clock::now();
    bands += std::chrono::duration<double, std::milli>(t1 - t0).count();
    coding += std::chrono::duration<double, std::milli>(t2 - t1).count();
    if (t2 - t0 < best) best = t2 - t0, best_bands = t1 - t0;
  }
  state.counters["fastest_ms"] = std::chrono::duration<double, std::milli>(best).count();
  state.counters["fastest_bands_ms"] =
      std::chrono::duration<double, std::milli>(best_bands).count();
  const double n = static_cast<double>(state.iterations());
  state.counters["bands_ms"] = bands / n;
  state.counters["coding_ms"] = coding / n;
  state.counters["bytes"] = static_cast<double>(bytes);
}

// A whole new frame through FramePipeline: grab (a copy here), compare, resize, encode.
void BM_Frame(benchmark::State& state) {
  session::FramePipeline pipeline(std::make_shared<FixtureCapturer>(true, true),
                                  static_cast<unsigned>(state.range(0)));
  std::size_t bytes = 0;
  Fastest fastest(state);
  for (auto _ : state)
    fastest.time([&] { bytes = pipeline.capture_frame(session::JPEG_QUALITY, 1).size(); });
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The same with the grab lent in place, as XShm grabs are: compare, resize, encode.
void BM_FrameLent(benchmark::State& state) {
  session::FramePipeline pipeline(std::make_shared<FixtureCapturer>(true, false, true),
                                  static_cast<unsigned>(state.range(0)));
  std::size_t bytes = 0;
  Fastest fastest(state);
  for (auto _ : state)
    fastest.time([&] { bytes = pipeline.capture_frame(session::JPEG_QUALITY, 1).size(); });
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The same screen again: arg 1 includes copying the picture in, as a grab would; arg 0
// measures the pipeline's own cost (compare and hand back the previous bytes).
void BM_Unchanged(benchmark::State& state) {
  session::FramePipeline pipeline(std::make_shared<FixtureCapturer>(false, state.range(0) != 0), 1);
  std::size_t bytes = pipeline.capture_frame(session::JPEG_QUALITY, 1).size();
  Fastest fastest(state);
  for (auto _ : state)
    fastest.time([&] { bytes = pipeline.capture_frame(session::JPEG_QUALITY, 1).size(); });
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The platform's real capturer on the current display (DISPLAY): one grab of monitor 1,
// and a whole frame through FramePipeline with it.
// A small change on every grab, as typing makes: a strip of w x h pixels at an odd place
// (not on a block or band edge) shows, by turns, two other strips of the same picture
// (real text and edges, not noise). Each frame differs from the one before. copy: the
// whole picture is copied in, as a real grab does; otherwise only the strip is written
// (the pipeline's two buffers take turns, so the rest is already the picture).
class ChangingStripCapturer : public session::ScreenCapturer {
 public:
  ChangingStripCapturer(int w, int h, bool copy)
      : w_(std::min(w, g_frame.width / 2)), h_(std::min(h, g_frame.height / 3)), copy_(copy) {}
  std::vector<session::MonitorRect> list_monitors() override {
    return {{0, 0, g_frame.width, g_frame.height}};
  }
  void grab(const session::MonitorRect&, session::BgrxFrame& out) override {
    if (copy_ || out.pixels.size() != g_frame.pixels.size()) {
      out.width = g_frame.width;
      out.height = g_frame.height;
      out.stride = g_frame.stride;
      out.pixels.resize(g_frame.pixels.size());
      std::memcpy(out.pixels.data(), g_frame.pixels.data(), g_frame.pixels.size());
    }
    const int x = g_frame.width / 5 + 3, y = g_frame.height / 2 + 5;
    const int from_y = (tick_++ % 2) ? g_frame.height / 7 : g_frame.height * 2 / 3;
    for (int r = 0; r < h_; ++r)
      std::memcpy(out.pixels.data() + static_cast<std::size_t>(y + r) * out.stride +
                      static_cast<std::size_t>(x) * 4,
                  g_frame.pixels.data() + static_cast<std::size_t>(from_y + r) * g_frame.stride +
                      static_cast<std::size_t>(x + 40) * 4,
                  static_cast<std::size_t>(w_) * 4);
  }

 private:
  int w_, h_;
  bool copy_;
  long tick_ = 0;
};

// args: strip width, height, threads, whether the grab copies the whole picture in
void BM_SmallChange(benchmark::State& state) {
  session::FramePipeline pipeline(
      std::make_shared<ChangingStripCapturer>(
          static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(3) != 0),
      static_cast<unsigned>(state.range(2)));
  std::size_t bytes = pipeline.capture_frame(session::JPEG_QUALITY, 1).size();
  Fastest fastest(state);
  for (auto _ : state)
    fastest.time([&] { bytes = pipeline.capture_frame(session::JPEG_QUALITY, 1).size(); });
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Capture(benchmark::State& state) {
  std::unique_ptr<session::ScreenCapturer> cap;
  try {
    cap = session::ScreenCapturer::Create();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const auto monitors = cap->list_monitors();
  if (monitors.empty()) {
    state.SkipWithError("no monitor");
    return;
  }
  session::BgrxFrame frame;
  for (auto _ : state) {
    cap->grab(monitors[0], frame);
    benchmark::DoNotOptimize(frame.pixels.data());
  }
  state.counters["width"] = frame.width;
  state.counters["height"] = frame.height;
}

void BM_CaptureListAndGrab(benchmark::State& state) {
  std::shared_ptr<session::ScreenCapturer> cap;
  try {
    cap = session::ScreenCapturer::Create();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  session::BgrxFrame frame;
  for (auto _ : state) {
    const auto monitors = cap->list_monitors();
    cap->grab(monitors.at(0), frame);
    benchmark::DoNotOptimize(frame.pixels.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--image=", 8) == 0)
      g_image_path = argv[i] + 8;
    else if (std::strncmp(argv[i], "--threads=", 10) == 0)
      g_threads = static_cast<unsigned>(std::strtoul(argv[i] + 10, nullptr, 10));
    else
      args.push_back(argv[i]);
  }
  load_frame();
  const long pool = static_cast<long>(pool_threads());
  benchmark::RegisterBenchmark("resize", BM_Resize)
      ->Arg(1)
      ->Arg(pool)
      ->ArgName("threads")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("encode", BM_Encode)
      ->Arg(session::JPEG_QUALITY)
      ->ArgName("quality")
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("encode_banded", BM_EncodeBanded)
      ->Arg(1)
      ->Arg(pool)
      ->ArgName("threads")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("resize_encode", BM_ResizeEncode)
      ->Arg(1)
      ->Arg(pool)
      ->ArgName("threads")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("frame_stages", BM_FrameStages)
      ->Arg(1)
      ->Arg(pool)
      ->ArgName("threads")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("frame", BM_Frame)
      ->Arg(1)
      ->Arg(pool)
      ->ArgName("threads")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("frame_lent", BM_FrameLent)
      ->Arg(1)
      ->Arg(pool)
      ->ArgName("threads")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("small_change", BM_SmallChange)
      ->Args({600, 20, 1, 0})
      ->Args({600, 20, pool, 0})
      ->Args({10, 16, 1, 0})
      ->Args({600, 20, 1, 1})
      ->ArgNames({"w", "h", "threads", "with_grab_copy"})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("unchanged", BM_Unchanged)
      ->Arg(0)
      ->Arg(1)
      ->ArgName("with_grab_copy")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  if (std::getenv("DISPLAY")) {
    benchmark::RegisterBenchmark("capture/grab", BM_Capture)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("capture/list_and_grab", BM_CaptureListAndGrab)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  std::printf("image: %s (%dx%d)\n", g_image_path.c_str(), g_frame.width, g_frame.height);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
