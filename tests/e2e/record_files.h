// Reading what a controller left in its record files, for the end-to-end tests that hold the
// records to what the card reader twin and the back office saw.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/csv.h"

namespace e2e {

inline std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Lower-case hex of the bytes from `from` on (a deduction record as the settlement column holds it).
inline std::string HexOf(const std::vector<std::uint8_t>& b, size_t from) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = from; i < b.size(); ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One column of a record file, lower case; an error when it does not read as CSV with its header.
inline base::Result<std::multiset<std::string>> Column(const std::string& path, const std::string& header,
                                                       size_t column) {
  auto records = control::csv::ReadAll(Slurp(path));
  if (records.err) return {{}, base::Error(path + ": " + records.err.Text())};
  if (records.value.empty()) return {{}, base::Error(path + ": empty")};
  std::string first;
  for (const auto& f : records.value[0]) first += (first.empty() ? "" : ",") + f;
  if (first != header) return {{}, base::Error(path + ": header " + first)};
  std::multiset<std::string> out;
  for (size_t i = 1; i < records.value.size(); ++i) out.insert(Lower(records.value[i].at(column)));
  return {out, {}};
}

}  // namespace e2e
