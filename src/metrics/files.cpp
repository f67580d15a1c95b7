/*
 * Reads figures from the file system, with -1 for one that cannot be had. CsvRows::Count checks a
 * fresh stat against its cached key and passes the text to CsvDataRows only on a difference, under
 * one lock throughout.
 */
#include "metrics/files.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>

namespace metrics {

std::size_t CsvDataRows(const std::string& text) {
  std::size_t records = 0;
  bool quoted = false, pending = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;  // a doubled quote toggles twice
    if (c == '\n' && !quoted) {
      ++records;
      pending = false;
    } else {
      pending = true;
    }
  }
  if (pending) ++records;
  // The text "h\n1\n2" has two ended records and a pending one, so 3 - 1 = 2. Empty text gives 0
  // instead of wrapping the unsigned count.
  return records > 0 ? records - 1 : 0;
}

double CsvRows::Count() {
  std::lock_guard<std::mutex> lk(mu_);
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // No file has this size, so the next successful stat forces a recount.
    size_ = -1;
    return rows_ = errno == ENOENT ? 0 : -1;
  }
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (st.st_ino == ino_ && st.st_size == size_ && mtime == mtimeNs_) return rows_;
  std::string text;
  FILE* f = std::fopen(path_.c_str(), "re");
  if (f == nullptr) return rows_ = -1;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return rows_ = -1;
  // The key is stored only after a complete read, so a failed read is tried again.
  ino_ = st.st_ino;
  size_ = st.st_size;
  mtimeNs_ = mtime;
  return rows_ = static_cast<double>(CsvDataRows(text));
}

double FreeBytes(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
}

}  // namespace metrics
