// Scratch folders and file helpers of the maintenance tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace maint {

// Makes a new folder under /tmp at each call, returned with a trailing slash so that names can be
// appended directly, and writes, reads and checks files for the tests.
inline std::string ScratchDir() {
  char tmpl[] = "/tmp/manless-maintXXXXXX";
  const char* d = mkdtemp(tmpl);
  // A null pointer means that no folder was made; callers test for the empty string.
  return d ? std::string(d) + "/" : std::string();
}

inline void Write(const std::string& path, const std::string& text, unsigned mode = 0755) {
  // The unnamed stream is flushed and closed at the end of this statement, before the mode is set.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string Read(const std::string& path) {
  // A file that cannot be opened reads as empty text, so a log may be read before it exists.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  return std::filesystem::exists(path);
}

inline bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

// The names in a folder, sorted.
inline std::string Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

}  // namespace maint
