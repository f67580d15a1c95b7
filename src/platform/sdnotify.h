// Readiness and liveness reports to the service manager over its notify socket. Without
// NOTIFY_SOCKET in the environment (started by hand, in tests, in the simulation) they do nothing.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace platform {

// Sends one datagram such as "READY=1" or "WATCHDOG=1" to the socket named by NOTIFY_SOCKET
// (a path, or "@name" for the abstract namespace). Absent variable: no-op, no error.
base::Error Notify(const std::string& state);

// The watchdog period the service manager expects from this process (WATCHDOG_USEC), or zero
// when none was asked for or it was meant for another process (WATCHDOG_PID).
std::chrono::microseconds WatchdogPeriod();

}  // namespace platform
