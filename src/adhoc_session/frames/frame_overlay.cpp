/*
 * Decides for each grab whether the technician gets the screen, the screen with a banner, or a
 * placard. The desktop source is asked first, then the capturer; a hidden desktop or a
 * DesktopUnavailable from the grab both end in the placard. The placard is built once and copied
 * into later frames until the screen is readable again, and placard_active_ carries that state
 * from one grab to the next. Nothing here locks, so grabs must not overlap.
 */
#include "adhoc_session/frames/frame_overlay.hpp"

#include <algorithm>
#include <cstring>

#include "core/logger/logger.hpp"

namespace quorvel::session {
namespace {

// Clipped to the frame, so a box may hang over an edge: x = -3 with w = 10 fills columns 0 to 6. A
// width or height of zero or less fills nothing.
void fill_rect(BgrxFrame& f, int x, int y, int w, int h, Rgb c) {
  const int x0 = std::max(0, x), x1 = std::min(f.width, x + w);
  const int y0 = std::max(0, y), y1 = std::min(f.height, y + h);
  for (int row = y0; row < y1; ++row) {
    std::uint8_t* p = f.pixels.data() + static_cast<std::size_t>(row) * f.stride +
                      static_cast<std::size_t>(x0) * 4;
    for (int col = x0; col < x1; ++col, p += 4) {
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 0;
    }
  }
}

// Font size for a line across a frame of this width: about 1/40 of the height, at least
// 16 px (still 12 px after the 3/4 downscale), shrunk until the text fits.
int fitting_size(const FrameFont* font, const char* text, int frame_w, int frame_h, int max_w) {
  // 1080 rows start at 27 px, 480 rows at 16. Shrinking stops at 8, so on a narrow frame the text
  // can still be wider than max_w.
  int size = std::max(16, frame_h / 40);
  if (!font) return size;
  while (size > 8 && font->text_width(text, size) > max_w) --size;
  (void)frame_w;
  return size;
}

constexpr Rgb kBannerFill{198, 40, 40};
constexpr Rgb kBannerEdge{255, 235, 59};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kPanelFill{24, 32, 48};
constexpr Rgb kPanelEdge{30, 110, 220};

}  // namespace

void draw_elevated_banner(BgrxFrame& f, const FrameFont* font) {
  if (f.width < 8 || f.height < 8) return;
  const int size = fitting_size(font, ELEVATED_BANNER_TEXT, f.width, f.height, f.width - 40);
  // At size 27 the pad is 15 and the box 57 px high, with a 2 px edge.
  const int pad = size / 2 + 2;
  const int text_w = font ? font->text_width(ELEVATED_BANNER_TEXT, size) : f.width / 2;
  const int box_w = std::min(f.width, text_w + 2 * pad);
  const int box_h = std::min(f.height, size + 2 * pad);
  // box_h is capped at the frame's height, so y drops below 8 on a low frame but not below 0.
  const int x = (f.width - box_w) / 2, y = std::min(8, f.height - box_h);
  const int edge = std::max(2, size / 10);
  // The edge colour fills the whole box first; the smaller fill on top leaves it showing as a
  // border.
  fill_rect(f, x, y, box_w, box_h, kBannerEdge);
  fill_rect(f, x + edge, y + edge, box_w - 2 * edge, box_h - 2 * edge, kBannerFill);
  if (font) font->draw(f, x + pad, y + pad - size / 10, ELEVATED_BANNER_TEXT, size, kWhite);
}

void make_placard(const BgrxFrame* last, int width, int height, BgrxFrame& out,
                  const FrameFont* font) {
  out.width = width;
  out.height = height;
  out.stride = width * 4;
  out.pixels.assign(static_cast<std::size_t>(out.stride) * height, 0);
  // The copy goes pixel for pixel, so last must match in size and really hold its final row.
  if (last && last->width == width && last->height == height &&
      last->pixels.size() >= static_cast<std::size_t>(last->stride) * (height - 1) +
                                 static_cast<std::size_t>(width) * 4) {
    // The last picture at a third of its brightness: the technician still sees where things were.
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* s = last->pixels.data() + static_cast<std::size_t>(y) * last->stride;
      std::uint8_t* d = out.pixels.data() + static_cast<std::size_t>(y) * out.stride;
      for (int i = 0; i < width * 4; ++i) d[i] = static_cast<std::uint8_t>(s[i] / 3);
    }
  } else {
    fill_rect(out, 0, 0, width, height, {16, 16, 20});
  }
  // Too small for a panel: the background alone is the placard.
  if (width < 8 || height < 8) return;
  const int size = fitting_size(font, SECURE_DESKTOP_TEXT, width, height, width - 60);
  const int pad = size + 4;
  const int text_w = font ? font->text_width(SECURE_DESKTOP_TEXT, size) : width / 2;
  const int box_w = std::min(width, text_w + 2 * pad);
  // At size 27 the pad is 31 and the box 89 px high, so on 1080 rows it starts at 495.
  const int box_h = std::min(height, size + 2 * pad);
  const int x = (width - box_w) / 2, y = (height - box_h) / 2;
  const int edge = std::max(2, size / 8);
  fill_rect(out, x, y, box_w, box_h, kPanelEdge);
  fill_rect(out, x + edge, y + edge, box_w - 2 * edge, box_h - 2 * edge, kPanelFill);
  if (font) font->draw(out, x + pad, y + pad - size / 10, SECURE_DESKTOP_TEXT, size, kWhite);
}

