/*
 * Replaces the controller's executable with a newer or an earlier one and keeps the record of
 * installed and offered versions. An update reads the version file, obtains the release, checks
 * its checksum and signature, and then swaps it in through links and renames. Update and rollback
 * share one mutex and one flag, so after a successful swap neither runs again in this process. The
 * record functions stand apart from this: they share a mutex of their own and replace the whole
 * file on each write. The start-up check runs an update through the same entry point and then
 * calls the exit hook.
 */
#include "maintenance/firmware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/gofmt.h"
#include "base/strings.h"
#include "metrics/gate.h"

namespace maintenance {
namespace {

// Folder and file name are joined by plain concatenation here and below, so the folder must end in
// a separator.
const std::string kCurrent = "manless";
// A second swap before the restart would rename the first one's new file onto the backup name of
// the program running now, and the only copy of that program would be gone.
constexpr const char* kWaitingForRestart = "an update is waiting for a restart";

std::string Errno(const std::string& what, const std::string& path) {
  return base::ErrnoText(what + " " + path, errno);
}

std::string DirOf(const std::string& path) {
  // "/opt/gate/manless" gives "/opt/gate". A bare "manless" has an empty parent, which open would
  // refuse, so "." stands in.
  auto d = std::filesystem::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

// The version record's own lock: the start-up and the front-end scheduler both rewrite it.
std::mutex& VersionFileMu() {
  // One mutex serves the whole process, whatever the folder. It is not recursive, so ReadLocked
  // and WriteWhole leave locking to the functions that call them.
  static std::mutex mu;
  return mu;
}

base::Error WriteWhole(const std::string& path, const std::string& text) {
  // The temporary name is fixed, so two writers at once would write into the same file; the caller
  // must hold the record's mutex. It lies in the target's folder because rename cannot cross file
  // systems.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Error(Errno("open", tmp));
  base::Error err;
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0 && !err) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      err = base::Error(Errno("write", tmp));
      break;
    }
    // A short write moves on by what was taken, and the loop writes the rest.
    p += w;
    n -= static_cast<size_t>(w);
  }
  // The data must be on disk before the rename; otherwise a power cut could leave the final name
  // on an incomplete file.
  if (!err && ::fsync(fd) != 0) err = base::Error(Errno("fsync", tmp));
  if (::close(fd) != 0 && !err) err = base::Error(Errno("close", tmp));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = base::Error(Errno("rename", tmp));
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // An error from here comes after the rename: the new content is already in place, but its
  // survival of a power cut is not confirmed.
  return SyncDir(DirOf(path));
}

// Needs the record's mutex held, also because it writes the file when there is none.
base::Result<VersionManless> ReadLocked(const std::string& dir) {
  const std::string path = dir + kVersionManlessFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is replaced by an empty record; one that exists but cannot be opened is
    // reported and left alone.
    if (errno != ENOENT) return {{}, base::Error(Errno("open", path))};
    if (auto err = WriteWhole(path, FormatVersionManless({}))) return {{}, err};
    return {{}, {}};
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err(Errno("read", path));
      ::close(fd);
      return {{}, err};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The record is four short lines; anything far larger is not it.
    if (text.size() > (64u << 10)) {
      ::close(fd);
      return {{}, base::Error("read " + path + ": file too large")};
    }
  }
  ::close(fd);
  return {ParseVersionManless(text), {}};
}

}  // namespace

std::string FormatVersionManless(const VersionManless& v) {
  // The second to fourth lines start with a tab and the text ends in one; the parser trims them
  // away. Values are written without escaping, so they must not contain a line feed.
  return base::Sprintf(
      "manless_current_version=\"%s\"\n\tmanless_ota_version=\"%s\"\n\tfe_current_version=\"%s\"\n\tfe_ota_"
      "version=\"%s\"\n\t",
      v.ManlessCurrentVersion, v.ManlessOtaVersion, v.FeCurrentVersion, v.FeOtaVersion);
}

// Lenient by design of its loop: blank lines, lines starting with '#', lines without '=' and
// unknown keys are skipped. A key that is absent leaves its field empty, and of a repeated key the
// last value wins.
VersionManless ParseVersionManless(const std::string& text) {
  VersionManless v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    // The split is at the first '=', so a value may contain further ones.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::TrimSpace(line.substr(0, eq));
    std::string value = base::TrimSpace(line.substr(eq + 1));
    size_t b = value.find_first_not_of('"');
    // Strips the quotes at both ends: for "1.4" in quotes, b is 1 and the last other character is
    // at 3, so 3 characters remain. A value of quotes alone has no such position and becomes
    // empty, as substr would throw on npos.
    value = b == std::string::npos ? "" : value.substr(b, value.find_last_not_of('"') - b + 1);
    if (key == "manless_current_version") v.ManlessCurrentVersion = value;
    if (key == "manless_ota_version") v.ManlessOtaVersion = value;
    if (key == "fe_current_version") v.FeCurrentVersion = value;
    if (key == "fe_ota_version") v.FeOtaVersion = value;
  }
  return v;
}

