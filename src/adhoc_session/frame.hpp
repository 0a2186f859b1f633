// One captured frame as the stream loop gets it: the JPEG file and whether the picture
// differs from the one captured before (a quality, monitor or size change counts).
#pragma once

#include <string>
#include <utility>

namespace quorvel::session {

struct Frame {
  // Implicit from bytes alone: a source that cannot tell says "changed", so every frame
  // it gives is sent.
  Frame(std::string bytes, bool is_new = true)
      : jpeg(std::move(bytes)), changed(is_new) {}  // NOLINT
  std::string jpeg;
  bool changed = true;
};

}  // namespace quorvel::session
