/*
 * Keeps one systemd unit installed and running, with a ServiceConfig supplying whatever differs
 * between the two units. Install checks the unit and, if it is down, spawns a task that goes
 * through download, unit file, start and a final check, beginning again after a pause when that
 * check fails. A second task watches the schedule, forces a download ahead of the set time and
 * spawns a restart that waits for loop 1. These tasks share offer_, which names the URL, checksum
 * and version to install, and they sleep through tasks_.Pause, whose false answer means stop and
 * is passed up as a plain return.
 */
#include "maintenance/service_installer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "base/gofmt.h"
#include "maintenance/firmware.h"

namespace maintenance {
namespace {

// Cuts the time to whole minutes, so two times compare equal as text when they differ only in
// seconds.
std::string MinuteText(const std::tm& t) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &t);
  return buf;
}

// For log lines only: words are not quoted, and commands are run from the argv vector, not from
// this text.
std::string Join(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
  return line;
}

}  // namespace

// No ping is set here, so after a start an active unit is enough. The folder must end with a
// separator, since the file name is appended to it directly.
ServiceConfig FrontEndConfig(const std::string& folder, const std::string& unitDir, std::string startScriptUrl,
                             Schedule schedule) {
  ServiceConfig c;
  c.tag = "FE binary install: ";
  c.title = "Manless FE service";
  c.name = "manless FE service";
  c.runningText = "FE service is running successfully";
  c.taskName = "fe-install";
  c.binFileName = "kiv-frontend";
  c.binFilePath = folder;
  c.unitName = "frontend.service";
  c.unitPath = unitDir + "/" + c.unitName;
  c.unitText = security::FrontEndUnitText(folder);
  c.systemUnit = true;
  c.digestName = "SHA256";
  c.digest = FileSHA256;
  c.trimVersionFile = true;
  c.offerLabel = "FE";
  c.keepInstalledBinary = true;
  c.startScriptUrl = std::move(startScriptUrl);
  c.schedule = std::move(schedule);
  return c;
}

// keepInstalledBinary stays false, so an executable already on disk is still compared with the
// offered checksum during an installation. No schedule is set, so StartScheduler does nothing for
// this unit.
ServiceConfig Service2Config(const std::string& folder, const std::string& unitDir,
                             std::function<base::Result<control::UdsResponsePayload>()> ping) {
  ServiceConfig c;
  c.tag = "Service 2 install: ";
  c.title = "Manless service 2";
  c.name = "manless service 2";
  c.taskName = "service2-install";
  c.binFileName = "manless2";
  c.binFilePath = folder;
  c.unitName = "manless2.service";
  c.unitPath = unitDir + "/" + c.unitName;
  // The unit names its working folder without the trailing separator.
  const std::string workingDir = folder.ends_with('/') ? folder.substr(0, folder.size() - 1) : folder;
  // With folder "/x/" the unit gets WorkingDirectory=/x and ExecStart=/x/manless2. The
  // executable's name is spelled out in this text, so it has to change together with binFileName.
  c.unitText =
      "[Unit]\nDescription=Manless Service 2\nAfter=multi-user.target network.target sound.target\n\n"
      "[Service]\nWorkingDirectory=" +
      workingDir + "\nExecStart=" + folder +
      "manless2\nRestart=always\nRestartSec=10\n\n[Install]\nWantedBy=default.target ";
  c.digestName = "MD5";
  c.digest = FileMD5;
  c.ping = std::move(ping);
  return c;
}

std::string StartScriptUrl(const std::string& versionFileUrl) {
  // scheme://host[:port] of the version file's server.
  static const std::regex origin(R"(^([A-Za-z][A-Za-z0-9+.-]*://[^/?#]+))");
  std::smatch m;
  std::string root = std::regex_search(versionFileUrl, m, origin) ? m[1].str() : "";
  return root + "/kiv-frontend/2.0.0/start.sh";
}

