// Child processes: a command is a program and its arguments as a list, never a shell line.
// The runner is an interface so tests and the simulator can replace it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Standard output a command may give unless its caller says otherwise.
inline constexpr size_t kDefaultMaxOutput = size_t{1} << 20;
// Standard error kept for the caller to log; the rest is counted, not kept.
inline constexpr size_t kMaxErrorOutput = 64 * 1024;

struct CommandOutput {
  int exitStatus = -1;  // the child's exit status; -1 when it was ended by a signal
  std::string output;   // standard output, whole
  // Standard error, its first kMaxErrorOutput bytes. An initialiser of its own, so that the
  // two-member form {status, output} still sets every member.
  std::string errors{};
  size_t errorsDropped = 0;     // standard error bytes beyond those
  bool outputExceeded = false;  // more standard output than the run allowed; `output` is then empty
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] (looked up on PATH) with the remaining arguments and waits at most `limit`;
  // a child still running then is killed. The error is set when the child could not be started,
  // was killed, exited with a non-zero status, or wrote more than kDefaultMaxOutput bytes to its
  // standard output. Output is kept beside the error.
  virtual base::Result<CommandOutput> Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) = 0;
  // The same with a bound of the caller's on standard output: beyond `maxOutput` bytes the run
  // fails with "output exceeds N bytes" and `outputExceeded`, its output dropped, never passed on
  // cut. This one checks the bound once the run is over; the process runner ends the child as soon
  // as it passes it.
  virtual base::Result<CommandOutput> RunBounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                                 size_t maxOutput);
};

// fork/exec without a shell.
class ProcessRunner final : public CommandRunner {
 public:
  base::Result<CommandOutput> Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) override;
  base::Result<CommandOutput> RunBounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                         size_t maxOutput) override;
};

std::shared_ptr<CommandRunner> NewProcessRunner();

}  // namespace platform