FrameOverlay::FrameOverlay(FrameOverlaySources sources) : sources_(std::move(sources)) {}

void FrameOverlay::grab(ScreenCapturer& capturer, const MonitorRect& area, const BgrxFrame* last,
                        BgrxFrame& out) {
  if (sources_.desktop) {
    DesktopState state = sources_.desktop->input_desktop();
    if (state.hidden) return placard(state.reason, last, area, out);
  }
  try {
    // Only DesktopUnavailable turns into a placard; other exceptions reach the caller and leave
    // placard_active_ as it was.
    capturer.grab(area, out);
  } catch (const DesktopUnavailable& e) {
    return placard(e.what(), last, area, out);
  }
  // First readable grab after a placard. Dropping the stored one makes the next hidden spell log
  // again and start from the picture sent just before it.
  if (placard_active_) {
    placard_active_ = false;
    placard_ = {};
    logger::get_logger("adhoc_session")->info("Screen readable again — sending frames");
  }
  annotate(out);
}

void FrameOverlay::placard(const std::string& reason, const BgrxFrame* last,
                           const MonitorRect& area, BgrxFrame& out) {
  // Built on the first hidden frame and again when the area's size changes; the warning is logged
  // only for the first.
  if (!placard_active_ || placard_.width != area.width || placard_.height != area.height) {
    if (!placard_active_)
      logger::get_logger("adhoc_session")
          ->warn("Screen hidden ({}) — sending a placard instead", reason);
    // A placard made from the placard would darken it again; the first one is kept.
    const BgrxFrame* background = placard_active_ ? nullptr : last;
    // With a null background, a size change during a prompt gives the plain dark ground.
    make_placard(background, area.width, area.height, placard_, sources_.font.get());
    placard_active_ = true;
  }
  out.forget_picture();  // not the capturer's picture any more
  out.width = placard_.width;
  out.height = placard_.height;
  out.stride = placard_.stride;
  out.pixels.resize(placard_.pixels.size());
  // Copied rather than moved, since placard_ serves the next hidden frames too. They all get the
  // same bytes, so a compare between them finds no change.
  std::memcpy(out.pixels.data(), placard_.pixels.data(), placard_.pixels.size());
}

void FrameOverlay::annotate(BgrxFrame& out) {
  if (!sources_.integrity) return;
  std::optional<ElevatedWindow> elevated = sources_.integrity->elevated_foreground();
  if (!elevated) return;
  // Only the log entry is limited to once per window; the banner is drawn on every frame while
  // such a window is in front.
  if (std::find(warned_.begin(), warned_.end(), *elevated) == warned_.end()) {
    logger::get_logger("adhoc_session")
        ->warn(
            "Elevated window in front (process {}): input cannot reach it — the customer must "
            "operate it",
            elevated->process);
    // The oldest entry goes first, so that window would be logged again if it came back to the
    // front.
    if (warned_.size() >= 256) warned_.erase(warned_.begin());  // bounded over a long session
    warned_.push_back(*elevated);
  }
  out.forget_picture();  // the banner is not in the capturer's change log
  draw_elevated_banner(out, sources_.font.get());
}

}  // namespace quorvel::session
