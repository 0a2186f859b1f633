// Must not compile: the desktop target does not export the frame pipeline's headers.
#include "adhoc_session/desktop/screen_capturer.hpp"
#include "adhoc_session/frames/frame_pipeline.hpp"
