// One captured frame as the stream loop gets it: the JPEG file and whether the picture
// differs from the one captured before (a quality, monitor or size change counts).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace quorvel::session {

// A frame's JPEG file, shared with the pipeline that made it (which keeps it to hand out
// again while the screen stays the same): passing a frame on copies no bytes. Taking the
// bytes as a std::string (to send them) moves them out when no one else holds them, and
// copies them otherwise.
class FrameBytes {
 public:
  FrameBytes() = default;
  FrameBytes(std::string bytes)  // NOLINT: bytes alone make a frame
      : bytes_(std::make_shared<std::string>(std::move(bytes))) {}
  // Shares bytes, which the giver must no longer change while this or a copy holds them.
  explicit FrameBytes(std::shared_ptr<std::string> bytes) : bytes_(std::move(bytes)) {}

  const std::string& str() const { return bytes_ ? *bytes_ : empty_string(); }
  std::size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  std::string substr(std::size_t pos, std::size_t n = std::string::npos) const {
    return str().substr(pos, n);
  }

  operator std::string() const& { return str(); }  // NOLINT
  operator std::string() && {                      // NOLINT
    if (!bytes_) return {};
    if (bytes_.use_count() != 1) return *bytes_;
    // The last holder: whoever let go before has stopped reading.
    std::atomic_thread_fence(std::memory_order_acquire);
    std::string out = std::move(*bytes_);
    bytes_.reset();
    return out;
  }

 private:
  static const std::string& empty_string() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<std::string> bytes_;
};

struct Frame {
  // Implicit from bytes alone: a source that cannot tell says "changed", so every frame
  // it gives is sent.
  Frame(std::string bytes, bool is_new = true)
      : jpeg(std::move(bytes)), changed(is_new) {}  // NOLINT
  Frame(FrameBytes bytes, bool is_new) : jpeg(std::move(bytes)), changed(is_new) {}
  FrameBytes jpeg;
  bool changed = true;
};

}  // namespace quorvel::session