base::Result<base::SystemTime> ParseFESchedule(const std::string& text) {
  // Fixed digit counts guarantee that each std::stoi below gets two or four digits and cannot
  // throw.
  static const std::regex form(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return {{}, base::Error("cannot parse schedule \"" + text + "\"")};
  using namespace std::chrono;
  year_month_day ymd{year{std::stoi(m[1])}, month{static_cast<unsigned>(std::stoi(m[2]))},
                     day{static_cast<unsigned>(std::stoi(m[3]))}};
  int h = std::stoi(m[4]), mi = std::stoi(m[5]);
  // The clock holds about 1678 to 2262; a year outside a sane window would overflow it.
  const int y = static_cast<int>(ymd.year());
  // The pattern accepts any digits, so values are checked here: ymd.ok() refuses month 13 or 30
  // February, and hour 24 or minute 60 fail the last two tests.
  if (!ymd.ok() || y < 1970 || y > 2199 || h > 23 || mi > 59)
    return {{}, base::Error("schedule \"" + text + "\": field out of range")};
  return {time_point_cast<system_clock::duration>(sys_days{ymd} + hours{h} + minutes{mi}), {}};
}

bool FEScheduleDue(base::SystemTime now, base::SystemTime x) {
  // Once x has passed it stays due, so a caller that polls less often than once a minute still
  // catches it. Callers must remember what they have already handled.
  if (now > x) return true;
  std::time_t n = std::chrono::system_clock::to_time_t(now), xt = std::chrono::system_clock::to_time_t(x);
  std::tm local{}, utc{};
  localtime_r(&n, &local);
  gmtime_r(&xt, &utc);
  // In a zone two hours ahead of UTC, an x of 03:00 UTC is already due at 01:00 UTC, because the
  // local clock then reads 03:00. In a zone behind UTC the test above answers first.
  return MinuteText(local) == MinuteText(utc);
}

std::string PingText(const control::UdsResponsePayload& p) {
  return base::Sprintf("{Success:%t Message:%s Version:%s State:%s CsvState:%s GateType:%s}", p.Success, p.Message,
                       p.Version, p.State, p.CsvState, p.GateType);
}

// download_ is built from the member deps_, as the parameter has been moved from by then. This
// relies on deps_ being declared before download_ in the class.
ServiceInstaller::ServiceInstaller(logger::LoggerSync& log, ServiceConfig cfg, ServiceInstallerDeps deps)
    : log_(log), cfg_(std::move(cfg)), deps_(std::move(deps)), download_(deps_.limits) {}

// The background tasks work on this object, so they are stopped before its members are destroyed.
ServiceInstaller::~ServiceInstaller() {
  Stop();
}

void ServiceInstaller::Stop() {
  tasks_.Stop();
}

base::Result<platform::CommandOutput> ServiceInstaller::run(const std::vector<std::string>& argv) {
  return deps_.runner->Run(argv, deps_.commandLimit);
}

// For a user unit {"restart", "manless2.service"} becomes "systemctl --user restart
// manless2.service"; for a system unit "--user" is left out.
std::vector<std::string> ServiceInstaller::systemctl(const std::vector<std::string>& rest) const {
  std::vector<std::string> argv{"systemctl"};
  if (!cfg_.systemUnit) argv.push_back("--user");
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// Only reads and returns the offer. Nothing is stored until the caller hands it to SetOffer, so a
// failed read leaves the current offer in place.
base::Result<VersionLines> ServiceInstaller::getVersion(const std::string& url) {
  auto body = download_.Get(url);
  if (body.err) return {{}, body.err};
  auto v = ParseVersionLines(body.value, cfg_.trimVersionFile);
  if (v.err || cfg_.offerLabel.empty()) return v;
  log_.Infof(cfg_.offerLabel + " Version extracted: %s, URL: %s, Checksum: %s", v.value.version, v.value.url,
             v.value.checksum);
  return v;
}

// The tasks read offer_ without a lock, so it has to be in place before one of them starts.
void ServiceInstaller::SetOffer(const VersionLines& v) {
  offer_ = v;
}

bool ServiceInstaller::isServiceRun() {
  // Asking needs no root, even for a system unit.
  const auto argv = systemctl({"is-active", cfg_.unitName});
  log_.Info(L("execute command ") + Join(argv));
  auto r = run(argv);
  const char* ws = " \t\r\n";
  std::string out = r.value.output;
  // For output that is all white space find_last_not_of gives npos, and npos + 1 wraps to 0, so
  // the whole text is erased rather than an exception thrown.
  out.erase(out.find_last_not_of(ws) + 1);
  out.erase(0, out.find_first_not_of(ws));
  // Only the exact word counts: "activating" or "failed" is treated as not running, and so is a
  // command that could not be run.
  bool running = !r.err && out == "active";
  if (running) {
    infof("service file %v is already running", cfg_.unitPath);
  } else {
    infof("service file %v is not running", cfg_.unitPath);
  }
  return running;
}

void ServiceInstaller::Install() {
  // A running unit is left alone even when the offer is newer; the checksum is compared only on
  // the installation path.
  if (isServiceRun()) {
    log_.Info(L(cfg_.title + " is already installed, skip installation process"));
    return;
  }
  log_.Info(L(cfg_.title + " is not installed"));
  tasks_.Spawn(cfg_.taskName, [this] { installTask(); });
}

void ServiceInstaller::installTask() {
  // Each round repeats all steps, but those already done are short: a matching executable is not
  // downloaded again and an existing unit file is not rewritten.
  for (;;) {
    log_.Info(L("starting " + cfg_.name + " installation"));
    if (cfg_.keepInstalledBinary && FileExists(cfg_.binFilePath, cfg_.binFileName).value) {
      log_.Info(L("binary already exists. Skipping download to prevent boot update."));
    } else {
      if (cfg_.keepInstalledBinary) log_.Info(L("binary not found locally, running download service"));
      // In "normal" mode a file already present is not replaced straight away. If its checksum
      // differs from the offer, the routine deletes it and the next round downloads the new one.
      if (!downloadServiceRoutine("normal")) return;
    }
    if (!createServiceRoutine()) return;
    if (!runServiceRoutine()) return;
    // A successful restart command does not prove that the program stays up, so it gets a moment
    // before it is checked.
    if (!tasks_.Pause(deps_.settle)) return;
    base::Error why;
    if (cfg_.ping) {
      auto answer = pingRoutine(deps_.retryPause);
      // pingRoutine also returns an error when it is stopped. Testing for that first keeps a
      // shutdown from being logged as a failed installation.
      if (tasks_.Stopped()) return;
      if (!answer.err) {
        infof("ping response %v", PingText(answer.value));
        break;
      }
      why = answer.err;
    } else if (isServiceRun()) {
      log_.Info(L(cfg_.runningText));
      break;
    }
    // Derived from retryPause so that the log names the real wait: 10000 ms is printed as 10.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deps_.retryPause).count();
    if (why) {
      infof("there is a fatal error in creating %s %v, restarting installation in %v seconds", cfg_.name, why, seconds);
    } else {
      infof("there is a fatal error in creating %s, restarting installation in %v seconds", cfg_.name, seconds);
    }
    if (!tasks_.Pause(deps_.retryPause)) return;
  }
  log_.Info(L(cfg_.name + " installation success, routine closed"));
}

base::Result<control::UdsResponsePayload> ServiceInstaller::pingRoutine(std::chrono::milliseconds restartTime) {
  if (!cfg_.ping) return {{}, base::Error("no ping for " + cfg_.unitName)};
  // Counts failed exchanges over the whole call; a busy answer in between does not reset it. Busy
  // answers themselves are not limited, so a unit that stays busy is asked until the task is
  // stopped.
  int failures = 0;
  control::UdsResponsePayload last;
  for (;;) {
    log_.Info(L("ping routine started"));
    auto r = cfg_.ping();
    if (r.err) {
      errorf("ping routine failed: %v or %s is not running", r.err, cfg_.name);
      // Tested before the increment: failures one to four see 0 to 3 and go on, the fifth sees 4
      // and gives up.
      if (failures > 3) {
        log_.Error(L("ping routine maximum retry reached, aborting"));
        return {{}, r.err};
      }
      ++failures;
    } else if (r.value.State == "idle") {
      last = r.value;
      break;
    }
    log_.Info(L("ping routine " + cfg_.name + " state is busy, retrying in 10 second"));
    if (!tasks_.Pause(restartTime)) return {{}, base::Error("stopped")};
  }
  log_.Info(L("ping routine " + cfg_.name + " state is idle, continue"));
  log_.Info(L("ping routine finished"));
  return {last, {}};
}

// Returns nothing because the callers retry either way; a check or deletion that fails is only
// logged.
void ServiceInstaller::deleteCorrupt() {
  auto exists = FileExists(cfg_.binFilePath, cfg_.binFileName);
  if (exists.err) {
    log_.Info(L("download service 'is downloaded' check failed"));
    return;
  }
  log_.Info(L("download service 'is downloaded' check success"));
  log_.Info(L("download service file downloaded but corrupted"));
  if (!exists.value) return;
  if (auto err = DeleteFile(cfg_.binFilePath, cfg_.binFileName)) {
    log_.Error(L("download service delete file failed: "), err);
    return;
  }
  log_.Info(L("download service delete file success ") + cfg_.binFilePath + cfg_.binFileName);
}

bool ServiceInstaller::downloadServiceRoutine(const std::string& mode) {
  for (;;) {
    log_.Info(L("download service routine started"));
    if (auto err = downloadService(mode)) {
      log_.Error(L("download service routine failed: "), err);
    } else {
      log_.Info(L("download service routine success"));
      log_.Info(L("download service routine checking " + cfg_.digestName + " checksum"));
      // Reads the file under its final name, so an executable that was already there, which
      // downloadService does not compare, is checked as well.
      auto same = CompareChecksum();
      if (same.err) {
        log_.Error(L("download service routine checking " + cfg_.digestName + " checksum failed: "), same.err);
      } else {
        log_.Info(L("download service routine checking " + cfg_.digestName + " checksum success"));
        if (same.value) break;
        log_.Info(L("download service routine " + cfg_.digestName + " missmatch"));
        // Cleaned where it was checked, so the next round downloads it again.
        deleteCorrupt();
      }
    }
    // Checked before the log line, so that a stop does not announce a retry that will not come.
    if (tasks_.Stopped()) return false;
    log_.Info(L("download service routine sleeping for 10 seconds before retrying"));
    if (!tasks_.Pause(deps_.retryPause)) return false;
  }
  log_.Info(L("download service routine " + cfg_.digestName + " match"));
  log_.Info(L("download service routine finished"));
  return true;
}

base::Error ServiceInstaller::downloadService(const std::string& mode) {
  log_.Info(L("download service in ") + mode + " mode");
  const std::string target = cfg_.binFilePath + cfg_.binFileName;
  // "force" skips the test for an existing file, which is how the schedule replaces an installed
  // executable. Other modes leave that file alone and only see to its permission.
  if (mode != "force") {
    if (FileExists(cfg_.binFilePath, cfg_.binFileName).value) {
      infof("binary file %v already exists, checking file permission\n", target);
      return chmod(target);
    }
    infof("binary file %v doesn't exist continue to download\n", target);
  }
  // The executable's name is only ever given to a complete, matching and executable file: it
  // stands under a name of its own beside the target until then, or the next start would take a
  // download cut short for installed.
  const std::string part = target + ".part";
  auto file = fetch(offer_.url, part);
  if (file.err) return file.err;
  // The digest needs just the local file, so it comes before the signature check, which is also
  // given the downloader. A file failing either check is removed and never reaches the target
  // name.
  auto same = sameDigest(file.value);
  if (same.err || !same.value) {
    ::unlink(file.value.c_str());
    return same.err ? same.err : base::Error("checksum is not match");
  }
  std::string signature;
  if (auto err = CheckSignature(download_, deps_.keys.get(), offer_.url, file.value, &signature)) {
    ::unlink(file.value.c_str());
    return err;
  }
  if (cfg_.systemUnit) {
    // The root helper checks the staged files again and installs them together.
    if (auto err = stage(file.value, security::kSpoolBinary, signature)) return err;
    // A start script that cannot be fetched or verified is logged and does not fail the update. It
    // must be staged before the helper runs, because one run of the helper installs both files.
    if (cfg_.startScriptUrl) fetchStartScript();
    return installAsRoot();
  }
  // Permission is set while the file still has its ".part" name, so the rename exposes an
  // executable that is ready to run.
  if (auto err = chmod(part)) return err;
  if (auto err = moveOver(part, target)) return err;
  if (cfg_.startScriptUrl) fetchStartScript();
  return {};
}

// Where a download lands first: for a system unit a private file in the temporary folder (the
// executable's folder is not ours to write), else the part file itself.
base::Result<std::string> ServiceInstaller::fetch(const std::string& url, const std::string& part) {
  if (cfg_.systemUnit) return downloadToTmp(url);
  std::error_code ec;
  // The error code is taken only to keep this call from throwing; it is not examined here.
  std::filesystem::create_directories(cfg_.binFilePath, ec);
  if (auto err = download_.ToFile(url, part)) return {{}, err};
  return {part, {}};
}

base::Result<std::string> ServiceInstaller::downloadToTmp(const std::string& url) {
  const std::string dir = cfg_.systemUnit ? deps_.spoolDir : deps_.tmpDir;
  if (cfg_.systemUnit) ::mkdir(dir.c_str(), 0700);  // the package makes it; a test's root may not have it
  // mkstemp overwrites the six X characters in place, so from then on tmpl holds the name of the
  // real file.
  std::string tmpl = dir + cfg_.binFileName + "-XXXXXX";
  // Created exclusively and private to this user: a file already there is never reused.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return {{}, base::Error("create temporary file in " + dir + ": " + std::strerror(errno))};
  ::close(fd);
  if (auto err = download_.ToFile(url, tmpl, 0600)) return {{}, err};
  return {tmpl, {}};
}

// A checked download takes its name in the spool, with what the root helper checks it by: the
// checksum of the executable and, with keys, the signature that verified.
base::Error ServiceInstaller::stage(const std::string& file, const std::string& name, const std::string& signature) {
  // Writes a small file under a ".new" name and renames it, so a reader of path sees the old text
  // or the complete new one. Unlinking first clears a leftover that O_EXCL would otherwise refuse
  // to open.
  auto put = [&](const std::string& path, const std::string& text) -> base::Error {
    const std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error("create " + tmp + ": " + std::strerror(errno));
    // A short write counts as a failure, so a cut-off checksum or signature never takes the final
    // name.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return base::Error("write " + path + ": " + std::strerror(errno));
    }
    return {};
  };
  const std::string spooled = deps_.spoolDir + name;
  // A system unit's download already lies in the spool folder, so this rename stays within one
  // folder and replaces an earlier staged file in one step.
  if (::rename(file.c_str(), spooled.c_str()) != 0) {
    base::Error err("rename " + file + ": " + std::strerror(errno));
    ::unlink(file.c_str());
    return err;
  }
  // Only the executable has a checksum in the offer; the start script is staged with its signature
  // alone.
  if (name == security::kSpoolBinary) {
    if (auto err = put(deps_.spoolDir + security::kSpoolChecksum, offer_.checksum + "\n")) return err;
  }
  const std::string sig = spooled + security::kSignatureSuffix;
  // Without a signature, one left from an earlier staging is removed, since it would belong to a
  // different file.
  if (signature.empty()) {
    ::unlink(sig.c_str());
    return {};
  }
  return put(sig, signature);
}

// The root helper: a oneshot unit the service user may start, and nothing more.
base::Error ServiceInstaller::installAsRoot() {
  // Built by hand, not through systemctl(), because the helper is always a system unit. Starting a
  // oneshot unit returns only after it has finished, so the steps that follow find its work done.
  const std::vector<std::string> argv{"systemctl", "start", security::kFrontEndInstallUnit};
  log_.Info(L("execute command ") + Join(argv));
  return run(argv).err;
}

// The checked executable takes its name in one step.
base::Error ServiceInstaller::moveOver(const std::string& part, const std::string& target) {
  if (::rename(part.c_str(), target.c_str()) != 0) {
    base::Error err("rename " + part + ": " + std::strerror(errno));
    ::unlink(part.c_str());
    return err;
  }
  // By now the target already bears its new name, so an error from here reports a failure after
  // the replacement, not a replacement that did not happen.
  return SyncDir(cfg_.binFilePath);
}

void ServiceInstaller::fetchStartScript() {
  infof("downloading start.sh from %s", *cfg_.startScriptUrl);
  auto tmp = downloadToTmp(*cfg_.startScriptUrl);
  if (tmp.err) {
    errorf("error downloading start.sh: %v", tmp.err);
    return;
  }
  // The unit runs this script: it needs a signature as much as the executable does.
  std::string signature;
  if (auto err = CheckSignature(download_, deps_.keys.get(), *cfg_.startScriptUrl, tmp.value, &signature)) {
    ::unlink(tmp.value.c_str());
    errorf("start.sh not installed: %v", err);
    return;
  }
  // Installed by the root helper with the executable.
  if (auto err = stage(tmp.value, security::kSpoolScript, signature)) {
    errorf("error creating start.sh file: %v", err);
    return;
  }
  log_.Info(L("successfully downloaded and applied permissions to start.sh"));
}

base::Error ServiceInstaller::chmod(const std::string& filePath) {
  // If the permission cannot be read, the change is attempted anyway and its result decides.
  auto x = OwnerExecutable(filePath);
  if (!x.err && x.value) {
    log_.Info(L("binary file already has executable permission: nothing to do"));
    return {};
  }
  base::Error err;
  if (::chmod(filePath.c_str(), 0755) != 0) {
    // A system unit's files are root's: the root helper keeps them executable.
    err = cfg_.systemUnit && errno == EPERM ? installAsRoot()
                                            : base::Error("chmod " + filePath + ": " + std::strerror(errno));
  }
  if (err) {
    // In production fatal does not return. The return after it serves callers whose fatal does, as
    // in tests.
    deps_.fatal("Binary file chmod failed: " + err.Text());
    return err;
  }
  log_.Info(L("binary file set file as executable success"));
  return {};
}

// A mismatch is a false value without an error, while an error means the digest could not be
// computed. Callers depend on the difference: only a mismatch leads to deleting the installed
// file.
base::Result<bool> ServiceInstaller::sameDigest(const std::string& path) {
  auto sum = cfg_.digest(path);
  if (sum.err) return {false, sum.err};
  if (sum.value == offer_.checksum) return {true, {}};
  log_.Error(cfg_.digestName + " checksum missmatch!");
  log_.Errorf("%s checksum expected: %s", cfg_.digestName, offer_.checksum);
  log_.Errorf("%s checksum got: %s", cfg_.digestName, sum.value);
  return {false, {}};
}

base::Result<bool> ServiceInstaller::CompareChecksum() {
  return sameDigest(cfg_.binFilePath + cfg_.binFileName);
}

base::Error ServiceInstaller::createService() {
  const std::string& path = cfg_.unitPath;
  auto exists = FileExists("", path);
  // A file already there is kept even if its text differs from unitText, so a changed text does
  // not reach a machine that has the unit. If the existence check itself fails, writing is still
  // attempted.
  if (!exists.err && exists.value) {
    infof("service file %s already exists. Skipping creation.\n", path);
    return {};
  }
  if (!exists.err) infof("service file %v doesn't exist. Continue creating service file", path);
  log_.Info(L("writing service file with content: ") + cfg_.unitText);
  base::Error err;
  if (cfg_.systemUnit) {
    // Root writes a system unit, from its own template: the service user cannot choose its text.
    err = installAsRoot();
  } else {
    // The user's unit folder does not exist before the first user unit.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      err = base::Error("open " + path + ": " + std::strerror(errno));
    } else {
      if (::write(fd, cfg_.unitText.data(), cfg_.unitText.size()) != static_cast<ssize_t>(cfg_.unitText.size()))
        err = base::Error("write " + path + ": " + std::strerror(errno));
      ::close(fd);
    }
  }
  if (err) {
    errorf("writing service file failed: %v\n", err);
    return err;
  }
  log_.Info(L("writing service file success"));
  return {};
}

