// Watches a vehicle standing on loop 1 and raises the cycle alarm once when it stays longer than
// the gate's maximum life-cycle duration.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "logger/logger.h"

namespace control {

class CycleMonitor {
 public:
  // loop1Occupied: physical or camera loop-1 state; alarm: the help request, run on its own task.
  CycleMonitor(int timeoutSeconds, logger::LoggerSync& log, std::function<bool()> loop1Occupied,
               std::function<void()> alarm);
  ~CycleMonitor();
  CycleMonitor(const CycleMonitor&) = delete;
  CycleMonitor& operator=(const CycleMonitor&) = delete;

  // Ends any active watch ("regenerate") and starts a new one in the background.
  void Start();
  void Stop(const std::string& reason);
  bool IsRunning() const { return running_.load(); }
  void SetTimeout(int seconds) { timeout_.store(seconds); }
  int Timeout() const { return timeout_.load(); }

  // Wakes the watch so it sees a loop-1 change at once instead of at its next check.
  void Wake();

 private:
  void Watch();
  // Capacity-1 stop queue.
  void PostWaiting(const std::string& msg);
  void PostNoWait(const std::string& msg);

  std::atomic<int> timeout_;
  logger::LoggerSync& log_;
  std::function<bool()> loop1Occupied_;
  std::function<void()> alarm_;
  std::atomic<bool> running_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> stopSignal_;
  bool wake_ = false;
  bool closing_ = false;
  int active_ = 0;  // watches and alarms still running; the destructor waits for them
};

}  // namespace control
