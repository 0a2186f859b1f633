// ScreenCapturer on X11: XShm grabs into a reused shared segment (XGetImage when shared memory
// is missing), visual-mask conversion to BGRX, the pointer from XFixes blended in, and the
// monitor list from RandR.
#include "adhoc_session/desktop/x11/screen_capturer_xshm.hpp"
#include "core/platform/port_unavailable.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "adhoc_session/desktop/cursor_blend.hpp"
#include "adhoc_session/desktop/x11/x11_display.hpp"

namespace quorvel::session {
namespace {

// How one channel sits in a pixel value, from the visual's mask.
struct Channel {
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long mask) {
    if (!mask) return;
    while (!(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    while (mask & 1) {
      mask >>= 1;
      ++bits;
    }
  }
  std::uint8_t extract(unsigned long pixel) const {
    if (bits == 0) return 0;
    unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    // Widen by repeating the top bits, so full intensity stays 255.
    unsigned long out = 0;
    for (int filled = 0; filled < 8; filled += bits) out = (out << bits) | v;
    return static_cast<std::uint8_t>(out >> (((8 + bits - 1) / bits) * bits - 8));
  }
};

class XShmCapturer final : public ScreenCapturer {
 public:
  XShmCapturer(x11::DisplayPtr display, bool use_shm) : display_(std::move(display)) {
    Display* d = display_.get();
    screen_ = DefaultScreen(d);
    root_ = RootWindow(d, screen_);
    visual_ = DefaultVisual(d, screen_);
    depth_ = DefaultDepth(d, screen_);
    int event_base, error_base, major = 0, minor = 0;
    if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor))
      randr_version_ = major * 100 + minor;
    shm_ = use_shm && XShmQueryExtension(d);
    int fixes_event = 0, fixes_error = 0;
    xfixes_ = XFixesQueryExtension(d, &fixes_event, &fixes_error);
  }

  ~XShmCapturer() override { release_shm(); }