// Unlike the download and start routines this one does not retry: a unit file that cannot be
// written is fatal.
bool ServiceInstaller::createServiceRoutine() {
  log_.Info(L("create service routine started"));
  if (auto err = createService()) {
    deps_.fatal(L("create service failed: ") + err.Text());
    return false;
  }
  log_.Info(L("create service routine finished"));
  return true;
}

base::Error ServiceInstaller::runService() {
  // A system unit: the root helper reloads and enables it (the service user may not), then the
  // unit is restarted, which polkit allows for this unit alone.
  const std::vector<std::vector<std::string>> steps =
      cfg_.systemUnit
          ? std::vector<std::vector<std::string>>{{"start", security::kFrontEndInstallUnit}, {"restart", cfg_.unitName}}
          : std::vector<std::vector<std::string>>{
                {"daemon-reload"}, {"enable", cfg_.unitName}, {"restart", cfg_.unitName}};
  // Order matters: systemd must have reloaded its unit files before it can enable or restart a new
  // one. The first failing command ends the sequence, and a retry starts from the top. "restart"
  // also starts a unit that is stopped.
  for (const auto& rest : steps) {
    auto argv = systemctl(rest);
    log_.Info(L("execute command ") + Join(argv));
    if (auto r = run(argv); r.err) return r.err;
  }
  return {};
}

