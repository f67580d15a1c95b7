// Test helpers: a temporary log folder for a logger, read back as "LEVEL|message" lines.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace apitest {

// The logger's file registry must outlive the function-static loggers (api::logClient() and
// kin), or their destructors touch it after it is gone at exit. Building it first, during static
// initialisation, makes it be destroyed last.
inline const bool kLogRegistryFirst = (logger::SyncAllFiles(), true);

class LogCapture {
 public:
  explicit LogCapture(logger::LoggerSync& log) : log_(log) {
    char tmpl[] = "/tmp/apilogXXXXXX";
    dir_ = mkdtemp(tmpl);
    log_.SetWriteFilesEnable(dir_, "capture");
  }
  ~LogCapture() { std::filesystem::remove_all(dir_); }

  // Each line as "INFO |message", "ERROR|message", ...
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/" + log_.FileName());
    for (std::string l; std::getline(in, l);) {
      // "[time] [LEVEL] [TAG    ]: message"
      auto lvl = l.find("] [");
      auto tagEnd = l.find("]: ", lvl + 3);
      if (lvl == std::string::npos || tagEnd == std::string::npos) continue;
      std::string level = l.substr(lvl + 3, 5);
      auto tagStart = l.find('[', lvl + 3 + 6);
      tagEnd = l.find("]: ", tagStart);
      out.push_back(level + "|" + l.substr(tagEnd + 3));
    }
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& l : Lines()) out.push_back(l.substr(6));
    return out;
  }
  bool Contains(const std::string& line) const {
    for (auto& l : Lines())
      if (l == line) return true;
    return false;
  }
  std::string All() const {
    std::string s;
    for (auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  logger::LoggerSync& log_;
  std::string dir_;
};

}  // namespace apitest
