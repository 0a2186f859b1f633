// capture (BGRX) -> Lanczos downscale to SCALE_FACTOR -> JPEG. An unchanged screen costs a
// grab and a compare, and sends the previous JPEG bytes again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adhoc_session/desktop/frame.hpp"
#include "adhoc_session/desktop/screen_capturer.hpp"

namespace quorvel::session {

class FrameOverlay;

// Parts of the screen (desktop coordinates in device pixels, as the capturer's monitors
// are given) whose changes alone make no new frame: the client's own pulse label would
// otherwise cost a whole frame a second on a still desktop, and on a slow line a change
// behind it. A frame made for any other change shows these parts as they are then.
// Thread-safe: the window thread sets, the capture reads.
class QuietAreas {
 public:
  void set(std::vector<MonitorRect> areas) {
    std::lock_guard lock(mutex_);
    areas_ = std::move(areas);
  }
  std::vector<MonitorRect> get() const {
    std::lock_guard lock(mutex_);
    return areas_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MonitorRect> areas_;
};

class FramePipeline {
 public:
  // threads: workers for splitting the resize over rows (0 = a sensible default).
  explicit FramePipeline(std::shared_ptr<ScreenCapturer> capturer, unsigned threads = 0);
  ~FramePipeline();
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  // _capture_frame: one complete JPEG file of monitor monitor_index, clamped to 1..n.
  // Called from one thread at a time. Throws std::runtime_error on failure.
  std::string capture_frame(int quality, int monitor_index) {
    return capture(quality, monitor_index).jpeg;
  }
  // The same, telling whether the picture differs from the previous capture's.
  Frame capture(int quality, int monitor_index);

  // Marks drawn on each grab before the compare (banner, placard); null for none.
  void set_overlay(std::shared_ptr<FrameOverlay> overlay);
  // Areas whose changes alone leave the frame as it was (capture() says "unchanged" and
  // gives the previous JPEG); null for none.
  void set_quiet_areas(std::shared_ptr<const QuietAreas> areas);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::session
