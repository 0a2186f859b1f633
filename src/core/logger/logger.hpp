// The process-wide log: one console output (INFO) and one size-rotated file (DEBUG)
// under the program-data folder, shared by every named logger.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace quorvel::logger {

inline constexpr std::uint64_t MAX_BYTES = 2147483648ULL;  // 2 GiB
inline constexpr int BACKUP_COUNT = 1;

// Configures the outputs on first use, then returns the named channel.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name = "QUORVEL");

// DEBUG, INFO, WARNING, ERROR or CRITICAL in any case; anything else means INFO.
void set_level(std::string_view level);

// LOG_FILE: <PROGRAMDATA>/QUORVEL/logs/quorvel.log
std::string get_log_path();

}  // namespace quorvel::logger
