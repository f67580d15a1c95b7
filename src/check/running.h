// Whether a controller runs in a working folder. The running gate holds a shared lock on the
// folder itself (an open-file-description record lock on the directory) for its life; the check only asks for the lock,
// so it learns the answer without a file, a connection or a device of the gate's.
#pragma once

#include <string>

#include "base/error.h"

namespace check {

// Takes the running gate's lock on `dir` and keeps it until the process ends (the descriptor is
// closed on exec, so no child inherits it).
base::Error HoldGateLock(const std::string& dir);

// True while a process holds the lock on `dir`.
bool GateRunning(const std::string& dir);

}  // namespace check
