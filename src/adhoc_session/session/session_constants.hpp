#pragma once

#include "adhoc_session/frames/frame_constants.hpp"

namespace quorvel::session {

inline constexpr int MAX_FPS = 10;
inline constexpr int MIN_FRAME_MS = 1000 / MAX_FPS;  // 100

}  // namespace quorvel::session
