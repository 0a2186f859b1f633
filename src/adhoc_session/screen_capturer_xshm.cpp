// ScreenCapturer on X11: XShm grabs into a reused shared segment (XGetImage when shared memory
// is missing), visual-mask conversion to BGRX, the pointer from XFixes blended in, and the
// monitor list from RandR.
#include "adhoc_session/screen_capturer_xshm.hpp"
#include "core/platform/port_unavailable.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "adhoc_session/cursor_blend.hpp"
#include "adhoc_session/x11_display.hpp"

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
    shm_info_.shmid = -1;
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
    XImage* image = nullptr;
    bool from_shm = false;
    if (shm_) {
      image = grab_shm(area);
      from_shm = image != nullptr;
    }
    if (!image) image = grab_plain(area);
    convert(*image, out);
    if (!from_shm) XDestroyImage(image);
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

  XImage* grab_shm(const MonitorRect& area) {
    Display* d = display_.get();
    if (!shm_image_ || shm_image_->width != area.width || shm_image_->height != area.height) {
      release_shm();
      if (!create_shm(area.width, area.height)) {
        shm_ = false;  // e.g. a remote display: stay on XGetImage from now on
        return nullptr;
      }
    }
    x11::ErrorTrap trap(d);
    Status ok = XShmGetImage(d, root_, shm_image_, area.left, area.top, AllPlanes);
    if (!ok || trap.failed()) {
      // Outside the screen, or the layout just changed: let the plain path report it.
      return nullptr;
    }
    return shm_image_;
  }

  bool create_shm(int width, int height) {
    Display* d = display_.get();
    shm_info_ = {};
    shm_info_.shmid = -1;
    shm_image_ =
        XShmCreateImage(d, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm_info_,
                        static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!shm_image_) return false;
    std::size_t bytes = static_cast<std::size_t>(shm_image_->bytes_per_line) * height;
    shm_info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_info_.shmid < 0) {
      release_shm();
      return false;
    }
    shm_info_.shmaddr = static_cast<char*>(shmat(shm_info_.shmid, nullptr, 0));
    if (shm_info_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_info_.shmaddr = nullptr;
      release_shm();
      return false;
    }
    shm_image_->data = shm_info_.shmaddr;
    shm_info_.readOnly = False;
    bool attached;
    {
      x11::ErrorTrap trap(d);
      attached = XShmAttach(d, &shm_info_) && !trap.failed();
    }
    // Marked for removal now: the segment goes away with the last detach, even on a crash.
    shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      release_shm();
      return false;
    }
    shm_attached_ = true;
    return true;
  }

  void release_shm() {
    Display* d = display_.get();
    if (shm_attached_) {
      XShmDetach(d, &shm_info_);
      XSync(d, False);
      shm_attached_ = false;
    }
    if (shm_image_) {
      shm_image_->data = nullptr;
      XDestroyImage(shm_image_);
      shm_image_ = nullptr;
    }
    if (shm_info_.shmaddr) {
      shmdt(shm_info_.shmaddr);
      shm_info_.shmaddr = nullptr;
    }
    if (shm_info_.shmid >= 0) shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    shm_info_.shmid = -1;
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

  void convert(const XImage& image, BgrxFrame& out) const {
    out.width = image.width;
    out.height = image.height;
    out.stride = image.width * 4;
    out.pixels.resize(static_cast<std::size_t>(out.stride) * out.height);
    const bool native_bgrx = image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
                             image.red_mask == 0xff0000 && image.green_mask == 0xff00 &&
                             image.blue_mask == 0xff;
    if (native_bgrx) {
      // Little-endian 0x00RRGGBB already reads B, G, R, X in memory.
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
  XShmSegmentInfo shm_info_{};
  XImage* shm_image_ = nullptr;
  bool shm_attached_ = false;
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
