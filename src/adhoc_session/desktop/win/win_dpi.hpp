// Capture and pointer must agree in physical pixels at any display scaling.
#pragma once

namespace quorvel::session {

// Makes the process per-monitor DPI aware (v2) unless its manifest already did; falls back
// to system DPI awareness on Windows releases without it. Idempotent, thread-safe.
void ensure_per_monitor_dpi_awareness();

}  // namespace quorvel::session