  std::vector<MonitorRect> list_monitors() override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    std::vector<MonitorRect> out;
    if (randr_version_ >= 105) {
      // Monitors as the desktop defines them (one per active output, or user-defined ones).
      x11::ErrorTrap trap(d);
      int count = 0;
      XRRMonitorInfo* info = XRRGetMonitors(d, root_, True, &count);
      for (int i = 0; info && i < count; ++i) {
        if (info[i].width > 0 && info[i].height > 0)
          out.push_back({info[i].x, info[i].y, info[i].width, info[i].height});
      }
      if (info) XRRFreeMonitors(info);
      if (trap.failed()) out.clear();
    } else if (randr_version_ >= 102) {
      // Older servers: every CRTC that shows a mode is a monitor.
      x11::ErrorTrap trap(d);
      XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root_);
      for (int i = 0; res && i < res->ncrtc; ++i) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, res->crtcs[i]);
        if (crtc && crtc->mode != None && crtc->width > 0 && crtc->height > 0)
          out.push_back(
              {crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)});
        if (crtc) XRRFreeCrtcInfo(crtc);
      }
      if (res) XRRFreeScreenResources(res);
      if (trap.failed()) out.clear();
    }
    if (out.empty()) {
      // No RandR, or it lists nothing active: the whole screen is the one monitor. The root
      // window is asked, not the Screen struct, so a resize is seen.
      XWindowAttributes attrs;
      if (XGetWindowAttributes(d, root_, &attrs))
        out.push_back({0, 0, attrs.width, attrs.height});
      else
        out.push_back({0, 0, DisplayWidth(d, screen_), DisplayHeight(d, screen_)});
    }
    return out;
  }

  void grab(const MonitorRect& area, BgrxFrame& out) override {
    if (area.width <= 0 || area.height <= 0) throw std::runtime_error("capture area is empty");
    std::lock_guard lock(mutex_);
    if (shm_) {
      Segment* segment = segment_for(area, out);
      if (segment && grab_shm(*segment, area)) {
        XImage& image = *segment->image;
        if (native_bgrx(image)) {
          // The server wrote the picture straight into memory the frame holds: no copy.
          if (out.pixels.lender() != segment) {
            out.pixels.lend(segments_[index_of(segment)],
                            reinterpret_cast<std::uint8_t*>(image.data), segment->bytes,
                            segment->bytes);
          }
          out.width = image.width;
          out.height = image.height;
          out.stride = image.bytes_per_line;
          out.pixels.resize(static_cast<std::size_t>(image.bytes_per_line) * image.height);
        } else {
          convert(image, out);
        }
        drop_unheld(area);
        draw_cursor(area, out);
        return;
      }
    }
    XImage* image = grab_plain(area);
    try {
      convert(*image, out);
    } catch (...) {
      XDestroyImage(image);
      throw;
    }
    XDestroyImage(image);
    draw_cursor(area, out);
  }

 private:
  // The server's picture has no pointer in it; XFixes hands out the current shape in
  // premultiplied ARGB (in longs, 64-bit here) with the pointer's position and hotspot.
  void draw_cursor(const MonitorRect& area, BgrxFrame& out) {
    if (!xfixes_) return;
    Display* d = display_.get();
    x11::ErrorTrap trap(d);
    XFixesCursorImage* cursor = XFixesGetCursorImage(d);
    if (!cursor || trap.failed()) {
      if (cursor) XFree(cursor);
      return;
    }
    CursorImage image;
    image.left = cursor->x - cursor->xhot;
    image.top = cursor->y - cursor->yhot;
    image.width = cursor->width;
    image.height = cursor->height;
    const bool overlaps = image.left < area.left + area.width &&
                          image.left + image.width > area.left &&
                          image.top < area.top + area.height && image.top + image.height > area.top;
    if (overlaps && cursor->pixels) {
      const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
      image.argb.resize(n);
      for (std::size_t i = 0; i < n; ++i)
        image.argb[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
      blend_cursor(out, area, image);
    }
    XFree(cursor);
  }

  // A shared-memory segment attached to the server, with the image header that grabs
  // into it. Frames hold it while they show its picture; the memory stays mapped until the
  // last holder lets go, after the capturer has detached it or is gone.
  struct Segment {
    XShmSegmentInfo info{};
    XImage* image = nullptr;  // the capturer's, destroyed on detach
    std::size_t bytes = 0;
    bool attached = false;
    Segment() { info.shmid = -1; }
    Segment(const Segment&) = delete;
    ~Segment() {
      if (info.shmaddr) shmdt(info.shmaddr);
    }
  };

  static bool native_bgrx(const XImage& image) {
    // Little-endian 0x00RRGGBB already reads B, G, R, X in memory.
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
           image.red_mask == 0xff0000 && image.green_mask == 0xff00 && image.blue_mask == 0xff &&
           image.bytes_per_line >= image.width * 4;
  }

  std::size_t index_of(const Segment* segment) const {
    for (std::size_t i = 0; i < segments_.size(); ++i)
      if (segments_[i].get() == segment) return i;
    return segments_.size();
  }

  static bool fits(const Segment& s, const MonitorRect& area) {
    return s.image && s.image->width == area.width && s.image->height == area.height;
  }

  // The segment to grab area into for out: the one out already shows, when it fits (the
  // frames that take turns, this grab and the last, keep a segment each), else one no
  // frame holds, else a new one. Null when shared memory cannot be had (then it is not
  // tried again).
  Segment* segment_for(const MonitorRect& area, const BgrxFrame& out) {
    const std::size_t held = index_of(static_cast<const Segment*>(out.pixels.lender()));
    if (held < segments_.size() && fits(*segments_[held], area)) return segments_[held].get();
    for (const auto& s : segments_)
      if (s.use_count() == 1 && fits(*s, area)) return s.get();
    auto made = create_shm(area.width, area.height);
    if (!made) {
      shm_ = false;  // e.g. a remote display: stay on XGetImage from now on
      return nullptr;
    }
    segments_.push_back(std::move(made));
    return segments_.back().get();
  }

  // Of the segments no frame holds any more, one that fits area stays as a spare; the
  // rest are detached, so a size change leaves no stale segment behind.
  void drop_unheld(const MonitorRect& area) {
    bool spare = false;
    for (std::size_t i = 0; i < segments_.size();) {
      if (segments_[i].use_count() == 1 && (spare || !fits(*segments_[i], area))) {
        detach(*segments_[i]);
        segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      spare = spare || segments_[i].use_count() == 1;
      ++i;
    }
  }

  bool grab_shm(Segment& segment, const MonitorRect& area) {
    Display* d = display_.get();
    x11::ErrorTrap trap(d);
    Status ok = XShmGetImage(d, root_, segment.image, area.left, area.top, AllPlanes);
    // Outside the screen, or the layout just changed: the plain path reports it.
    return ok && !trap.failed();
  }

  std::shared_ptr<Segment> create_shm(int width, int height) {
    Display* d = display_.get();
    auto s = std::make_shared<Segment>();
    s->image =
        XShmCreateImage(d, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &s->info,
                        static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!s->image) return nullptr;
    s->bytes = static_cast<std::size_t>(s->image->bytes_per_line) * height;
    s->info.shmid = shmget(IPC_PRIVATE, s->bytes, IPC_CREAT | 0600);
    if (s->info.shmid < 0) {
      detach(*s);
      return nullptr;
    }
    void* at = shmat(s->info.shmid, nullptr, 0);
    // Marked for removal now: the segment goes away with the last detach, even on a crash.
    shmctl(s->info.shmid, IPC_RMID, nullptr);
    if (at == reinterpret_cast<void*>(-1)) {
      detach(*s);
      return nullptr;
    }
    s->info.shmaddr = static_cast<char*>(at);
    s->image->data = s->info.shmaddr;
    s->info.readOnly = False;
    {
      x11::ErrorTrap trap(d);
      s->attached = XShmAttach(d, &s->info) && !trap.failed();
    }
    if (!s->attached) {
      detach(*s);
      return nullptr;
    }
    return s;
  }

  // The server lets go of the segment; frames that hold it keep its memory.
  void detach(Segment& s) {
    Display* d = display_.get();
    if (s.attached) {
      XShmDetach(d, &s.info);
      XSync(d, False);
      s.attached = false;
    }
    if (s.image) {
      s.image->data = nullptr;
      XDestroyImage(s.image);
      s.image = nullptr;
    }
  }

  void release_shm() {
    for (auto& s : segments_) detach(*s);
    segments_.clear();
  }

  XImage* grab_plain(const MonitorRect& area) {
    Display* d = display_.get();
    x11::ErrorTrap trap(d);
    XImage* image = XGetImage(d, root_, area.left, area.top, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (trap.failed() || !image) {
      if (image) XDestroyImage(image);
      // The server would not hand out this picture (the layout changed under us, or the
      // area is not on screen): the technician gets a placard until the next grab works.
      throw DesktopUnavailable("XGetImage of " + std::to_string(area.width) + "x" +
                               std::to_string(area.height) + "+" + std::to_string(area.left) + "+" +
                               std::to_string(area.top) + " failed: " + trap.message());
    }
    return image;
  }

  // Into out's own memory (never a segment: the source may be one).
  void convert(const XImage& image, BgrxFrame& out) const {
    out.pixels.drop_lent();
    out.width = image.width;
    out.height = image.height;
    out.stride = image.width * 4;
    out.pixels.resize(static_cast<std::size_t>(out.stride) * out.height);
    if (native_bgrx(image)) {
      for (int y = 0; y < image.height; ++y)
        std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * out.stride,
                    image.data + static_cast<std::size_t>(y) * image.bytes_per_line,
                    static_cast<std::size_t>(out.stride));
      return;
    }
    const Channel red(image.red_mask), green(image.green_mask), blue(image.blue_mask);
    const int bytes_pp = image.bits_per_pixel / 8;
    if (bytes_pp < 1 || bytes_pp > 4)
      throw std::runtime_error("unsupported pixel format: " + std::to_string(image.bits_per_pixel) +
                               " bits per pixel");
    for (int y = 0; y < image.height; ++y) {
      const auto* src = reinterpret_cast<const unsigned char*>(image.data) +
                        static_cast<std::size_t>(y) * image.bytes_per_line;
      std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * out.stride;
      for (int x = 0; x < image.width; ++x, src += bytes_pp, dst += 4) {
        unsigned long pixel = 0;
        for (int b = 0; b < bytes_pp; ++b) {
          unsigned long byte = src[b];
          pixel |=
              image.byte_order == LSBFirst ? byte << (8 * b) : byte << (8 * (bytes_pp - 1 - b));
        }
        dst[0] = blue.extract(pixel);
        dst[1] = green.extract(pixel);
        dst[2] = red.extract(pixel);
        dst[3] = 0;
      }
    }
  }

  std::mutex mutex_;
  x11::DisplayPtr display_;
  int screen_ = 0;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  int randr_version_ = 0;  // major * 100 + minor; 0 without RandR
  bool shm_ = false;
  bool xfixes_ = false;
  std::vector<std::shared_ptr<Segment>> segments_;  // attached to the server
};

}  // namespace

std::unique_ptr<ScreenCapturer> create_x11_capturer(bool use_shm) {
  auto display = x11::open_display();
  if (!display) {
    const char* name = XDisplayName(nullptr);
    throw PortUnavailable(std::string("cannot open X display ") + (name ? name : ""));
  }
  return std::make_unique<XShmCapturer>(std::move(display), use_shm);
}

std::unique_ptr<ScreenCapturer> ScreenCapturer::Create() { return create_x11_capturer(true); }

}  // namespace quorvel::session
