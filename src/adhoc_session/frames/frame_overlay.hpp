// What the technician must learn from the picture itself: a banner over a frame when the
// window in front runs as administrator (our input cannot reach it), and a placard instead
// of the screen while a security prompt or the lock screen hides it. The frame pipeline
// calls grab() in place of the capturer's own grab.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adhoc_session/desktop/desktop_source.hpp"
#include "adhoc_session/frames/frame_text.hpp"
#include "adhoc_session/desktop/integrity_source.hpp"
#include "adhoc_session/desktop/screen_capturer.hpp"

namespace quorvel::session {

inline constexpr const char* ELEVATED_BANNER_TEXT =
    "This window runs as administrator \u2014 the customer must operate it";
inline constexpr const char* SECURE_DESKTOP_TEXT =
    "The customer's screen shows a Windows security prompt or is locked";

// Drawn in place: a red box with white text, centred at the top edge.
void draw_elevated_banner(BgrxFrame& frame, const FrameFont* font);
// out = last darkened (or a dark frame of width x height when last is null or of another
// size) with the placard's text in a box in the middle.
void make_placard(const BgrxFrame* last, int width, int height, BgrxFrame& out,
                  const FrameFont* font);

struct FrameOverlaySources {
  std::shared_ptr<DesktopSource> desktop;      // null: the screen is always shown
  std::shared_ptr<IntegritySource> integrity;  // null: never a banner
  std::shared_ptr<const FrameFont> font;       // null: boxes without text
};

class FrameOverlay {
 public:
  explicit FrameOverlay(FrameOverlaySources sources);

  // Grabs area into out with the marks the technician needs. last: the frame sent before
  // (for the placard's background), or null. Failures other than an unreadable desktop
  // propagate. One caller at a time.
  void grab(ScreenCapturer& capturer, const MonitorRect& area, const BgrxFrame* last,
            BgrxFrame& out);

  // Whether the last grab() produced a placard.
  bool showing_placard() const { return placard_active_; }

 private:
  void placard(const std::string& reason, const BgrxFrame* last, const MonitorRect& area,
               BgrxFrame& out);
  void annotate(BgrxFrame& out);

  FrameOverlaySources sources_;
  bool placard_active_ = false;
  BgrxFrame placard_;  // kept so a long prompt is not darkened again frame after frame
  std::vector<ElevatedWindow> warned_;  // each window is named in the log once
};

}  // namespace quorvel::session
