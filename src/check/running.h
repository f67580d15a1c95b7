// Whether a controller runs in a working folder. The running gate holds an abstract unix socket
// named after the folder (its device and inode) for its life; the check tries to take the same
// name, so it learns the answer without a file, a lock the gate's own writers take, a connection
// or a device of the gate's. Abstract names live in the network namespace, which the unit shares.
#pragma once

#include <string>

#include "base/error.h"

namespace check {

// Takes the running gate's name for `dir` and keeps it until the process ends (the descriptor is
// closed on exec, so no child inherits it).
base::Error HoldGateLock(const std::string& dir);

// True while a process holds the name of `dir`.
bool GateRunning(const std::string& dir);

}  // namespace check
