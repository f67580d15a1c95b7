// Figures read from files at scrape time: the rows waiting in a CSV file another process also
// changes, and the free space of a folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace metrics {

// The data rows of a CSV file (records after the header; a quoted field may hold line breaks).
// Counted again only when the file changed (its inode, size or modification time), so a scrape of
// an unchanged file costs one stat. A missing file has no rows; -1 when it cannot be read.
class CsvRows {
 public:
  explicit CsvRows(std::string path) : path_(std::move(path)) {}
  double Count();

 private:
  std::string path_;
  std::mutex mu_;
  ino_t ino_ = 0;
  off_t size_ = -1;
  std::int64_t mtimeNs_ = 0;
  double rows_ = 0;
};

// Data rows in CSV text: records ended outside quotes, the last one also without its line break,
// less the header.
std::size_t CsvDataRows(const std::string& text);

// Bytes an unprivileged writer may still use in the folder's file system; -1 when unknown.
double FreeBytes(const std::string& folder);

}  // namespace metrics
