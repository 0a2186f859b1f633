// capture (BGRX) -> Lanczos downscale to SCALE_FACTOR -> JPEG. An unchanged screen costs a
// grab and a compare, and sends the previous JPEG bytes again.
#pragma once

#include <memory>
#include <string>

#include "adhoc_session/frame.hpp"
#include "adhoc_session/screen_capturer.hpp"

namespace quorvel::session {

class FrameOverlay;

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::session
