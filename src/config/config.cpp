#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace config {

logger::LoggerSync& ConfigLog() {
  static auto* l = new logger::LoggerSync("CONFIG", false);  // outlives detached tasks at exit
  return *l;
}

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

base::Error DecodeJson(const std::string& text, Config& c) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
  if (!j.is_object()) return base::Error("json: cannot unmarshal " + std::string(j.type_name()) + " into Config");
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
  return {};
}

base::Error DecodeYaml(const std::string& text, Config& c) {
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsNull()) return {};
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
  return {};
}

}  // namespace

base::Result<Config> NewConfig(const std::string& file) {
  ConfigLog().SetDefaultStyle();
  Config c;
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

base::Error Config::UpdateConfig(const std::string& filePath) const {
  if (!decoded) {
    base::Error err("configuration was not read from a file; refusing to overwrite " + filePath);
    ConfigLog().Errorf("failed to write file: %v", err);
    return err;
  }
  std::string data;
  try {
    data = EncodeYaml(*this);
  } catch (const std::exception& e) {
    std::string text = std::string("failed to marshal YAML: ") + e.what();
    ConfigLog().Error(text);
    return base::Error(text);
  }
  // Write a sibling file and rename it over the old one, so a crash never leaves half a file.
  std::string tmp = filePath + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto fail = [&](const std::string& what) {
    std::string text = "failed to write file: " + what;
    ConfigLog().Error(text);
    return base::Error(text);
  };
  if (fd < 0) return fail("open " + tmp + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("write " + tmp + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), filePath.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("rename " + filePath + ": " + std::strerror(e));
  }
  ConfigLog().Info("Configuration updated successfully");
  return {};
}

}  // namespace config
