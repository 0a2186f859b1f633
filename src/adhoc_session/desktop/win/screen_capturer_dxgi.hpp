// The Windows capturer the program uses: Desktop Duplication where the system has it, GDI
// behind it. No platform header here: main.cpp and portable code may include it.
#pragma once

#include <memory>

#include "adhoc_session/desktop/screen_capturer.hpp"

namespace quorvel::session {

// Desktop Duplication per monitor, checked against a GDI grab at its first picture, with
// GDI for the whole session where duplication is unavailable or disagrees (said once in
// the log). Throws PortUnavailable as ScreenCapturer::Create() does.
std::unique_ptr<ScreenCapturer> CreateDuplicationCapturer();

}  // namespace quorvel::session
