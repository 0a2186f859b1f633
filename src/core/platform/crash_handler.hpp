// The process's last word on a fatal fault: one line in the log naming the fault and where
// it happened as <module>+0x<offset> (and the address to give addr2line with the kept
// symbols), plus on Windows a minidump beside the log. Then the process ends.
#pragma once

#include <string>

namespace quorvel::crash {

// Installs the handler for the whole process. log_file: the log's path (UTF-8); the line
// is appended there and written to stdout in the log's format under logger_name; the dump
// goes into the same folder. Everything the handler needs is prepared here, so at the
// crash it only formats into fixed buffers and writes. Calling it again replaces the paths.
void install(const std::string& log_file, const std::string& logger_name);

}  // namespace quorvel::crash
