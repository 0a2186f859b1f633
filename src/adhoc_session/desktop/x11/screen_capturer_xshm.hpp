// The X11 capturer with the shared-memory path switchable, so the XGetImage fallback
// (remote displays, no MIT-SHM) can be exercised on a local display too.
#pragma once

#include <memory>

#include "adhoc_session/desktop/screen_capturer.hpp"

namespace quorvel::session {

// Throws std::runtime_error when no display can be reached.
std::unique_ptr<ScreenCapturer> create_x11_capturer(bool use_shm);

}  // namespace quorvel::session
