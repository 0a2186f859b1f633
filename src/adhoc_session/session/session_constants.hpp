#pragma once

namespace quorvel::session {

inline constexpr int JPEG_QUALITY = 35;
inline constexpr int MAX_FPS = 10;
inline constexpr double SCALE_FACTOR = 0.75;
inline constexpr int MIN_FRAME_MS = 1000 / MAX_FPS;  // 100

}  // namespace quorvel::session
