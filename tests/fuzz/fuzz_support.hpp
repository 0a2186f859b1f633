// What every fuzz target shares: a quiet process-wide log (no console spam, no file that
// grows for the length of a run) and a hard stop with a message for broken invariants.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/logger/logger_testing.hpp"

namespace quorvel::fuzz {

// Console lines are dropped; the log folder cannot be created (PROGRAMDATA under /proc), so
// no file is written either.
inline void quiet_log() {
  static const bool done = [] {
    ::setenv("PROGRAMDATA", "/proc/quorvel-fuzz-no-log", 1);
    logger::testing::Options o;
    o.console = [](std::string_view) {};
    logger::testing::reset(std::move(o));
    return true;
  }();
  (void)done;
}

[[noreturn]] inline void broken(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

inline void check(bool ok, const std::string& what) {
  if (!ok) broken(what);
}

}  // namespace quorvel::fuzz
