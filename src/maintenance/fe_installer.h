// The display front-end as a system unit: installed when missing, kept running, and updated at the
// time the gate parameters set (downloaded some minutes before, restarted only with loop 1 free).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/timetext.h"
#include "logger/logger.h"
#include "logger/task.h"
#include "maintenance/downloads.h"
#include "platform/process.h"

namespace maintenance {

struct FEServiceDeps {
  std::shared_ptr<platform::CommandRunner> runner;
  std::function<bool()> loop1Occupied;
  std::function<base::Error()> standby;
  // The schedule settings as they are at the moment of reading.
  std::function<std::string()> schedule;          // OTAFESchedule, "YYYY-MM-DD hh:mm" UTC
  std::function<std::int64_t()> downloadMinutes;  // OTAFEDownload
  std::function<std::int64_t()> restartDelay;     // RestartFeDelay, seconds
  // Logs at fatal level and ends the process; in tests it returns and the task ends.
  std::function<void(const std::string&)> fatal;
  std::function<base::SystemTime()> now = [] { return std::chrono::system_clock::now(); };
  std::string versionDir = "./";  // where version_manless.txt lives
  std::string startScriptUrl;     // the start script of the unit
  std::string tmpDir = "/tmp/";
  DownloadLimits limits;
  std::chrono::milliseconds commandLimit{120000};
  std::chrono::milliseconds retryPause{10000};
  std::chrono::milliseconds settle{2000};  // after starting the unit, before checking it
  std::chrono::milliseconds schedulerPeriod{10000};
  std::chrono::milliseconds loopPoll{1000};  // while a vehicle stands on loop 1
  std::chrono::milliseconds afterRestart{5000};
};

// The unit's start script sits beside the front-end on the update server of the customer.
std::string StartScriptUrl(const std::string& versionFileUrl);

// A schedule text "YYYY-MM-DD hh:mm" read as UTC; anything else is an error.
base::Result<base::SystemTime> ParseFESchedule(const std::string& text);
// Due: now is after x, or now's local minute reads as x's UTC minute.
bool FEScheduleDue(base::SystemTime now, base::SystemTime x);

class FEService {
 public:
  FEService(logger::LoggerSync& log, FEServiceDeps deps, std::string binFileName, std::string binFilePath,
            std::string serviceName, std::string serviceExecPath, std::string serviceWorkingDir,
            std::string servicePath);
  ~FEService();

  base::Result<VersionLines> getFEVersion(const std::string& url);
  void SetOffer(const VersionLines& v);
  // Makes sure the unit exists and runs; returns at once.
  void Install();
  void StartFEScheduler();
  void Stop();

  base::Error downloadFEService(const std::string& mode);
  base::Result<bool> CompareFileSHA256Sum();
  base::Error createFEService();
  base::Error runFEService();
  bool isFEServiceRun();
  base::Error chmod(const std::string& filePath);
  // Each false when the task must end (stopped, or a fatal failure).
  bool downloadFEServiceRoutine(const std::string& mode);
  bool createFEServiceRoutine();
  bool runFEServiceRoutine();

  std::string UnitText() const;

  const std::string BinFileName;
  const std::string BinFilePath;
  std::string BinNewVersion;
  std::string BinFileUrl;
  std::string BinChecksum;

 private:
  base::Result<platform::CommandOutput> run(const std::vector<std::string>& argv);
  base::Error moveInto(const std::string& from, const std::string& to);
  base::Result<std::string> downloadToTmp(const std::string& url);
  void fetchStartScript();
  void installTask();
  void schedulerLoop();
  bool scheduledDownload();
  void restartTask();
  bool deleteCorrupt(const char* prefix);

  logger::LoggerSync& log_;
  FEServiceDeps deps_;
  Downloader download_;
  const std::string serviceName;
  const std::string serviceExecPath;
  const std::string serviceWorkingDir;
  const std::string servicePath;
  logger::TaskGroup tasks_;
};

}  // namespace maintenance
