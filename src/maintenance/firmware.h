// Self-update and rollback of the controller's executable, and version_manless.txt, the record
// of which versions of the controller and the display front-end are installed and offered.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/server.h"
#include "base/error.h"
#include "logger/logger.h"
#include "maintenance/downloads.h"

namespace maintenance {

inline constexpr const char* kVersionManlessFile = "version_manless.txt";

struct VersionManless {
  std::string ManlessCurrentVersion;
  std::string ManlessOtaVersion;
  std::string FeCurrentVersion;
  std::string FeOtaVersion;
};

std::string FormatVersionManless(const VersionManless& v);
VersionManless ParseVersionManless(const std::string& text);

// The record in `dir` (with its trailing separator). A missing file is first written with four
// empty values. Writes replace the file in one step (temporary file, fsync, rename).
base::Result<VersionManless> ReadVersionManless(const std::string& dir);
base::Error WriteVersionManless(const std::string& dir, const VersionManless& v);
// Read, change and write back as one step against the start-up and the front-end scheduler
// writing at the same time; a file that does not read is not written.
base::Error UpdateVersionManless(const std::string& dir, const std::function<void(VersionManless&)>& change);
// The same, but a file that does not read (unreadable, too large) counts as four empty values and
// is replaced: the start-up's record of the running and offered versions must not stay stale.
// `readErr`, when given, receives why the old file did not read.
base::Error RewriteVersionManless(const std::string& dir, const std::function<void(VersionManless&)>& change,
                                  base::Error* readErr = nullptr);

// Moves newPath to currentPath and keeps the file that was there as backupPath, so that at every
// moment currentPath names a complete executable: the current file is first hard-linked to the
// backup name, then the new one renamed over it in one step, then the folder is flushed. When the
// second step fails, currentPath is untouched and the backup name is removed again.
base::Error SwapFiles(const std::string& newPath, const std::string& currentPath, const std::string& backupPath);

struct FirmwareDeps {
  std::string dir = "./";  // where `manless` and its versioned copies live (trailing separator)
  std::function<bool()> internetReachable;
  DownloadLimits limits;
  // When it holds a key, a release is installed only with a signature one of them verifies.
  std::shared_ptr<const security::UpdateKeys> keys;
};

class Firmware {
 public:
  Firmware(logger::LoggerSync& log, FirmwareDeps deps);

  // Fetches, checks and installs the newest release named by the version file at versionUrl;
  // the new executable runs from the next start. One update or rollback at a time: a second
  // request meanwhile fails at once. After a swap, every further update or rollback is refused
  // until the restart: it would move the new file onto the backup of the program running now.
  base::Result<std::string> firmwareUpdate(const std::string& versionUrl);
  base::Result<VersionLines> getLatestVersion(const std::string& url);
  base::Error downloadFirmware(const std::string& url, const std::string& filePath);
  base::Error chmodFile(const std::string& filepath);
  base::Error renameFirmware(const std::string& newPath, const std::string& currentPath, const std::string& backupPath);
  base::Result<bool> CompareFileMD5(const std::string& source, const std::string& checksum);

  base::Result<bool> isRollbackable();
  // Always names the two versions, with or without an error.
  base::Result<api::RollbackAnswer> rollbackFirmware();

  // The start-up check: skipped in the hour 03 (answers ""); otherwise the offered version, or ""
  // when the version file could not be read. A differing version is installed and the process
  // ends with status 1 either way (through the hooks).
  struct StartupHooks {
    std::function<void()> standby;
    std::function<void(const std::string& message)> wait;
    std::function<void(const std::string& message, const std::string& code, const std::string& icon)> alert;
    std::function<void(int status)> exit;
    std::string failedIcon, successIcon;
  };
  std::string startupCheck(const std::string& versionUrl, int localHour, const StartupHooks& hooks);

  const std::string& dir() const { return deps_.dir; }

 private:
  base::Result<std::string> install(const std::string& versionUrl);

  logger::LoggerSync& log_;
  FirmwareDeps deps_;
  Downloader download_;
  std::mutex opMu_;       // one update or rollback at a time; only ever try-locked
  bool swapped_ = false;  // under opMu_: `manless` is no longer the running program
};

// What the version route answers: the gate's id and location with the four recorded versions.
base::Result<api::ManlessVersionInfo> ManlessVersion(logger::LoggerSync& log, const std::string& dir,
                                                     const std::string& gateId, const std::string& locationName);

}  // namespace maintenance
