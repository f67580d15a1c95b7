/*
 * Brings a helper service up as a systemd user unit: it fetches the binary, writes the unit file,
 * starts the unit and waits until the service reports idle. Install asks systemctl first and, when
 * the unit is not active, leaves the rest to one background task that goes through the steps in
 * that order. Download, start and ping failures are retried after a pause, while a unit file that
 * cannot be written goes to the fatal handler. The task reads the offered address and checksum
 * without a lock, so SetOffer must come before Install. A pause that answers false ends the task.
 */
#include "maintenance/service2_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/gofmt.h"

namespace maintenance {
namespace {

const char* kTag = "Service 2 install: ";

std::string L(const std::string& s) {
  return kTag + s;
}

}  // namespace

std::string PingText(const control::UdsResponsePayload& p) {
  return base::Sprintf("{Success:%t Message:%s Version:%s State:%s CsvState:%s GateType:%s}", p.Success, p.Message,
                       p.Version, p.State, p.CsvState, p.GateType);
}

// Members are initialised in the order the class declares them: deps_ must stay declared before
// download_, which reads its limits. The binary's folder and name are joined without a separator,
// so the folder must end in one: "/a/" and "b" give "/a/b".
Service2Installer::Service2Installer(logger::LoggerSync& log, Service2InstallerDeps deps, std::string binFileName,
                                     std::string binFilePath, std::string serviceName_, std::string serviceExecPath_,
                                     std::string serviceWorkingDir_, std::string servicePath_)
    : BinFileName(std::move(binFileName)),
      BinFilePath(std::move(binFilePath)),
      log_(log),
      deps_(std::move(deps)),
      download_(deps_.limits),
      serviceName(std::move(serviceName_)),
      serviceExecPath(std::move(serviceExecPath_)),
      serviceWorkingDir(std::move(serviceWorkingDir_)),
      servicePath(std::move(servicePath_)) {}

// The background task works on this object through a captured this, so it is stopped before the
// members are destroyed.
Service2Installer::~Service2Installer() {
  Stop();
}

void Service2Installer::Stop() {
  tasks_.Stop();
}

// Restart and RestartSec make systemd start the service again 10 seconds after it ends. The
// Install section is what "enable" acts on, tying the unit to the user manager's default target. A
// change to this text does not reach a machine that already has the unit file, since createService
// leaves an existing one alone.
std::string Service2Installer::UnitText() const {
  return "[Unit]\nDescription=Manless Service 2\nAfter=multi-user.target network.target sound.target\n\n[Service]\n"
         "WorkingDirectory=" +
         serviceWorkingDir + "\nExecStart=" + serviceExecPath +
         "\nRestart=always\nRestartSec=10\n\n[Install]\nWantedBy=default.target ";
}

base::Result<platform::CommandOutput> Service2Installer::run(const std::vector<std::string>& argv) {
  return deps_.runner->Run(argv, deps_.commandLimit);
}

base::Result<VersionLines> Service2Installer::getVersion(const std::string& url) {
  auto body = download_.Get(url);
  if (body.err) return {{}, body.err};
  return ParseVersionLines(body.value, false);
}

// The checksum decides later whether a binary on disk is kept or replaced; the version takes no
// part in that decision.
void Service2Installer::SetOffer(const VersionLines& v) {
  BinNewVersion = v.version;
  BinFileUrl = v.url;
  BinChecksum = v.checksum;
}

// Just the exact word "active" counts as running. "activating", "failed", an empty output or a
// command error all count as not running.
bool Service2Installer::isServiceRun() {
  log_.Info(L("execute command systemctl ") + "--user " + "is-active " + serviceName);
  auto r = run({"systemctl", "--user", "is-active", serviceName});
  const char* ws = " \t\r\n";
  std::string out = r.value.output;
  // The output ends in a newline, so "active\n" must be trimmed before the comparison. For blank
  // output find_last_not_of gives npos, npos + 1 wraps to 0, and the whole text is erased.
  out.erase(out.find_last_not_of(ws) + 1);
  out.erase(0, out.find_first_not_of(ws));
  bool running = !r.err && out == "active";
  if (running) {
    log_.Infof("Service 2 install: service file %v is already running", servicePath);
  } else {
    log_.Infof("Service 2 install: service file %v is not running", servicePath);
  }
  return running;
}

// The state query runs on the caller's thread and can hold it for as long as systemctl takes; the
// steps after it run in the background. An active unit ends the matter here, whatever version is
// offered.
void Service2Installer::Install() {
  if (isServiceRun()) {
    log_.Info(L("Manless service 2 is already installed, skip installation process"));
    return;
  }
  log_.Info(L("Manless service 2 is not installed"));
  tasks_.Spawn("service2-install", [this] { installTask(); });
}

// A failed ping starts the round again from the download, but finished work is skipped: a binary
// with the right checksum, an existing unit file and an active unit are left as they are. A step
// answering false ends the task, because it was stopped or the fatal handler returned.
void Service2Installer::installTask() {
  for (;;) {
    log_.Info(L("starting manless service 2 installation"));
    if (!downloadServiceRoutine("normal")) return;
    if (!createServiceRoutine()) return;
    if (!runServiceRoutine()) return;
    // Gives the freshly started service time to get ready before the first ping, 2 seconds by
    // default.
    if (!tasks_.Pause(deps_.settle)) return;
    auto answer = pingRoutine(deps_.retryPause);
    // A stop during the ping also comes back as an error, so it is checked first; otherwise it
    // would be logged as a failed installation.
    if (tasks_.Stopped()) return;
    if (!answer.err) {
      log_.Infof("Service 2 install: ping response %v", PingText(answer.value));
      break;
    }
    log_.Infof(
        "Service 2 install: there is a fatal error in creating manless service 2 %v, restarting installation in "
        "%v seconds",
        answer.err, std::chrono::duration_cast<std::chrono::seconds>(deps_.retryPause).count());
    if (!tasks_.Pause(deps_.retryPause)) return;
  }
  log_.Info(L("manless service 2 installation success, routine closed"));
}

// Failed exchanges are limited, busy answers are not: a service that answers with a state other
// than "idle" is asked again until it is idle or the task is stopped.
base::Result<control::UdsResponsePayload> Service2Installer::pingRoutine(std::chrono::milliseconds restartTime) {
  int failures = 0;
  control::UdsResponsePayload last;
  for (;;) {
    log_.Info(L("ping routine started"));
    auto r = deps_.ping();
    if (r.err) {
      log_.Errorf("Service 2 install: ping routine failed: %v or manless service 2 is not running", r.err);
      // Tested before counting: failures one to four raise the counter to 4, and the fifth finds 4
      // > 3 and gives up. A busy answer in between does not reset the counter.
      if (failures > 3) {
        log_.Error(L("ping routine maximum retry reached, aborting"));
        return {{}, r.err};
      }
      ++failures;
    } else if (r.value.State == "idle") {
      last = r.value;
      break;
    }
    log_.Info(L("ping routine manless service 2 state is busy, retrying in 10 second"));
    if (!tasks_.Pause(restartTime)) return {{}, base::Error("stopped")};
  }
  log_.Info(L("ping routine manless service 2 state is idle, continue"));
  log_.Info(L("ping routine finished"));
  return {last, {}};
}

// Repeats until the file under the executable's name has the offered checksum. This is also how an
// older binary is replaced in normal mode: the first round keeps the file, finds another checksum
// and deletes it, and after the pause the second round finds none and downloads the offer.
bool Service2Installer::downloadServiceRoutine(const std::string& mode) {
  for (;;) {
    log_.Info(L("download service routine started"));
    if (auto err = downloadService(mode)) {
      log_.Error(L("download service routine failed: "), err);
    } else {
      log_.Info(L("download service routine success"));
      log_.Info(L("download service routine checking MD5 checksum"));
      // Needed although a fresh download has been checked already: in normal mode an existing file
      // is accepted without looking at its content.
      auto same = CompareFileMD5();
      // A file that could not be read is not deleted; the check is simply tried again after the
      // pause.
      if (same.err) {
        log_.Error(L("download service routine checking MD5 checksum failed: "), same.err);
      } else {
        log_.Info(L("download service routine checking MD5 checksum success"));
        if (same.value) break;
        log_.Info(L("download service routine MD5 missmatch"));
        // Cleaned where it was checked, so the next round downloads it again.
        auto exists = FileExists(BinFilePath, BinFileName);
        if (exists.err) {
          log_.Info(L("download service 'is downloaded' check failed"));
        } else {
          log_.Info(L("download service 'is downloaded' check success"));
          log_.Info(L("download service file downloaded but corrupted"));
          if (exists.value) {
            if (auto err = DeleteFile(BinFilePath, BinFileName)) {
              log_.Error(L("download service delete file failed: "), err);
            } else {
              log_.Info(L("download service delete file success ") + BinFilePath + BinFileName);
            }
          }
        }
      }
    }
    if (tasks_.Stopped()) return false;
    log_.Info(L("download service routine sleeping for 10 seconds before retrying"));
    if (!tasks_.Pause(deps_.retryPause)) return false;
  }
  log_.Info(L("download service routine MD5 match"));
  log_.Info(L("download service routine finished"));
  return true;
}

// Any mode other than "force" is satisfied by an existing file and just makes it executable.
// Otherwise the order is download, checksum, permission, rename, so the final name appears with
// everything done.
base::Error Service2Installer::downloadService(const std::string& mode) {
  log_.Info(L("download service in ") + mode + " mode");
  const std::string target = BinFilePath + BinFileName;
  if (mode != "force") {
    if (FileExists(BinFilePath, BinFileName).value) {
      log_.Infof("Service 2 install: binary file %v already exists, checking file permission\n", target);
      return chmod(target);
    }
    log_.Infof("Service 2 install: binary file %v doesn't exist continue to download\n", target);
  }
  std::error_code ec;
  // The error is not looked at here: without the folder, the download has nowhere to write and
  // reports the failure itself.
  std::filesystem::create_directories(BinFilePath, ec);
  // Under a name of its own until it is complete and matches: a download cut short never stands
  // under the executable's name, where the next start would take it for installed.
  const std::string part = target + ".part";
  if (auto err = download_.ToFile(BinFileUrl, part)) return err;
  auto sum = FileMD5(part);
  // The checksums are compared as text, so the offer must be spelled exactly as FileMD5 writes it,
  // letter case included.
  if (sum.err || sum.value != BinChecksum) {
    ::unlink(part.c_str());
    if (sum.err) return sum.err;
    log_.Error("MD5 checksum missmatch!");
    log_.Errorf("MD5 checksum expected: %s", BinChecksum);
    log_.Errorf("MD5 checksum got: %s", sum.value);
    return base::Error("checksum is not match");
  }
  // Done under the temporary name, so the executable's name never stands for a fresh file that
  // cannot be run yet.
  if (auto err = chmod(part)) return err;
  // Both names are in the same folder, so the rename replaces an old binary in one step, and a
  // process still running the old file keeps it.
  if (::rename(part.c_str(), target.c_str()) != 0) {
    base::Error err("rename " + part + ": " + std::strerror(errno));
    ::unlink(part.c_str());
    return err;
  }
  // The rename is a change to the folder, so the folder is what gets flushed. An error here comes
  // with the new binary already in place; the next normal round finds it and goes on to the
  // checksum.
  return SyncDir(BinFilePath);
}

// The permission is looked at first, so a file that is already executable is not touched. A failed
// change goes to the fatal handler, and the error is returned just when that handler returns.
base::Error Service2Installer::chmod(const std::string& filePath) {
  auto x = OwnerExecutable(filePath);
  if (!x.err && x.value) {
    log_.Info(L("binary file already has executable permission: nothing to do"));
    return {};
  }
  // The leading colons are needed: inside this class plain chmod names the method, not the system
  // call.
  if (::chmod(filePath.c_str(), 0755) != 0) {
    base::Error err("chmod " + filePath + ": " + std::strerror(errno));
    deps_.fatal("Binary file chmod failed: " + err.Text());
    return err;
  }
  log_.Info(L("binary file set file as executable success"));
  return {};
}

// Keeps two outcomes apart: an error means the file could not be read, false without an error
// means it was read and differs. The download routine deletes the file just in the second case.
base::Result<bool> Service2Installer::CompareFileMD5() {
  auto sum = FileMD5(BinFilePath + BinFileName);
  if (sum.err) return {false, sum.err};
  if (sum.value == BinChecksum) return {true, {}};
  log_.Error("MD5 checksum missmatch!");
  log_.Errorf("MD5 checksum expected: %s", BinChecksum);
  log_.Errorf("MD5 checksum got: %s", sum.value);
  return {false, {}};
}

base::Error Service2Installer::createService() {
  auto exists = FileExists("", servicePath);
  // An existing unit file is kept without comparing its content. When the check itself fails, the
  // code goes on to write, and opening the file then shows whether the path is usable.
  if (!exists.err && exists.value) {
    log_.Infof("Service 2 install: service file %s already exists. Skipping creation.\n", servicePath);
    return {};
  }
  if (!exists.err) {
    log_.Infof("Service 2 install: service file %v doesn't exist. Continue creating service file", servicePath);
  }
  const std::string text = UnitText();
  log_.Info(L("writing service file with content: ") + text);
  // The user's unit folder does not exist before the first user unit.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(servicePath).parent_path(), ec);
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
    log_.Errorf("Service 2 install: writing service file failed: %v\n", err);
    return err;
  }
  log_.Info(L("writing service file success"));
  return {};
}

