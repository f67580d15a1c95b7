// Shared helpers of the display tests: a temporary log folder and reading a logger's day file.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logger/logger.h"

namespace displaytest {

inline std::string TempDir() {
  char tmpl[] = "/tmp/displaytestXXXXXX";
  return mkdtemp(tmpl);
}

// Everything the logger wrote to its file so far.
inline std::string LogText(const logger::LoggerSync& log) {
  std::ifstream in(log.Path() + "/" + log.FileName());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace displaytest
