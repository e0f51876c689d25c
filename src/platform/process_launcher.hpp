#pragma once
// Runs a program directly (no shell) with its output captured.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::platform {

struct ProcessOutput {
  int exit_code = 0;  // 128 + N for a child ended by signal N
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;  // killed at the limit; exit_code is then 128 + SIGKILL
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Standard input is the null device; both streams are read until the child exits or
  // `limit` passes, when it is killed. Errors: the program could not be started.
  virtual Result<ProcessOutput> run(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) = 0;
};

// The posix_spawn launcher.
class SpawnLauncher final : public ProcessLauncher {
 public:
  Result<ProcessOutput> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit) override;
};

}  // namespace murvelle::platform