bool ServiceInstaller::runServiceRoutine() {
  for (;;) {
    log_.Info(L("run service routine started"));
    if (isServiceRun()) {
      log_.Info(L("run service skipped, service is running"));
      break;
    }
    auto err = runService();
    // Success here means that the commands were accepted. Whether the unit is really up is checked
    // by installTask after its settling pause.
    if (!err) break;
    log_.Error(L("run service failed: "), err);
    log_.Info(L("run service routine sleeping for 10 seconds before retrying"));
    if (!tasks_.Pause(deps_.retryPause)) return false;
  }
  log_.Info(L("run service routine finished"));
  return true;
}

// --- the front-end's schedule

void ServiceInstaller::StartScheduler() {
  if (cfg_.schedule) tasks_.Spawn("fe-scheduler", [this] { schedulerLoop(); });
}

void ServiceInstaller::schedulerLoop() {
  const Schedule& s = *cfg_.schedule;
  // Hold the schedule text last handled, so each step runs once per text although a past time
  // stays due. Setting a different time makes both steps possible again.
  std::string lastDownloaded, lastRestarted;
  while (tasks_.Pause(s.period)) {
    const std::string text = s.text();
    // An empty text means that no update is scheduled. A text that cannot be parsed is passed over
    // in the same way and read again next round.
    if (text.empty()) continue;
    auto when = ParseFESchedule(text);
    if (when.err) continue;
    // A restart set for 03:00 with 30 download minutes makes the download due from 02:30.
    const auto d = when.value - std::chrono::minutes(s.downloadMinutes());
    if (text != lastDownloaded && FEScheduleDue(s.now(), d)) {
      log_.Info("FE Scheduler: Time to download FE update");
      // Blocks until the download has succeeded, so the restart test below cannot run ahead of it.
      // False comes only from a stop. If the restart time passed meanwhile, the restart follows in
      // this same round.
      if (!scheduledDownload()) return;
      lastDownloaded = text;
    }
    if (text != lastRestarted && FEScheduleDue(s.now(), when.value)) {
      log_.Info("FE Scheduler: Time to restart FE service");
      lastRestarted = text;
      // Waiting for loop 1 can take long, so it gets its own task and the schedule is still
      // watched. The text is marked first, so later rounds do not start a second restart for it.
      tasks_.Spawn("fe-restart", [this] { restartTask(); });
    }
  }
}

