// Platform facts, the command runner and the SMART source on POSIX systems.
#pragma once

#include "core/health_collector/sources.hpp"

namespace quorvel::health {

class PosixPlatform : public Platform {
 public:
  std::string system() override;
  std::string release() override;
  std::string version() override;
  std::string machine() override;
  std::string node() override;
  std::string processor() override;
  std::string fqdn() override;
  std::string timezone() override;
  double now() override;
  std::string read_file(const std::string& path) override;
};

// fork/exec with a pipe; the child is killed when the limit passes. creation_flags are
// Windows process-creation flags and mean nothing here.
class PosixCommandRunner : public CommandRunner {
 public:
  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit, unsigned creation_flags) override;
};

}  // namespace quorvel::health
