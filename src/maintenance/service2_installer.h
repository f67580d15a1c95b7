// Service 2 as a user unit: installed, brought to the offered version by checksum and started at
// start-up when it is not running, then asked over its socket whether it is idle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "control/service2.h"
#include "logger/logger.h"
#include "logger/task.h"
#include "maintenance/downloads.h"
#include "platform/process.h"

namespace maintenance {

struct Service2InstallerDeps {
  std::shared_ptr<platform::CommandRunner> runner;
  // One "ping" exchange with service 2.
  std::function<base::Result<control::UdsResponsePayload>()> ping;
  // Logs at fatal level and ends the process; in tests it returns and the task ends.
  std::function<void(const std::string&)> fatal;
  DownloadLimits limits;
  std::chrono::milliseconds commandLimit{120000};
  std::chrono::milliseconds retryPause{10000};
  std::chrono::milliseconds settle{2000};
};

// "{Success:true Message:... Version:... State:... CsvState:... GateType:...}"
std::string PingText(const control::UdsResponsePayload& p);

class Service2Installer {
 public:
  Service2Installer(logger::LoggerSync& log, Service2InstallerDeps deps, std::string binFileName,
                    std::string binFilePath, std::string serviceName, std::string serviceExecPath,
                    std::string serviceWorkingDir, std::string servicePath);
  ~Service2Installer();

  base::Result<VersionLines> getVersion(const std::string& url);
  // The offer read from the version file; set before Install.
  void SetOffer(const VersionLines& v);
  // When the unit is not running, installs, updates and starts it on a background task.
  void Install();
  void Stop();

  // Pings until service 2 answers idle; the fifth failed exchange is an error.
  base::Result<control::UdsResponsePayload> pingRoutine(std::chrono::milliseconds restartTime);
  base::Error downloadService(const std::string& mode);
  base::Error chmod(const std::string& filePath);
  base::Error createService();
  base::Error runService();
  bool isServiceRun();
  base::Result<bool> CompareFileMD5();
  bool downloadServiceRoutine(const std::string& mode);
  bool createServiceRoutine();
  bool runServiceRoutine();

  std::string UnitText() const;

  const std::string BinFileName;
  const std::string BinFilePath;
  std::string BinNewVersion;
  std::string BinFileUrl;
  std::string BinChecksum;

 private:
  base::Result<platform::CommandOutput> run(const std::vector<std::string>& argv);
  void installTask();

  logger::LoggerSync& log_;
  Service2InstallerDeps deps_;
  Downloader download_;
  const std::string serviceName;
  const std::string serviceExecPath;
  const std::string serviceWorkingDir;
  const std::string servicePath;
  logger::TaskGroup tasks_;
};

}  // namespace maintenance