base::Result<VersionManless> ReadVersionManless(const std::string& dir) {
  // Even a read takes the lock, since it may create the file.
  std::lock_guard<std::mutex> lk(VersionFileMu());
  return ReadLocked(dir);
}

base::Error WriteVersionManless(const std::string& dir, const VersionManless& v) {
  std::lock_guard<std::mutex> lk(VersionFileMu());
  return WriteWhole(dir + kVersionManlessFile, FormatVersionManless(v));
}

base::Error UpdateVersionManless(const std::string& dir, const std::function<void(VersionManless&)>& change) {
  std::lock_guard<std::mutex> lk(VersionFileMu());
  auto r = ReadLocked(dir);
  if (r.err) return r.err;
  // Runs with the mutex held, so `change` must not call any of these record functions, or it would
  // wait for itself.
  change(r.value);
  return WriteWhole(dir + kVersionManlessFile, FormatVersionManless(r.value));
}

base::Error RewriteVersionManless(const std::string& dir, const std::function<void(VersionManless&)>& change,
                                  base::Error* readErr) {
  std::lock_guard<std::mutex> lk(VersionFileMu());
  auto r = ReadLocked(dir);
  // Overwritten on success too, so the caller's variable holds no error when the old file was
  // readable.
  if (readErr) *readErr = r.err;
  if (r.err) r.value = VersionManless{};
  change(r.value);
  return WriteWhole(dir + kVersionManlessFile, FormatVersionManless(r.value));
}

base::Error SwapFiles(const std::string& newPath, const std::string& currentPath, const std::string& backupPath) {
  // The backup name gets its link through a name of its own first, so an older file under the
  // backup name is replaced in one step as well.
  const std::string link = backupPath + ".link";
  ::unlink(link.c_str());
  // Gives the current file a second name, so the later rename over currentPath removes a name and
  // not the data. link refuses a name that exists, which is why a leftover is unlinked first. All
  // the paths must be on one file system.
  if (::link(currentPath.c_str(), link.c_str()) != 0) return base::Error(Errno("link", currentPath));
  if (::rename(link.c_str(), backupPath.c_str()) != 0) {
    base::Error err(Errno("rename", link));
    ::unlink(link.c_str());
    return err;
  }
  // A process already running from the old file is not disturbed: it keeps that file open, now
  // under the backup name.
  if (::rename(newPath.c_str(), currentPath.c_str()) != 0) {
    base::Error err(Errno("rename", newPath));
    ::unlink(backupPath.c_str());
    return err;
  }
  return SyncDir(DirOf(currentPath));
}

Firmware::Firmware(logger::LoggerSync& log, FirmwareDeps deps)
    : log_(log), deps_(std::move(deps)), download_(deps_.limits) {}

base::Result<VersionLines> Firmware::getLatestVersion(const std::string& url) {
  auto body = download_.Get(url);
  if (body.err) return {{}, body.err};
  // Lines are taken untrimmed, so a stray space or carriage return becomes part of the version,
  // the URL or the checksum.
  return ParseVersionLines(body.value, false);
}

base::Error Firmware::chmodFile(const std::string& filepath) {
  auto x = OwnerExecutable(filepath);
  // A failed stat is not reported here; the chmod below is tried and gives its own error.
  if (!x.err && x.value) {
    log_.Info("Firmware install: binary file already has executable permission: nothing to do");
    return {};
  }
  if (::chmod(filepath.c_str(), 0755) != 0) {
    // The text is taken before logging and unlink can change errno. The file is then removed, as
    // it could not be started.
    base::Error err(Errno("chmod", filepath));
    log_.Error("Firmware binary file chmod failed: ", err);
    ::unlink(filepath.c_str());
    return err;
  }
  log_.Info("Firmware install: binary file set file as executable success");
  return {};
}

base::Error Firmware::downloadFirmware(const std::string& url, const std::string& filePath) {
  if (auto err = download_.ToFile(url, filePath)) return err;
  return chmodFile(filePath);
}

