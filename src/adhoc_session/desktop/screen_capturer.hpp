// Screen capture port. Adapters: GDI (Windows), XShm (X11).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quorvel::session {

// A physical monitor in virtual-desktop pixels (left/top may be negative).
struct MonitorRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const MonitorRect&) const = default;
};

// A frame's pixel bytes, used like a std::vector<std::uint8_t>. They are the buffer's own,
// or memory a capturer lent it (a shared-memory segment the display server grabs into,
// so a grab needs no copy); lent memory lives as long as the buffer holds it. A copy of
// a buffer always owns its bytes: lent memory is never shared between two frames.
class PixelBuffer {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  PixelBuffer() = default;
  PixelBuffer(const PixelBuffer& other) : own_(other.begin(), other.end()) {}
  PixelBuffer(PixelBuffer&& other) noexcept { take(other); }
  PixelBuffer& operator=(const PixelBuffer& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  PixelBuffer& operator=(PixelBuffer&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }

  std::uint8_t* data() { return lent_ ? lent_data_ : own_.data(); }
  const std::uint8_t* data() const { return lent_ ? lent_data_ : own_.data(); }
  std::size_t size() const { return lent_ ? lent_size_ : own_.size(); }
  bool empty() const { return size() == 0; }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size(); }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  std::uint8_t& operator[](std::size_t i) { return data()[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data()[i]; }
  bool operator==(const PixelBuffer& other) const {
    return size() == other.size() && std::equal(begin(), end(), other.begin());
  }

  // As std::vector: bytes past the old size are zero. Lent memory is kept while n fits.
  void resize(std::size_t n) {
    if (lent_ && n > lent_capacity_) own_lent();
    if (!lent_) return own_.resize(n);
    if (n > lent_size_) std::fill(lent_data_ + lent_size_, lent_data_ + n, std::uint8_t{0});
    lent_size_ = n;
  }
  void assign(std::size_t n, std::uint8_t value) {
    resize(n);
    std::fill(begin(), end(), value);
  }
  template <class It>
  void assign(It first, It last) {
    if (lent_) drop_lent();
    own_.assign(first, last);
  }

  // Lends capacity bytes at data, kept alive by holder, of which the first size count.
  void lend(std::shared_ptr<void> holder, std::uint8_t* data, std::size_t capacity,
            std::size_t size) {
    own_ = {};
    lent_ = std::move(holder);
    lent_data_ = data;
    lent_capacity_ = capacity;
    lent_size_ = std::min(size, capacity);
  }
  // Whose memory this is: the holder given to lend(), or null when the bytes are its own.
  const void* lender() const { return lent_.get(); }
  // Gives lent memory back (the bytes become the buffer's own, empty).
  void drop_lent() {
    lent_.reset();
    lent_data_ = nullptr;
    lent_capacity_ = lent_size_ = 0;
  }

 private:
  void own_lent() {
    std::vector<std::uint8_t> bytes(lent_data_, lent_data_ + lent_size_);
    drop_lent();
    own_ = std::move(bytes);
  }
  void take(PixelBuffer& other) noexcept {
    own_ = std::move(other.own_);
    other.own_.clear();
    lent_ = std::move(other.lent_);
    lent_data_ = other.lent_data_;
    lent_capacity_ = other.lent_capacity_;
    lent_size_ = other.lent_size_;
    other.drop_lent();
  }

  std::vector<std::uint8_t> own_;
  std::shared_ptr<void> lent_;
  std::uint8_t* lent_data_ = nullptr;
  std::size_t lent_capacity_ = 0, lent_size_ = 0;
};

// A rectangle of frame pixels, [x0, x1) x [y0, y1).
struct FrameRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const FrameRect&) const = default;
};

// Kept by a capturer the system tells what changed (Desktop Duplication's dirty and move
// rectangles): its pictures are numbered, and it can say where two of them may differ, so
// the frame pipeline need not compare whole frames. Thread-safe.
class ChangeLog {
 public:
  virtual ~ChangeLog() = default;
  // Rectangles outside which pictures from and to are the same, into out; false when the
  // log no longer knows (the pictures are too far apart): then compare them.
  virtual bool between(std::uint64_t from, std::uint64_t to, std::vector<FrameRect>& out) const = 0;
};

// 32 bits per pixel: blue, green, red, one ignored byte. stride in bytes.
struct BgrxFrame {
  int width = 0;
  int height = 0;
  int stride = 0;
  PixelBuffer pixels;
  // Set by a capturer with a change log: the pixels are picture `picture` of `changes`.
  // Capturers without one leave both alone; whoever draws on the pixels after the grab
  // (marks, a placard) calls forget_picture().
  std::shared_ptr<const ChangeLog> changes;
  std::uint64_t picture = 0;
  void forget_picture() {
    changes.reset();
    picture = 0;
  }
};

// A grab that failed because the desktop cannot be read right now (another desktop has the
// input, the server refused the picture): the technician is shown a placard, not an error.
class DesktopUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thread-safe: monitors are listed on the session thread and the worker pool, grabs run
// on the worker pool. Expensive handles may be cached, but every call sees the current
// monitor layout. Failures throw std::runtime_error with the platform's text.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  // Physical monitors in the platform's order.
  virtual std::vector<MonitorRect> list_monitors() = 0;
  // Copies the given area of the virtual desktop into out (resized as needed), with the
  // customer's pointer drawn in where it lies on that area.
  virtual void grab(const MonitorRect& area, BgrxFrame& out) = 0;

  // The platform's adapter; throws PortUnavailable when no display can be reached.
  static std::unique_ptr<ScreenCapturer> Create();
};

}  // namespace quorvel::session
