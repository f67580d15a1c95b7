/*
 * Flushes registered log files to disk, then ends the process immediately.
 */
#include "logger/exit.h"

#include <unistd.h>

#include "logger/logger.h"

namespace logger {

void ExitProcess(int status) {
  SyncAllFiles();
  _exit(status);
}

}  // namespace logger
