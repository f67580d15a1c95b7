// Downloads of the update servers (version files and executables) and the file checks around
// them, shared by the self-update and the two installers.
#pragma once

#include <chrono>
#include <string>

#include "api/http.h"
#include "base/error.h"
#include "security/update_keys.h"

namespace maintenance {

// A stalled server must never hold an update, a request or the start-up for ever: a connection
// that does not open within `connect`, or a transfer slower than `lowSpeedBytes` per second for
// `lowSpeedTime`, fails. There is no whole-request limit: a large executable on a slow but
// moving line still arrives.
struct DownloadLimits {
  std::chrono::milliseconds connect{15000};
  long lowSpeedBytes = 512;
  std::chrono::seconds lowSpeedTime{30};
};

// Bounds of what is read: a version file is three short lines, an executable a few hundred MiB at
// most.
inline constexpr size_t kVersionFileBound = 64u << 10;
inline constexpr size_t kExecutableBound = 512u << 20;

class Downloader {
 public:
  explicit Downloader(DownloadLimits limits = {});

  // The whole body of a GET, whatever the status (a wrong body is caught by its checks).
  base::Result<std::string> Get(const std::string& url);
  // A detached signature: the body of a GET answered 200, at most a few KiB.
  base::Result<std::string> Signature(const std::string& url);
  // Streams the body of a GET into path (created or truncated with `mode` before the umask),
  // flushed to disk before it returns. On failure the partial file is removed.
  base::Error ToFile(const std::string& url, const std::string& path, unsigned mode = 0666);

 private:
  base::Result<api::HttpResponse> GetSmall(const std::string& url, std::size_t bound);

  DownloadLimits limits_;
  api::HttpClient http_{std::chrono::milliseconds(0)};
};

// With update keys installed, the file at path (downloaded from url) must carry the signature
// served at url + ".sig" that one of them verifies; without keys there is nothing to check. A
// failure is logged as a security event, the caller leaves the file uninstalled. `kept`, when
// given, receives the signature that verified (empty without keys).
base::Error CheckSignature(Downloader& download, const security::UpdateKeys* keys, const std::string& url,
                           const std::string& path, std::string* kept = nullptr);

// Lines 1-3 of a version file (version, executable URL, checksum), split at line feeds; fewer
// than three lines is an error. `trim` removes white space around each of the three.
struct VersionLines {
  std::string version, url, checksum;
};
base::Result<VersionLines> ParseVersionLines(const std::string& body, bool trim);

// Digests of a whole file as lowercase hexadecimal; a file that cannot be read is an error.
base::Result<std::string> FileMD5(const std::string& path);
base::Result<std::string> FileSHA256(const std::string& path);

// Whether `name` exists in `dir` ("does not exist" is no error); the path is dir + name.
base::Result<bool> FileExists(const std::string& dir, const std::string& name);
base::Error DeleteFile(const std::string& dir, const std::string& name);
// Whether the owner may execute path.
base::Result<bool> OwnerExecutable(const std::string& path);
// fsync of a folder, so that renames and links in it survive a power cut.
base::Error SyncDir(const std::string& dir);

}  // namespace maintenance
