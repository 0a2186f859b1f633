// Test-only control over the process-wide log. Production code never includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/logger/log_sinks.hpp"
#include "core/logger/logger.hpp"

namespace quorvel::logger::testing {

struct Options {
  std::uint64_t max_bytes = MAX_BYTES;
  // When set, console lines go here (one call per whole line, newline included) instead of stdout.
  std::function<void(std::string_view line)> console;
  // Configure at once (reading PROGRAMDATA now), so loggers obtained earlier and kept by
  // other modules write to the new outputs. False leaves the log unconfigured until the
  // next get_logger or set_level.
  bool configure_now = true;
  // When set, the file output opens and moves its files through these.
  std::optional<detail::FileOps> file_ops;
};

// Detaches the outputs from every logger and configures them again with these options.
// Loggers obtained earlier stay valid. Call it while no other thread is logging.
void reset(Options options = {});

// Options that leave the log unconfigured after reset.
inline Options unconfigured() {
  Options o;
  o.configure_now = false;
  return o;
}

}  // namespace quorvel::logger::testing
