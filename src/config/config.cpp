/*
 * Loads the configuration record from JSON or YAML text and replaces the file on disk in one step.
 * NewConfig picks a decoder and marks the record as decoded on success; WriteRecord refuses a
 * record without that mark. Both rewrite functions take RewriteLock first and then go through
 * WriteRecord, which encodes the record, decodes the text again to compare, and lets ReplaceFile
 * swap the file. UpdateConfigFile also reads under the lock, so concurrent changes build on each
 * other.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

namespace config {

logger::LoggerSync& ConfigLog() {
  static auto* l = new logger::LoggerSync("CONFIG", false);  // outlives detached tasks at exit
  return *l;
}

namespace {

// tolower is undefined for negative values, hence the unsigned char parameter.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Periods in seconds beyond kMaxSeconds would overflow the clocks they are added to.
base::Error CheckSeconds(const char* key, std::int64_t v) {
  // Both ends are allowed: 2147483647 passes and 2147483648 is refused. Zero and negative values
  // down to -2147483647 pass as well.
  if (v > kMaxSeconds || v < -kMaxSeconds)
    return base::Error(std::string(key) + " " + std::to_string(v) + " out of range");
  return {};
}

base::Error CheckRanges(const Config& c) {
  if (auto err = CheckSeconds("timeout", c.Timeout)) return err;
  return CheckSeconds("renew_rate", c.RenewRate);
}

base::Error DecodeJson(const std::string& text, Config& c) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
  if (!j.is_object()) return base::Error("json: cannot unmarshal " + std::string(j.type_name()) + " into Config");
  // The library keeps object keys sorted, not in file order. With both "BaseUrl" and "baseurl"
  // present, the lower-case one sorts later and wins. Unknown keys are ignored.
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = Lower(it.key());
    const auto& v = it.value();
    auto text_field = [&](std::string& dst) -> base::Error {
      if (v.is_null()) return {};
      if (!v.is_string())
        return base::Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + it.key() +
                           " of type string");
      dst = v.get<std::string>();
      return {};
    };
    auto int_field = [&](std::int64_t& dst) -> base::Error {
      if (v.is_null()) return {};
      // The type is tested before get because get throws on a mismatch, and the try above covers
      // only the parse. 5.0 and "5" are both refused here.
      if (!v.is_number_integer())
        return base::Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + it.key() +
                           " of type int");
      dst = v.get<std::int64_t>();
      return {};
    };
    base::Error err;
    if (key == "baseurl")
      err = text_field(c.BaseUrl);
    else if (key == "username")
      err = text_field(c.UserName);
    else if (key == "password")
      err = text_field(c.Password);
    else if (key == "timeout")
      err = int_field(c.Timeout);
    else if (key == "renewrate")
      err = int_field(c.RenewRate);
    else if (key == "location")
      err = int_field(c.Location);
    else if (key == "gate")
      err = text_field(c.Gate);
    if (err) return err;
  }
  return CheckRanges(c);
}

// Keys must match exactly, letter case included; unknown ones are ignored, and an absent or null
// key leaves the field as it was. A value of the wrong type makes as() throw, which the catch
// below turns into an error. An unquoted password 0012 is read as the text "0012".
base::Error DecodeYaml(const std::string& text, Config& c) {
  try {
    YAML::Node root = YAML::Load(text);
    // Nothing to read: writing such a record back would blank every value of the file.
    if (!root || root.IsNull()) return base::Error("yaml: empty document");
    if (!root.IsMap()) return base::Error("yaml: cannot unmarshal into Config: not a mapping");
    auto text_key = [&](const char* k, std::string& dst) {
      if (root[k] && !root[k].IsNull()) dst = root[k].as<std::string>();
    };
    auto int_key = [&](const char* k, std::int64_t& dst) {
      if (root[k] && !root[k].IsNull()) dst = root[k].as<std::int64_t>();
    };
    text_key("base_url", c.BaseUrl);
    text_key("user_name", c.UserName);
    text_key("password", c.Password);
    int_key("timeout", c.Timeout);
    int_key("renew_rate", c.RenewRate);
    int_key("location", c.Location);
    text_key("gate", c.Gate);
  } catch (const YAML::Exception& e) {
    return base::Error(std::string("yaml: ") + e.what());
  }
  return CheckRanges(c);
}

// A new field must be added here as well as to the decoders and EncodeYaml, or its loss in a
// rewrite goes unnoticed. The decoded flag is left out because DecodeYaml does not set it on the
// record read back.
bool SameValues(const Config& a, const Config& b) {
  return a.BaseUrl == b.BaseUrl && a.UserName == b.UserName && a.Password == b.Password && a.Timeout == b.Timeout &&
         a.RenewRate == b.RenewRate && a.Location == b.Location && a.Gate == b.Gate;
}

// Rewrites of the file, one at a time: a process-wide mutex, and flock on the folder so that
// another process rewriting the same file waits as well.
class RewriteLock {
 public:
  // The mutex is taken in the initializer, before the folder is opened. If the folder cannot be
  // opened, dirFd_ stays -1 and only the mutex guards the rewrite.
  explicit RewriteLock(const std::string& filePath) : lk_(Mutex()) {
    dirFd_ = ::open(Folder(filePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ >= 0) {
      while (::flock(dirFd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // The body runs before lk_ is destroyed, so the flock goes first and the mutex last, the reverse
  // of taking them.
  ~RewriteLock() {
    if (dirFd_ >= 0) ::close(dirFd_);  // closing releases the flock
  }
  RewriteLock(const RewriteLock&) = delete;
  RewriteLock& operator=(const RewriteLock&) = delete;

  int DirFd() const { return dirFd_; }

  // "config.yaml" gives ".", "/config.yaml" gives "/", and "/etc/gate/config.yaml" gives
  // "/etc/gate".
  static std::string Folder(const std::string& filePath) {
    auto slash = filePath.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return filePath.substr(0, slash);
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mu;
    return mu;
  }
  std::lock_guard<std::mutex> lk_;
  int dirFd_ = -1;
};

std::string ErrnoText(const std::string& what, int e) {
  return what + ": " + std::strerror(e);
}

// Replaces the file with data: a temporary file of its own in the same folder (created
// exclusively, mode 0600 since the file holds the password), written, synced, renamed over the
// old one, then the folder synced so the rename itself survives a power cut.
base::Error ReplaceFile(const std::string& filePath, const std::string& data, int dirFd) {
  std::string base = filePath.substr(filePath.rfind('/') == std::string::npos ? 0 : filePath.rfind('/') + 1);
  // The temporary file shares the target's folder because rename cannot cross file systems.
  std::string tmpl = RewriteLock::Folder(filePath) + "/." + base + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) return base::Error(ErrnoText("open " + tmpl, errno));
  // Callers pass errno as an argument, so it is saved before close and unlink can change it.
  auto discard = [&](const std::string& what, int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return base::Error(ErrnoText(what, e));
  };
  if (::fchmod(fd, 0600) != 0) return discard("chmod " + tmpl, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard("write " + tmpl, errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a power cut could leave the new name
  // on an empty or partial file.
  if (::fsync(fd) != 0) return discard("fsync " + tmpl, errno);
  // discard is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return base::Error(ErrnoText("close " + tmpl, e));
  }
  if (::rename(tmpl.c_str(), filePath.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return base::Error(ErrnoText("rename " + filePath, e));
  }
  // The new file is already in place here, so an error means only that the rename may not survive
  // a power cut.
  if (dirFd >= 0 && ::fsync(dirFd) != 0) return base::Error(ErrnoText("fsync " + RewriteLock::Folder(filePath), errno));
  return {};
}

// Encodes and writes a decoded record; the caller holds the rewrite lock.
base::Error WriteRecord(const Config& c, const std::string& filePath, int dirFd) {
  if (!c.decoded) {
    base::Error err("configuration was not read from a file; refusing to overwrite " + filePath);
    ConfigLog().Errorf("failed to write file: %v", err);
    return err;
  }
  std::string data;
  try {
    data = EncodeYaml(c);
  } catch (const std::exception& e) {
    std::string text = std::string("failed to marshal YAML: ") + e.what();
    ConfigLog().Error(text);
    return base::Error(text);
  }
  // The emitter replaces bytes that are not UTF-8 inside quoted values: a value that would not read
  // back as it is (a password, say) must not be changed behind the operator's back.
  Config back;
  // DecodeYaml applies the range limits too, so a Timeout changed to 2147483648 is refused here,
  // before the file is touched.
  if (DecodeYaml(data, back) || !SameValues(back, c)) {
    std::string text = "failed to marshal YAML: a value would not read back unchanged";
    ConfigLog().Error(text);
    return base::Error(text);
  }
  if (base::Error err = ReplaceFile(filePath, data, dirFd)) {
    std::string text = "failed to write file: " + err.Text();
    ConfigLog().Error(text);
    return base::Error(text);
  }
  ConfigLog().Info("Configuration updated successfully");
  return {};
}

}  // namespace

base::Result<Config> NewConfig(const std::string& file) {
  ConfigLog().SetDefaultStyle();
  Config c;
  // The dot is not part of the format: "config.yaml" gives "yaml", while "config.yml" gives ".yml"
  // and is unsupported.
  std::string format = file.size() >= 4 ? file.substr(file.size() - 4) : file;
  std::ifstream in(file, std::ios::binary);
  base::Error err;
  std::string text;
  if (!in) {
    err = base::Error("open " + file + ": " + std::strerror(errno));
    ConfigLog().Errorf("Reading file %s error: %v", file, err);
  } else {
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    if (format == "json") {
      err = DecodeJson(text, c);
    } else if (format == "yaml") {
      err = DecodeYaml(text, c);
    } else {
      // Neither format: read but not decoded; the record stays empty.
      err = base::Error("unsupported configuration format \"" + format + "\"");
      return {c, err};
    }
  }
  if (err) {
    ConfigLog().Errorf("Parsing file %s error: %v", file, err);
    // A decoder may have filled some fields before it failed, so a fresh record is returned
    // instead of c.
    return {Config{}, err};
  }
  c.decoded = true;
  return {c, {}};
}

std::string EncodeYaml(const Config& c) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "base_url" << YAML::Value << c.BaseUrl;
  out << YAML::Key << "user_name" << YAML::Value << c.UserName;
  out << YAML::Key << "password" << YAML::Value << c.Password;
  out << YAML::Key << "timeout" << YAML::Value << c.Timeout;
  out << YAML::Key << "renew_rate" << YAML::Value << c.RenewRate;
  out << YAML::Key << "location" << YAML::Value << c.Location;
  out << YAML::Key << "gate" << YAML::Value << c.Gate;
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

// Writes all seven values as this record holds them, so edits made to the file since it was read
// are overwritten. Use UpdateConfigFile to change single values.
base::Error Config::UpdateConfig(const std::string& filePath) const {
  RewriteLock lock(filePath);
  return WriteRecord(*this, filePath, lock.DirFd());
}

base::Error UpdateConfigFile(const std::string& path, const std::function<void(Config&)>& change) {
  // Taken before the read, so no other rewrite that uses this lock can slip in between reading and
  // replacing.
  RewriteLock lock(path);
  auto [c, err] = NewConfig(path);  // both failures already logged
  if (err) return err;
  // change runs with the lock held and must not call UpdateConfig or UpdateConfigFile: the mutex
  // is not recursive. If it throws, the lock is released and the file stays as it was.
  if (change) change(c);
  return WriteRecord(c, path, lock.DirFd());
}

}  // namespace config
