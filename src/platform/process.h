// Child processes: a command is a program and its arguments as a list, never a shell line.
// The runner is an interface so tests and the simulator can replace it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

struct CommandOutput {
  int exitStatus = -1;  // the child's exit status; -1 when it was ended by a signal
  std::string output;   // standard output and standard error, interleaved as written
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] (looked up on PATH) with the remaining arguments and waits at most `limit`;
  // a child still running then is killed. The error is set when the child could not be started,
  // was killed, or exited with a non-zero status (output is kept beside it).
  virtual base::Result<CommandOutput> Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) = 0;
};

// fork/exec without a shell.
class ProcessRunner final : public CommandRunner {
 public:
  base::Result<CommandOutput> Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) override;
};

std::shared_ptr<CommandRunner> NewProcessRunner();

}  // namespace platform