// Three outcomes: an error when the file cannot be read, false without an error on a mismatch,
// true on a match. The texts are compared exactly, so a checksum in capitals does not match the
// lowercase digest.
base::Result<bool> Firmware::CompareFileMD5(const std::string& source, const std::string& checksum) {
  auto sum = FileMD5(source);
  if (sum.err) return {false, sum.err};
  if (sum.value == checksum) return {true, {}};
  log_.Error("MD5 checksum missmatch!");
  log_.Errorf("MD5 checksum expected: %s", checksum);
  log_.Errorf("MD5 checksum got: %s", sum.value);
  return {false, {}};
}

base::Error Firmware::renameFirmware(const std::string& newPath, const std::string& currentPath,
                                     const std::string& backupPath) {
  return SwapFiles(newPath, currentPath, backupPath);
}

base::Result<std::string> Firmware::firmwareUpdate(const std::string& versionUrl) {
  // Trying the lock makes a second request fail at once rather than queue behind a long download.
  std::unique_lock<std::mutex> lk(opMu_, std::try_to_lock);
  if (!lk.owns_lock()) return {{}, base::Error("another update or rollback is in progress")};
  // Checked under the lock, because the flag is shared with rollbackFirmware.
  if (swapped_) return {{}, base::Error(kWaitingForRestart)};
  auto r = install(versionUrl);
  // Nothing here clears the flag again; it lasts until the process ends.
  if (!r.err) swapped_ = true;
  if (!r.err) metrics::Gate().updatePending.Get().Set(1);
  return r;
}

// Runs with opMu_ held by firmwareUpdate. Failures on the way to the swap leave the running
// executable in place.
base::Result<std::string> Firmware::install(const std::string& versionUrl) {
  const std::string& dir = deps_.dir;
  if (!deps_.internetReachable()) return {{}, base::Error("no internet connection")};
  auto latest = getLatestVersion(versionUrl);
  if (latest.err) return {{}, base::Error("do not get manless latest version")};
  const std::string& version = latest.value.version;
  // Compared for equality, not for order: with 2.0 running, an offered 1.9 is installed as well.
  if (version == api::kProgramVersion) return {{}, base::Error("manless is up to date")};
  const std::string name = "manless_" + version;
  const std::string path = dir + name;

  auto exists = FileExists(dir, name);
  if (exists.value) {
    // A file already under the versioned name saves the download but has to pass the same checksum
    // and signature checks.
    auto same = CompareFileMD5(path, latest.value.checksum);
    if (same.err || !same.value) {
      log_.Info("local file is exist but corrupt, delete the file");
      (void)DeleteFile(dir, name);
      if (same.err) return {{}, base::Error(base::Sprintf("fail to compare checksum v%s", name))};
      // The bad copy is deleted and this attempt ends; a later one finds no file and downloads it
      // afresh.
      return {{}, base::Error("file checksum is not match")};
    }
    log_.Info("local file is exist and MD5 chekcsum is match");
    if (auto err = CheckSignature(download_, deps_.keys.get(), latest.value.url, path)) {
      (void)DeleteFile(dir, name);
      return {{}, base::Error(base::Sprintf("%s v%s", err.Text(), name))};
    }
    // The result is an error value, so true means failure, as with downloadFirmware below.
    if (chmodFile(path)) {
      log_.Info("local file is exist but failed to change permission, delete the file");
      (void)DeleteFile(dir, name);
      return {{}, base::Error("file permission is failed to set up")};
    }
    log_.Info("local file is exist and change permission successfully");
  } else {
    // Downloaded under a name of its own and renamed only once it is known good: a download cut
    // short never stands under the versioned name.
    const std::string part = name + ".part";
    if (downloadFirmware(latest.value.url, dir + part)) {
      (void)DeleteFile(dir, part);
      return {{}, base::Error(base::Sprintf("fail to download v%s", name))};
    }
    auto same = CompareFileMD5(dir + part, latest.value.checksum);
    if (same.err || !same.value) {
      (void)DeleteFile(dir, part);
      if (same.err) return {{}, base::Error(base::Sprintf("fail to compare checksum v%s", name))};
      return {{}, base::Error(base::Sprintf("checksum is not match v%s", name))};
    }
    // The checksum comes from the server that served the file; only a signature says who made it.
    if (auto err = CheckSignature(download_, deps_.keys.get(), latest.value.url, dir + part)) {
      (void)DeleteFile(dir, part);
      return {{}, base::Error(base::Sprintf("%s v%s", err.Text(), name))};
    }
    // The checks are done by now, so the versioned name appears in one step with the complete file
    // behind it.
    if (::rename((dir + part).c_str(), path.c_str()) != 0) {
      base::Error err(Errno("rename", dir + part));
      (void)DeleteFile(dir, part);
      return {{}, err};
    }
    log_.Info("MD5 chekcsum match");
    log_.Infof("Renaming %v to %v and %v to %v", kCurrent, std::string("manless_") + api::kProgramVersion, name,
               kCurrent);
  }
  // With 1.4 running and 1.5 offered, manless_1.5 becomes manless and the running program stays
  // available as manless_1.4.
  base::Error err = renameFirmware(path, dir + kCurrent, dir + "manless_" + api::kProgramVersion);
  // The version is filled in even when the swap failed, so the caller must look at the error
  // first.
  return {version, err};
}

