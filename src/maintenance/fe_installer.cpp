/*
 * Installs a front-end program as a systemd unit and later replaces it at a scheduled minute, all
 * from background tasks in one task group. The install task downloads the binary if it is absent,
 * writes the unit file, starts the unit and starts over until systemctl reports it active. The
 * scheduler task polls a schedule text, fetches a checked binary ahead of that time, then spawns a
 * restart task that waits for loop 1 to be free. Downloads read the URL and checksum stored by
 * SetOffer, so an offer has to be set before one is needed. Pauses between steps are where a stop
 * request ends a task.
 */
#include "maintenance/fe_installer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "base/gofmt.h"
#include "maintenance/firmware.h"

namespace maintenance {
namespace {

// Seconds are dropped, so 12:30:05 and 12:30:59 give the same text. The text carries no zone,
// which is what lets FEScheduleDue compare a local time with a UTC one.
std::string MinuteText(const std::tm& t) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &t);
  return buf;
}

// The cast truncates: 10000 ms reads as "10" and 1500 ms as "1".
std::string Seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// The match ends at the first slash, question mark or hash after "://", so a port stays with the
// host while path and query are dropped. Input without a scheme leaves the root empty and the
// result is the bare path.
std::string StartScriptUrl(const std::string& versionFileUrl) {
  // scheme://host[:port] of the version file's server.
  static const std::regex origin(R"(^([A-Za-z][A-Za-z0-9+.-]*://[^/?#]+))");
  std::smatch m;
  std::string root = std::regex_search(versionFileUrl, m, origin) ? m[1].str() : "";
  return root + "/kiv-frontend/2.0.0/start.sh";
}

