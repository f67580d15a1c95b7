// The local configuration file: where the cloud API is, the login, and which gate this is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "logger/logger.h"

namespace config {

struct Config {
  std::string BaseUrl;
  std::string UserName;
  std::string Password;
  std::int64_t Timeout = 0;
  std::int64_t RenewRate = 0;
  std::int64_t Location = 0;
  std::string Gate;

  // Rewrites the file from this record: the seven keys in order, mode 0600.
  base::Error UpdateConfig(const std::string& filePath) const;

  // True only for a record that was read and decoded from its file; only such a record may be
  // written back, so a failed read never clobbers the operator's file.
  bool decoded = false;
};

// Reads and decodes the file; the format is the file name's last four characters ("yaml" or
// "json"). The error is set when the file could not be read or decoded (both already logged).
base::Result<Config> NewConfig(const std::string& file);

// The one read-modify-write of the file: reads and decodes it, applies change to the record and
// replaces the file with the result. Rewrites run one at a time in this process (a mutex) and
// between processes (flock on the file's folder). A file that cannot be read or decodes to
// nothing is an error and stays as it is.
base::Error UpdateConfigFile(const std::string& path, const std::function<void(Config&)>& change);

// Seconds in the file above this are refused as undecodable: every period built from them stays
// far inside the clocks' range.
inline constexpr std::int64_t kMaxSeconds = 0x7fffffff;

// The YAML text the rewrite produces.
std::string EncodeYaml(const Config& c);

logger::LoggerSync& ConfigLog();

}  // namespace config
