// A program kept installed and running as a systemd unit: installed when its unit is not running,
// brought to the offered version by checksum, started and checked. One installer, two
// configurations: the display front-end (a system unit, updated on a schedule) and service 2 (a
// user unit, asked over its socket whether it is idle).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/periods.h"
#include "base/timetext.h"
#include "control/service2.h"
#include "logger/logger.h"
#include "logger/task.h"
#include "maintenance/downloads.h"
#include "platform/process.h"
#include "security/frontend_install.h"

namespace maintenance {

// The front-end's update: downloaded some minutes before the time the gate parameters set,
// restarted at that time once loop 1 is free. The settings are read anew on every round.
struct Schedule {
  std::function<std::string()> text;              // OTAFESchedule, "YYYY-MM-DD hh:mm" UTC
  std::function<std::int64_t()> downloadMinutes;  // OTAFEDownload
  std::function<std::int64_t()> restartDelay;     // RestartFeDelay, seconds
  std::function<bool()> loop1Occupied;
  std::function<base::Error()> standby;
  std::function<base::SystemTime()> now = [] { return std::chrono::system_clock::now(); };
  std::string versionDir = "./";  // where version_manless.txt lives
  std::chrono::milliseconds period{periods::kFrontEndSchedule};
  std::chrono::milliseconds loopPoll{1000};  // while a vehicle stands on loop 1
  std::chrono::milliseconds afterRestart{5000};
};

// Everything in which the two units differ; made by FrontEndConfig and Service2Config.
struct ServiceConfig {
  std::string tag;          // begins every line of the install steps
  std::string title;        // "Manless FE service": whether it is installed
  std::string name;         // "manless FE service": its installation
  std::string runningText;  // the line of a started unit that needs no ping
  std::string taskName;
  std::string binFileName;
  std::string binFilePath;  // with its trailing separator
  std::string unitName;
  std::string unitPath;
  std::string unitText;
  // A system unit belongs to root: its executable and start script are left in the spool folder
  // for the root helper, which checks them again, installs them and writes the unit from its
  // template; the service user may only start that helper and start or stop the unit (polkit).
  // A user unit lives in folders of this user, which are made when missing.
  bool systemUnit = false;
  std::string digestName;  // in the mismatch lines
  base::Result<std::string> (*digest)(const std::string& path) = nullptr;
  bool trimVersionFile = false;
  std::string offerLabel;  // when set, the offer read is logged as "<label> Version extracted: ..."
  // An executable already there is kept at start-up, so a boot never updates it; only the
  // schedule replaces it.
  bool keepInstalledBinary = false;
  std::optional<std::string> startScriptUrl;  // fetched as start.sh beside the executable
  // Asked after a start until it answers idle; without it an active unit is enough.
  std::function<base::Result<control::UdsResponsePayload>()> ping;
  std::optional<Schedule> schedule;
};

// The display front-end in `folder`, its unit file in `unitDir`.
ServiceConfig FrontEndConfig(const std::string& folder, const std::string& unitDir, std::string startScriptUrl,
                             Schedule schedule);
// Service 2 in `folder`, its user unit file in `unitDir`.
ServiceConfig Service2Config(const std::string& folder, const std::string& unitDir,
                             std::function<base::Result<control::UdsResponsePayload>()> ping);

struct ServiceInstallerDeps {
  std::shared_ptr<platform::CommandRunner> runner;
  // Logs at fatal level and ends the process; in tests it returns and the task ends.
  std::function<void(const std::string&)> fatal;
  std::string tmpDir = "/tmp/";
  // A system unit's downloads wait here for the root helper (security/frontend_install.h).
  std::string spoolDir = std::string(security::kFrontEndSpool) + "/";
  DownloadLimits limits;
  std::chrono::milliseconds commandLimit{120000};
  std::chrono::milliseconds retryPause{10000};
  std::chrono::milliseconds settle{2000};  // after starting the unit, before checking it
  // When it holds a key, the executable and the start script are installed only with a
  // signature one of them verifies.
  std::shared_ptr<const security::UpdateKeys> keys;
};

// The unit's start script sits beside the front-end on the update server of the customer.
std::string StartScriptUrl(const std::string& versionFileUrl);
// A schedule text "YYYY-MM-DD hh:mm" read as UTC; anything else is an error.
base::Result<base::SystemTime> ParseFESchedule(const std::string& text);
// Due: now is after x, or now's local minute reads as x's UTC minute.
bool FEScheduleDue(base::SystemTime now, base::SystemTime x);
// "{Success:true Message:... Version:... State:... CsvState:... GateType:...}"
std::string PingText(const control::UdsResponsePayload& p);

class ServiceInstaller {
 public:
  ServiceInstaller(logger::LoggerSync& log, ServiceConfig cfg, ServiceInstallerDeps deps);
  ~ServiceInstaller();

  base::Result<VersionLines> getVersion(const std::string& url);
  // The offer read from the version file; set before Install.
  void SetOffer(const VersionLines& v);
  // When the unit is not running, installs, updates and starts it on a background task.
  void Install();
  // The update schedule's task; nothing for a unit without one.
  void StartScheduler();
  void Stop();

  // Each false when the task must end (stopped, or a fatal failure).
  bool downloadServiceRoutine(const std::string& mode);
  // Pings until the unit answers idle; the fifth failed exchange is an error.
  base::Result<control::UdsResponsePayload> pingRoutine(std::chrono::milliseconds restartTime);

 private:
  template <class... A>
  void infof(const std::string& f, const A&... a) {
    log_.Infof(cfg_.tag + f, a...);
  }
  template <class... A>
  void errorf(const std::string& f, const A&... a) {
    log_.Errorf(cfg_.tag + f, a...);
  }
  std::string L(const std::string& s) const { return cfg_.tag + s; }

  base::Result<platform::CommandOutput> run(const std::vector<std::string>& argv);
  std::vector<std::string> systemctl(const std::vector<std::string>& rest) const;
  void installTask();
  bool isServiceRun();
  base::Error downloadService(const std::string& mode);
  base::Result<std::string> fetch(const std::string& url, const std::string& part);
  base::Result<std::string> downloadToTmp(const std::string& url);
  base::Error stage(const std::string& file, const std::string& name, const std::string& signature);
  base::Error installAsRoot();
  base::Error moveOver(const std::string& part, const std::string& target);
  void fetchStartScript();
  base::Error chmod(const std::string& filePath);
  base::Result<bool> sameDigest(const std::string& path);
  base::Result<bool> CompareChecksum();
  void deleteCorrupt();
  base::Error createService();
  bool createServiceRoutine();
  base::Error runService();
  bool runServiceRoutine();
  void schedulerLoop();
  bool scheduledDownload();
  void restartTask();

  logger::LoggerSync& log_;
  const ServiceConfig cfg_;
  const ServiceInstallerDeps deps_;
  Downloader download_;
  VersionLines offer_;
  logger::TaskGroup tasks_;
};

}  // namespace maintenance
