// The one way the process ends: make the log files durable, then leave without running
// destructors under threads that are still working.
#pragma once

namespace logger {

[[noreturn]] void ExitProcess(int status);

}  // namespace logger
