// Watches a vehicle standing on loop 1 and raises the cycle alarm once when it stays longer than
// the gate's maximum life-cycle duration.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logger/logger.h"
#include "logger/task.h"

namespace control {

class CycleMonitor {
 public:
  // loop1Occupied: physical or camera loop-1 state; alarm: the help request, run on its own task.
  // A time-out of zero or less is logged and raises the alarm as soon as a watch starts: a
  // misconfigured gate calls staff rather than watching nobody. Longer than kLongest counts as
  // kLongest.
  CycleMonitor(std::int64_t timeoutSeconds, logger::LoggerSync& log, std::function<bool()> loop1Occupied,
               std::function<void()> alarm);
  ~CycleMonitor();
  CycleMonitor(const CycleMonitor&) = delete;
  CycleMonitor& operator=(const CycleMonitor&) = delete;

  // Ends any active watch ("regenerate") and starts a new one in the background.
  void Start();
  void Stop(const std::string& reason);
  bool IsRunning() const;
  void SetTimeout(std::int64_t seconds);
  std::int64_t Timeout() const { return timeout_.load(); }

  static constexpr std::int64_t kLongest = 10LL * 366 * 24 * 3600;  // keeps the deadline in range

  // Wakes the watch so it sees a loop-1 change at once instead of at its next check.
  void Wake();

 private:
  // One watch: its stop reason is its own, so a stop meant for one watch never ends the next.
  struct Watch {
    std::optional<std::string> stop;
  };
  void Run(const std::shared_ptr<Watch>& w);

  std::atomic<std::int64_t> timeout_{0};
  logger::LoggerSync& log_;
  std::function<bool()> loop1Occupied_;
  std::function<void()> alarm_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Watch> current_;  // the watch a Stop addresses; null when none is active
  bool wake_ = false;
  bool closing_ = false;
  logger::TaskGroup tasks_;  // watches and alarms; the destructor joins them
};

}  // namespace control