// The pattern is checked first, so each stoi sees only two or four digits and cannot throw. The
// ranges come second: 30 February has the right shape and is still refused by ymd.ok().
base::Result<base::SystemTime> ParseFESchedule(const std::string& text) {
  static const std::regex form(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return {{}, base::Error("cannot parse schedule \"" + text + "\"")};
  using namespace std::chrono;
  year_month_day ymd{year{std::stoi(m[1])}, month{static_cast<unsigned>(std::stoi(m[2]))},
                     day{static_cast<unsigned>(std::stoi(m[3]))}};
  int h = std::stoi(m[4]), mi = std::stoi(m[5]);
  // The clock holds about 1678 to 2262; a year outside a sane window would overflow it.
  const int y = static_cast<int>(ymd.year());
  if (!ymd.ok() || y < 1970 || y > 2199 || h > 23 || mi > 59)
    return {{}, base::Error("schedule \"" + text + "\": field out of range")};
  // sys_days is midnight UTC, so adding hours and minutes gives a UTC instant without consulting
  // the machine's zone.
  return {time_point_cast<system_clock::duration>(sys_days{ymd} + hours{h} + minutes{mi}), {}};
}

// The first test is strict and stays true from x onwards. The second compares wall-clock texts: on
// a UTC+7 machine an x of 10:00 UTC matches while the local clock reads 10:00, which is 03:00 UTC.
// That match lasts one minute, so a caller must poll more often than that to see it.
bool FEScheduleDue(base::SystemTime now, base::SystemTime x) {
  if (now > x) return true;
  std::time_t n = std::chrono::system_clock::to_time_t(now), xt = std::chrono::system_clock::to_time_t(x);
  std::tm local{}, utc{};
  // The _r forms fill the caller's struct instead of a shared static one, so tasks running side by
  // side cannot overwrite each other's result.
  localtime_r(&n, &local);
  gmtime_r(&xt, &utc);
  return MinuteText(local) == MinuteText(utc);
}

// Members are initialised in the order the class declares them, deps_ before download_. That is
// why the limits are read from deps_; the deps parameter has been moved from by then.
FEService::FEService(logger::LoggerSync& log, FEServiceDeps deps, std::string binFileName, std::string binFilePath,
                     std::string serviceName_, std::string serviceExecPath_, std::string serviceWorkingDir_,
                     std::string servicePath_)
    : BinFileName(std::move(binFileName)),
      BinFilePath(std::move(binFilePath)),
      log_(log),
      deps_(std::move(deps)),
      download_(deps_.limits),
      serviceName(std::move(serviceName_)),
      serviceExecPath(std::move(serviceExecPath_)),
      serviceWorkingDir(std::move(serviceWorkingDir_)),
      servicePath(std::move(servicePath_)) {}

FEService::~FEService() {
  // The tasks capture this and use log_, deps_ and download_, so they are stopped before the
  // members are destroyed.
  Stop();
}

void FEService::Stop() {
  tasks_.Stop();
}

// The paths are inserted as given, without quoting. Restart=always with RestartSec=3 has systemd
// bring the program back three seconds after it exits. User and group kiv must exist on the
// machine for the unit to start.
std::string FEService::UnitText() const {
  return "[Unit]\n\t\tDescription=Frontend "
         "service\n\t\tAfter=multi-user.target\n\t\t\n\t\t[Service]\n\t\tUser=kiv\n\t\t"
         "Group=kiv\n\t\tWorkingDirectory=" +
         serviceWorkingDir + "\n\t\tExecStart=" + serviceExecPath +
         "\n\t\tRestart=always\n\t\tRestartSec=3\n\t\t\n\t\t[Install]\n\t\tWantedBy=multi-user.target";
}

// All external commands of this class pass through here and so carry the same limit, 120000 ms
// unless the deps set another.
base::Result<platform::CommandOutput> FEService::run(const std::vector<std::string>& argv) {
  return deps_.runner->Run(argv, deps_.commandLimit);
}

// Nothing is stored here: the parsed lines affect downloads only after the caller hands them to
// SetOffer.
base::Result<VersionLines> FEService::getFEVersion(const std::string& url) {
  auto body = download_.Get(url);
  if (body.err) return {{}, body.err};
  auto v = ParseVersionLines(body.value, true);
  if (v.err) return v;
  log_.Infof("FE Version extracted: %s, URL: %s, Checksum: %s", v.value.version, v.value.url, v.value.checksum);
  return v;
}

// The three values form one set: the file from BinFileUrl must hash to BinChecksum, and
// restartTask records BinNewVersion. They are plain fields without a lock, so set them before
// starting the tasks that read them.
void FEService::SetOffer(const VersionLines& v) {
  BinNewVersion = v.version;
  BinFileUrl = v.url;
  BinChecksum = v.checksum;
}

// Both a command without error and the exact word "active" are required, so "inactive" and
// "activating" count as not running.
bool FEService::isFEServiceRun() {
  log_.Info("FE binary install: execute command systemctl " + std::string("is-active ") + serviceName);
  auto r = run({"systemctl", "is-active", serviceName});
  const char* ws = " \t\r\n";
  std::string out = r.value.output;
  // Trims "active\n" to "active". For output that is all blanks find_last_not_of gives npos, npos
  // + 1 wraps to 0 and the whole string is erased; the next erase then works on an empty string.
  out.erase(out.find_last_not_of(ws) + 1);
  out.erase(0, out.find_first_not_of(ws));
  bool running = !r.err && out == "active";
  if (running) {
    log_.Infof("FE binary install: service file %v is already running", servicePath);
  } else {
    log_.Infof("FE binary install: service file %v is not running", servicePath);
  }
  return running;
}

// The running check is made on the caller's thread; only the installation itself goes to a task.
void FEService::Install() {
  if (isFEServiceRun()) {
    log_.Info("FE binary install: Manless FE service is already installed, skip installation process");
    return;
  }
  log_.Info("FE binary install: Manless FE service is not installed");
  tasks_.Spawn("fe-install", [this] { installTask(); });
}

// A failed round starts again from the top. Finished work is not repeated, since an existing
// binary, an existing unit file and an active unit are each skipped by their step.
void FEService::installTask() {
  for (;;) {
    log_.Info("FE binary install: starting manless FE service installation");
    // Presence alone decides and no checksum is compared, so an older binary stays in place until
    // the scheduler replaces it.
    if (FileExists(BinFilePath, BinFileName).value) {
      log_.Info("FE binary install: binary already exists. Skipping download to prevent boot update.");
    } else {
      log_.Info("FE binary install: binary not found locally, running download service");
      if (!downloadFEServiceRoutine("normal")) return;
    }
    if (!createFEServiceRoutine()) return;
    if (!runFEServiceRoutine()) return;
    // A successful systemctl restart does not prove the program stays up. With the defaults the
    // check comes after 2 s while systemd waits 3 s before a new start, so a program that died at
    // once is not yet "active" again.
    if (!tasks_.Pause(deps_.settle)) return;
    if (isFEServiceRun()) break;
    log_.Infof(
        "FE binary install: there is a fatal error in creating manless FE service, restarting installation in %v "
        "seconds",
        Seconds(deps_.retryPause));
    if (!tasks_.Pause(deps_.retryPause)) return;
  }
  log_.Info("FE binary install: FE service is running successfully");
  log_.Info("FE binary install: manless FE service installation success, routine closed");
}

// Returns true only if the file was there and has been removed. Both callers ignore the answer
// because they pause and download again either way.
bool FEService::deleteCorrupt(const char* prefix) {
  auto exists = FileExists(BinFilePath, BinFileName);
  if (exists.err) {
    log_.Info(std::string(prefix) + "download service 'is downloaded' check failed");
    return false;
  }
  log_.Info(std::string(prefix) + "download service 'is downloaded' check success");
  log_.Info(std::string(prefix) + "download service file downloaded but corrupted");
  if (!exists.value) return false;
  if (auto err = DeleteFile(BinFilePath, BinFileName)) {
    log_.Error(std::string(prefix) + "download service delete file failed: ", err);
    return false;
  }
  log_.Info(std::string(prefix) + "download service delete file success " + BinFilePath + BinFileName);
  return true;
}

// There is no limit on attempts: the loop ends with true when the file on disk matches the offer,
// or with false when the task is stopped.
bool FEService::downloadFEServiceRoutine(const std::string& mode) {
  for (;;) {
    log_.Info("FE binary install: download service routine started");
    if (auto err = downloadFEService(mode)) {
      log_.Error("FE binary install: download service routine failed: ", err);
    } else {
      log_.Info("FE binary install: download service routine success");
      log_.Info("FE binary install: download service routine checking MD5 checksum");
      // In normal mode downloadFEService also succeeds for a file it merely found in place, so the
      // installed file is hashed here regardless.
      auto same = CompareFileSHA256Sum();
      if (same.err) {
        log_.Error("FE binary install: download service routine checking MD5 checksum failed: ", same.err);
      } else {
        log_.Info("FE binary install: download service routine checking MD5 checksum success");
        if (same.value) break;
        log_.Info("FE binary install: download service routine MD5 missmatch");
        // Needed for progress in normal mode: downloadFEService keeps a file it finds under the
        // target name, so the next round would otherwise hash the same bytes again.
        deleteCorrupt("FE binary install: ");
      }
    }
    if (tasks_.Stopped()) return false;
    log_.Info("FE binary install: download service routine sleeping for 10 seconds before retrying");
    if (!tasks_.Pause(deps_.retryPause)) return false;
  }
  log_.Info("FE binary install: download service routine MD5 match");
  log_.Info("FE binary install: download service routine finished");
  return true;
}

// On success the caller owns the file and has to move or delete it. mkstemp writes the chosen name
// over the six X characters in tmpl, so tmpl is the real path afterwards.
base::Result<std::string> FEService::downloadToTmp(const std::string& url) {
  std::string tmpl = deps_.tmpDir + BinFileName + "-XXXXXX";
  // Created exclusively and private to this user: a file already there is never reused.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return {{}, base::Error("create temporary file in " + deps_.tmpDir + ": " + std::strerror(errno))};
  ::close(fd);
  if (auto err = download_.ToFile(url, tmpl, 0600)) return {{}, err};
  return {tmpl, {}};
}

// A failed move deletes the source, so repeated attempts do not fill the temporary directory.
base::Error FEService::moveInto(const std::string& from, const std::string& to) {
  auto r = run({"sudo", "mv", from, to});
  if (r.err) ::unlink(from.c_str());
  return r.err;
}

// Any mode other than "force" accepts an existing target and only sees to its permission.
// Otherwise the file goes from the temporary directory to target.part and then to target, and an
// error on that way leaves the previous target in place.
base::Error FEService::downloadFEService(const std::string& mode) {
  log_.Info("FE binary install: download service in " + mode + " mode");
  const std::string target = BinFilePath + BinFileName;
  if (mode != "force") {
    if (FileExists(BinFilePath, BinFileName).value) {
      log_.Infof("FE binary install: binary file %v already exists, checking file permission\n", target);
      return chmod(target);
    }
    log_.Infof("FE binary install: binary file %v doesn't exist continue to download\n", target);
  }
  auto tmp = downloadToTmp(BinFileUrl);
  if (tmp.err) return tmp.err;
  // Checked before it goes anywhere near its final name, which is only ever given to a complete,
  // matching and executable file: the move across file systems copies, so it first lands under a
  // name of its own beside the target and is renamed over it in one step.
  auto sum = FileSHA256(tmp.value);
  // An unreadable file and a wrong checksum both discard the download but return different errors.
  // The texts are compared exactly, so letter case counts.
  if (sum.err || sum.value != BinChecksum) {
    ::unlink(tmp.value.c_str());
    if (sum.err) return sum.err;
    log_.Error("SHA256 checksum missmatch!");
    log_.Errorf("SHA256 checksum expected: %s", BinChecksum);
    log_.Errorf("SHA256 checksum got: %s", sum.value);
    return base::Error("checksum is not match");
  }
  const std::string part = target + ".part";
  if (auto err = moveInto(tmp.value, part)) return err;
  // If this fails the .part file stays behind; the move of the next attempt overwrites it.
  if (auto err = chmod(part)) return err;
  if (auto r = run({"sudo", "mv", part, target}); r.err) return r.err;
  fetchStartScript();
  return {};
}

// Runs once the binary is in place and returns nothing, so a failed script download does not undo
// or fail the update. In that case a start.sh already there is left as it was.
void FEService::fetchStartScript() {
  log_.Infof("FE binary install: downloading start.sh from %s", deps_.startScriptUrl);
  auto tmp = downloadToTmp(deps_.startScriptUrl);
  if (tmp.err) {
    log_.Errorf("FE binary install: error downloading start.sh: %v", tmp.err);
    return;
  }
  const std::string target = BinFilePath + "start.sh";
  (void)moveInto(tmp.value, target);
  (void)chmod(target);
  log_.Info("FE binary install: successfully downloaded and applied permissions to start.sh");
}

// If the permission cannot be read, the command is tried anyway. On failure deps_.fatal normally
// ends the process; the return after it serves callers whose fatal handler comes back.
base::Error FEService::chmod(const std::string& filePath) {
  auto x = OwnerExecutable(filePath);
  if (!x.err && x.value) {
    log_.Info("FE binary install: binary file already has executable permission: nothing to do");
    return {};
  }
  auto r = run({"sudo", "chmod", "0755", filePath});
  if (r.err) {
    deps_.fatal("Binary file chmod failed: " + r.err.Text());
    return r.err;
  }
  log_.Info("FE binary install: binary file set file as executable success");
  return {};
}

// An error means the file could not be hashed, false means it was hashed and differs. The retry
// loops delete the file only in the second case.
base::Result<bool> FEService::CompareFileSHA256Sum() {
  auto sum = FileSHA256(BinFilePath + BinFileName);
  if (sum.err) return {false, sum.err};
  if (sum.value == BinChecksum) return {true, {}};
  log_.Error("SHA256 checksum missmatch!");
  log_.Errorf("SHA256 checksum expected: %s", BinChecksum);
  log_.Errorf("SHA256 checksum got: %s", sum.value);
  return {false, {}};
}

// An existing unit file is kept whatever it contains, so changed paths take effect only once the
// old file has been removed.
base::Error FEService::createFEService() {
  auto exists = FileExists("", servicePath);
  if (!exists.err && exists.value) {
    log_.Infof("FE binary install: service file %s already exists. Skipping creation.\n", servicePath);
    return {};
  }
  // When the check itself failed, the code still goes on to open the file, and an error there is
  // the one reported.
  if (!exists.err) {
    log_.Infof("FE binary install: service file %v doesn't exist. Continue creating service file", servicePath);
  }
  const std::string text = UnitText();
  log_.Info("FE binary install: writing service file with content: " + text);
  int fd = ::open(servicePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  base::Error err;
  if (fd < 0) {
    err = base::Error("open " + servicePath + ": " + std::strerror(errno));
  } else {
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      err = base::Error("write " + servicePath + ": " + std::strerror(errno));
    ::close(fd);
  }
  if (err) {
    log_.Errorf("FE binary install: writing service file failed: %v\n", err);
    return err;
  }
  log_.Info("FE binary install: writing service file success");
  return {};
}

// Unlike the download and start steps this one is not retried: a unit file that cannot be written
// is fatal.
bool FEService::createFEServiceRoutine() {
  log_.Info("FE binary install: create service routine started");
  if (auto err = createFEService()) {
    deps_.fatal("FE binary install: create service failed: " + err.Text());
    return false;
  }
  log_.Info("FE binary install: create service routine finished");
  return true;
}

// The order matters: daemon-reload makes systemd read a new unit file before enable and restart
// refer to it. restart also starts a stopped unit, so the installer and the scheduled update share
// this sequence. The first failing step ends it.
base::Error FEService::runFEService() {
  const std::vector<std::vector<std::string>> steps = {
      {"daemon-reload"}, {"enable", serviceName}, {"restart", serviceName}};
  for (const auto& rest : steps) {
    std::string line;
    for (const auto& a : rest) line += (line.empty() ? "" : " ") + a;
    log_.Info("FE binary install: execute command " + std::string("systemctl ") + line);
    std::vector<std::string> argv{"sudo", "systemctl"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    if (auto r = run(argv); r.err) return r.err;
  }
  return {};
}

// An active unit is left alone, so a repeated installation round does not interrupt it. Failed
// starts are retried until the task is stopped.
bool FEService::runFEServiceRoutine() {
  for (;;) {
    log_.Info("FE binary install: run service routine started");
    if (isFEServiceRun()) {
      log_.Info("FE binary install: run service skipped, service is running");
      break;
    }
    auto err = runFEService();
    if (!err) break;
    log_.Error("FE binary install: run service failed: ", err);
    log_.Info("FE binary install: run service routine sleeping for 10 seconds before retrying");
    if (!tasks_.Pause(deps_.retryPause)) return false;
  }
  log_.Info("FE binary install: run service routine finished");
  return true;
}

void FEService::StartFEScheduler() {
  tasks_.Spawn("fe-scheduler", [this] { schedulerLoop(); });
}

// The two strings hold the schedule texts already handled, so one text triggers one download and
// one restart, and a changed text arms both again. They live only as long as this loop, so a
// process started after the scheduled time acts on that text once more.
void FEService::schedulerLoop() {
  std::string lastDownloaded, lastRestarted;
  while (tasks_.Pause(deps_.schedulerPeriod)) {
    const std::string text = deps_.schedule();
    // An empty or unreadable schedule is passed over quietly; the setting is read again on the
    // next pass.
    if (text.empty()) continue;
    auto s = ParseFESchedule(text);
    if (s.err) continue;
    const auto now = deps_.now();
    // A schedule of 10:00 with 30 download minutes makes the download due at 09:30.
    const auto d = s.value - std::chrono::minutes(deps_.downloadMinutes());
    if (text != lastDownloaded && FEScheduleDue(now, d)) {
      log_.Info("FE Scheduler: Time to download FE update");
      // Blocks until a matching file is installed, so the restart below cannot overtake the
      // download. False means the task was stopped.
      if (!scheduledDownload()) return;
      lastDownloaded = text;
    }
    // The clock is read again because the download may have taken long enough for the restart to
    // fall due in the same pass.
    if (text != lastRestarted && FEScheduleDue(deps_.now(), s.value)) {
      log_.Info("FE Scheduler: Time to restart FE service");
      // Marked before the restart runs, so a failed restart is not tried again for the same text.
      // The wait for loop 1 can be long, hence a task of its own.
      lastRestarted = text;
      tasks_.Spawn("fe-restart", [this] { restartTask(); });
    }
  }
}

// Uses force mode because the old binary is normally still there. The running program keeps its
// old file open after the rename, so the new one takes effect only at the restart.
bool FEService::scheduledDownload() {
  for (;;) {
    if (auto err = downloadFEService("force")) {
      log_.Errorf("FE Scheduler: download failed: %v, retrying in 10s", err);
    } else {
      log_.Info("FE Scheduler: download success, checking checksum");
      auto same = CompareFileSHA256Sum();
      if (same.err) {
        log_.Errorf("FE Scheduler: checking checksum failed: %v", same.err);
      } else if (same.value) {
        break;
      } else {
        log_.Info("FE Scheduler: checksum mismatch, deleting file and retrying");
        deleteCorrupt("FE binary install: ");
      }
    }
    if (!tasks_.Pause(deps_.retryPause)) return false;
  }
  log_.Info("FE Scheduler: checksum match, download finalized");
  return true;
}

void FEService::restartTask() {
  log_.Info("FE Scheduler: Waiting for loop 1 to be empty");
  for (;;) {
    while (deps_.loop1Occupied())
      if (!tasks_.Pause(deps_.loopPoll)) return;
    // Read anew in each round, so a changed setting applies at once. Zero or a negative value
    // becomes 3 seconds.
    std::int64_t delay = deps_.restartDelay();
    if (delay <= 0) delay = 3;
    if (!tasks_.Pause(std::chrono::seconds(delay))) return;
    // A vehicle standing on the loop after the delay sends the task back to waiting.
    if (!deps_.loop1Occupied()) break;
  }
  log_.Info("FE Scheduler: Loop 1 is empty, restarting service");
  if (auto err = runFEService()) {
    log_.Errorf("FE Scheduler: restart failed: %v", err);
    return;
  }
  log_.Info("FE Scheduler: restart success");
  // Without an offer there is no version to record, and the record is left alone. Otherwise both
  // front-end fields get the new version while the two manless fields keep their values.
  if (!BinNewVersion.empty()) {
    auto err = UpdateVersionManless(deps_.versionDir, [this](VersionManless& v) {
      v.FeCurrentVersion = BinNewVersion;
      v.FeOtaVersion = BinNewVersion;
    });
    if (err) {
      log_.Errorf("FE Scheduler: failed to update version_manless.txt: %v", err);
    } else {
      log_.Info("FE Scheduler: successfully updated version_manless.txt with new version");
    }
  }
  log_.Info("wait for 5 seconds");
  if (!tasks_.Pause(deps_.afterRestart)) return;
  // A vehicle that arrived during the pause keeps the current screen, because standby is then not
  // called.
  if (deps_.loop1Occupied()) {
    log_.Info("FE Scheduler: Loop 1 is not empty");
    return;
  }
  log_.Info("set UI to standby");
  (void)deps_.standby();
}

}  // namespace maintenance