// Has no retry, unlike the download and start steps: a failure goes straight to the fatal handler,
// and false is reached just when that handler returns.
bool Service2Installer::createServiceRoutine() {
  log_.Info(L("create service routine started"));
  if (auto err = createService()) {
    deps_.fatal(L("create service failed: ") + err.Text());
    return false;
  }
  log_.Info(L("create service routine finished"));
  return true;
}

// The order matters: daemon-reload makes systemd read the new unit file, enable then links it for
// later starts, and restart brings it up now. Restart also starts a stopped unit. The first
// command that fails ends the sequence, and the caller's retry begins again at daemon-reload.
base::Error Service2Installer::runService() {
  const std::vector<std::vector<std::string>> steps = {
      {"daemon-reload"}, {"enable", serviceName}, {"restart", serviceName}};
  for (const auto& rest : steps) {
    std::string line;
    for (const auto& a : rest) line += (line.empty() ? "" : " ") + a;
    log_.Info(L("execute command ") + "systemctl " + "--user " + line);
    std::vector<std::string> argv{"systemctl", "--user"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    if (auto r = run(argv); r.err) return r.err;
  }
  return {};
}

// Asks for the state at the top of each round, so a unit that became active after a failed attempt
// is not restarted. Commands without an error are enough to finish here; whether the service
// really answers is left to the ping that follows.
bool Service2Installer::runServiceRoutine() {
  for (;;) {
    log_.Info(L("run service routine started"));
    if (isServiceRun()) {
      log_.Info(L("run service skipped, service is running"));
      break;
    }
    auto err = runService();
    if (!err) break;
    log_.Error(L("run service failed: "), err);
    log_.Info(L("run service routine sleeping for 10 seconds before retrying"));
    if (!tasks_.Pause(deps_.retryPause)) return false;
  }
  log_.Info(L("run service routine finished"));
  return true;
}

}  // namespace maintenance
