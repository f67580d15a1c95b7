// The two watchdogs' help requests: a vehicle standing too long on loop 1, a barrier standing
// open too long.
#include <chrono>
#include <thread>

#include "base/timetext.h"
#include "control/control.h"

namespace control {

void Controller::cycleAlarm() {
  askHelpNow("emergency_cyclemonitor", "Kendaraan berada di %s %s terlalu lama", currentRefs(), true);
}

void Controller::closeGateHelp(std::int64_t maxDurationSeconds) {
  const auto start = std::chrono::steady_clock::now();
  const config::Transaction t = record.current();
  const auto limit = std::chrono::seconds(maxDurationSeconds);
  for (;;) {
    if (gpio->GetLimitDownState()) return;
    if (std::chrono::steady_clock::now() - start >= limit) break;
    if (!tasks_.Pause(std::chrono::milliseconds(100))) return;  // shutting down
  }
  auto err = askHelp("emergency_closegate", "Barrier di %s %s terbuka terlalu lama",
                     "Segera menutup %s %s melalui aplikasi", t.LprData, t.TicketId, t.TransactionId, t.InDateLocal);
  if (err) {
    log.Error("failed to ask help closing gate");
  } else {
    log.Info("ask help closing gate success");
  }
}

}  // namespace control
