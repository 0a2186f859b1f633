// What the test hooks may ask of the platform's real renderer: its core and its top-level
// window as the window system knows it. The program itself uses none of this.
#pragma once

#include "adhoc/toolkit/renderer_core.hpp"
#include "adhoc/toolkit/window.hpp"

namespace quorvel::adhoc {

// Null when `toolkit` is not the platform's renderer.
inline RendererCore* renderer_core(WindowToolkit& toolkit) {
  return dynamic_cast<RendererCore*>(&toolkit);
}

// The top-level window (an HWND on Windows, an Fl_Double_Window* with FLTK); null when
// `toolkit` is not the platform's renderer or has no window.
void* native_window_handle(WindowToolkit& toolkit);

// Device pixels per layout pixel of the window now (1 where the renderer does not scale).
double native_scale(WindowToolkit& toolkit);

}  // namespace quorvel::adhoc
