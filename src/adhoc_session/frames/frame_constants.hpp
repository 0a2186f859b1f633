#pragma once

namespace quorvel::session {

// What every frame is made with: the quality until the viewer asks otherwise, and the
// scale of the technician's picture against the monitor.
inline constexpr int JPEG_QUALITY = 35;
inline constexpr double SCALE_FACTOR = 0.75;

}  // namespace quorvel::session