bool ServiceInstaller::scheduledDownload() {
  for (;;) {
    if (auto err = downloadService("force")) {
      log_.Errorf("FE Scheduler: download failed: %v, retrying in 10s", err);
    } else {
      log_.Info("FE Scheduler: download success, checking checksum");
      // downloadService has checked the downloaded file; this reads the installed one, which for a
      // system unit the root helper has put in place.
      auto same = CompareChecksum();
      if (same.err) {
        log_.Errorf("FE Scheduler: checking checksum failed: %v", same.err);
      } else if (same.value) {
        break;
      } else {
        log_.Info("FE Scheduler: checksum mismatch, deleting file and retrying");
        deleteCorrupt();
      }
    }
    if (!tasks_.Pause(deps_.retryPause)) return false;
  }
  log_.Info("FE Scheduler: checksum match, download finalized");
  return true;
}

void ServiceInstaller::restartTask() {
  const Schedule& s = *cfg_.schedule;
  log_.Info("FE Scheduler: Waiting for loop 1 to be empty");
  // Leaves only when loop 1 is free both before and after the delay. A vehicle that arrives during
  // the delay sends it back to waiting, and the full delay starts again.
  for (;;) {
    while (s.loop1Occupied())
      if (!tasks_.Pause(s.loopPoll)) return;
    std::int64_t delay = s.restartDelay();
    // Zero or a negative setting falls back to 3 seconds, so there is always a pause before the
    // second look at the loop.
    if (delay <= 0) delay = 3;
    if (!tasks_.Pause(std::chrono::seconds(delay))) return;
    if (!s.loop1Occupied()) break;
  }
  log_.Info("FE Scheduler: Loop 1 is empty, restarting service");
  // For a system unit this runs the root helper once more before restarting, so files still staged
  // are installed first.
  if (auto err = runService()) {
    log_.Errorf("FE Scheduler: restart failed: %v", err);
    return;
  }
  log_.Info("FE Scheduler: restart success");
  // The version is recorded only after a successful restart, so the file does not name a front-end
  // that was not started. Without a version in the offer the file is left unchanged.
  if (!offer_.version.empty()) {
    auto err = UpdateVersionManless(s.versionDir, [this](VersionManless& v) {
      v.FeCurrentVersion = offer_.version;
      v.FeOtaVersion = offer_.version;
    });
    if (err) {
      log_.Errorf("FE Scheduler: failed to update version_manless.txt: %v", err);
    } else {
      log_.Info("FE Scheduler: successfully updated version_manless.txt with new version");
    }
  }
  log_.Info("wait for 5 seconds");
  if (!tasks_.Pause(s.afterRestart)) return;
  // A vehicle that arrived during the wait keeps its current screen; the display is set to standby
  // only while the loop is free.
  if (s.loop1Occupied()) {
    log_.Info("FE Scheduler: Loop 1 is not empty");
    return;
  }
  log_.Info("set UI to standby");
  (void)s.standby();
}

}  // namespace maintenance