// A missing rollback file is a normal answer of false; the result carries an error only when the
// lookup itself failed.
base::Result<bool> Firmware::isRollbackable() {
  const std::string name = std::string("manless_") + api::kRollbackVersion;
  auto r = FileExists(deps_.dir, name);
  if (r.err) {
    log_.Errorf("Error checking file: %v", r.err);
    return {false, r.err};
  }
  if (r.value) {
    log_.Infof("file %s exists in directory %s", name, "./");
  } else {
    log_.Errorf("file %s does not exist in directory %s\n", name, "./");
  }
  return {r.value, {}};
}

base::Result<api::RollbackAnswer> Firmware::rollbackFirmware() {
  const api::RollbackAnswer versions{api::kRollbackVersion, api::kProgramVersion};
  std::unique_lock<std::mutex> lk(opMu_, std::try_to_lock);
  if (!lk.owns_lock()) return {versions, base::Error("another update or rollback is in progress")};
  // After a swap `manless` is no longer the program running now, so saving it under this program's
  // version would mislabel it.
  if (swapped_) return {versions, base::Error(kWaitingForRestart)};
  const std::string& dir = deps_.dir;
  const std::string name = std::string("manless_") + api::kRollbackVersion;
  auto exists = FileExists(dir, name);
  if (exists.err) return {versions, exists.err};
  if (!exists.value) return {versions, base::Error("there is no rollback firmware file")};
  // The rollback file is moved, not copied: its versioned name disappears, and the running program
  // takes its own versioned name.
  base::Error err = renameFirmware(dir + name, dir + kCurrent, dir + "manless_" + api::kProgramVersion);
  if (!err) swapped_ = true;
  if (!err) metrics::Gate().updatePending.Get().Set(1);
  return {versions, err};
}

std::string Firmware::startupCheck(const std::string& versionUrl, int localHour, const StartupHooks& hooks) {
  if (localHour == 3) return "";
  log_.Info("Checking The OTA Update");
  auto latest = getLatestVersion(versionUrl);
  // An unreadable version file does not stop the start-up: the function returns before any hook is
  // called.
  if (latest.err) {
    log_.Error("do not get manless latest version");
    return "";
  }
  const std::string version = latest.value.version;
  if (version == api::kProgramVersion) {
    log_.Info("Manless is up to date");
    return version;
  }
  hooks.standby();
  hooks.wait("Mengunduh pembaruan sistem, mohon tunggu...");
  // The version file is fetched again inside, so the release installed is the one offered at that
  // moment, while the return value names the one read above.
  auto r = firmwareUpdate(versionUrl);
  if (r.err) {
    log_.Error(r.err);
    hooks.alert("Pembaruan sistem gagal", "914", hooks.failedIcon);
  } else {
    hooks.alert("System Update", "", hooks.successIcon);
  }
  // Called after success and failure alike; the return below is reached only if the hook comes
  // back.
  hooks.exit(1);
  return version;
}

base::Result<api::ManlessVersionInfo> ManlessVersion(logger::LoggerSync& log, const std::string& dir,
                                                     const std::string& gateId, const std::string& locationName) {
  // Where no record exists yet, this read creates it, and the four versions are answered as empty.
  auto v = ReadVersionManless(dir);
  if (v.err) {
    log.Errorf("Failed to read manless version: %v", v.err);
    return {{}, v.err};
  }
  // The values are matched by position, so their order must follow the fields of the answer type.
  return {{gateId, locationName, v.value.ManlessCurrentVersion, v.value.ManlessOtaVersion, v.value.FeCurrentVersion,
           v.value.FeOtaVersion},
          {}};
}

}  // namespace maintenance
