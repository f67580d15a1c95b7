// Health reports to the bridge (resources and device indicators), the display memory watchdog,
// the journal extract behind the log route and the restart behind the restart route.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/periods.h"
#include "base/timetext.h"
#include "logger/logger.h"
#include "platform/process.h"

namespace control {

// A busy gate's day of the controller's journal: about 20 KB a card exit, so some 1 600 vehicles
// (docs/supervision.md).
inline constexpr size_t kMaxJournalBytes = size_t{32} << 20;

// Everything supervision reaches outside itself. Every function must be set except where a
// default is given.
struct SupervisionDeps {
  // One log item to the bridge, already tagged and stamped; the gate id is bound by the caller.
  std::function<base::Error(const std::string& tag, const std::string& timestamp, const std::string& message)> sendLog;
  std::function<base::Error()> restartUiService;
  std::function<base::Error()> standby;
  // Loop 1 occupied, by the loop input or by the camera service's report.
  std::function<bool()> loop1Occupied;
  std::function<bool()> internetReachable;
  // Runs argv (no shell); a failed or non-zero run, or one with more than maxOutput bytes of
  // standard output, is an error.
  std::function<base::Result<platform::CommandOutput>(const std::vector<std::string>& argv, size_t maxOutput)>
      runCommand;
  // The most journal text the log route answers, whole; a longer one is an error answer.
  size_t maxJournalBytes = kMaxJournalBytes;
  // Ends the process; does not return in production.
  std::function<void(int status)> exitProcess;
  // The gate's current front-end restart delay, in seconds.
  std::function<std::int64_t()> restartFeDelay;

  // Waits of the watchdog and of the restart route.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  std::function<base::SystemTime()> now = [] { return std::chrono::system_clock::now(); };
  std::chrono::milliseconds reportPeriod{periods::kResourceReport};

  std::string procStatPath = "/proc/stat";
  std::string procMeminfoPath = "/proc/meminfo";
  std::string thermalPath = "/sys/class/thermal/thermal_zone0/temp";
};

class Supervision {
 public:
  Supervision(logger::LoggerSync& log, SupervisionDeps deps);
  ~Supervision();
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;

  // Logs "Logger server begin" and starts the periodic resource report; returns at once.
  void loggerHandlerRoutine();
  void StopReporter();

  base::Error sendHardwareResource();
  base::Error sendIndicatorToBridge(bool loop1, bool loop2, bool limit_top, bool limit_buttom, bool network,
                                    bool payment_reader, bool qr_reader, bool printer, bool button_1, bool button_2);

  // Busy percentage of each processor since the previous reading (the first since construction).
  base::Result<std::vector<double>> GetCPUUsage();
  base::Result<double> GetCPUUsageAvg();
  base::Result<double> GetMemoryUsageAvg();
  base::Result<double> GetCPUTemperature();

  // Memory watchdog, run on a background task at the end of every vehicle cycle.
  void restartUI();
  bool checkMemoryUsage(std::int64_t memoryLimitMiB);

  base::Result<std::string> serverGetLogHandler(const std::string& dateSince, const std::string& hourSince,
                                                const std::string& dateUntil, const std::string& hourUntil,
                                                const std::string& tag);
  base::Result<std::string> GrepJournalCtl(const std::string& serviceName, const std::string& since,
                                           const std::string& until, std::string tag);

  // Answers at once; the process ends one second later on a task of its own.
  base::Error serverRestartServiceHandler();

  // "YYYY-MM-DD hh:mm:ss", local time, no fraction.
  static std::string BridgeTimestamp(base::SystemTime t);

 private:
  struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
  };
  struct MemoryMiB {
    std::uint64_t used = 0;
    std::uint64_t total = 0;
  };

  base::Result<std::map<std::string, CpuTimes>> readCpuTimes() const;
  base::Result<MemoryMiB> readMemory() const;
  base::Error sendItem(const std::string& tag, const std::string& message);
  void reporterLoop();

  logger::LoggerSync& log_;
  SupervisionDeps deps_;

  std::mutex cpuMu_;
  std::map<std::string, CpuTimes> lastCpu_;  // per processor ("cpu0", ...)

  // At most one watchdog run at a time; taken only with a non-blocking exclusive attempt.
  std::shared_mutex restartFEMu;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread reporter_;
  std::vector<std::thread> restarts_;
};

}  // namespace control
