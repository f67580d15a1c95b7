/*
 * Asks the kernel's NTP state whether the time is synchronised, or looks for a marker file when a
 * simulation folder is set.
 */
#include "platform/clock.h"

#include <sys/timex.h>

#include <filesystem>

#include "platform/seam.h"

namespace platform {

bool ClockSynchronised() {
  if (!SimDir().empty()) {
    std::error_code ec;
    return !std::filesystem::exists(SimDir() + "/clock.unsynced", ec);
  }
  timex tx{};  // modes 0: a read
  const int state = ::ntp_adjtime(&tx);
  return state != -1 && state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
}

}  // namespace platform
