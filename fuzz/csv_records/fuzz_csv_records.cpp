// Any bytes as a record file: the reader must neither crash nor throw, and whatever it accepts must
// read back the same after writing it out again (a "\r" before a line feed inside a field, which no
// reader can give back, excepted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/csv.h"

namespace {

std::string WithoutCrBeforeLf(std::string f) {
  for (size_t p; (p = f.find("\r\n")) != std::string::npos;) f.erase(p, 1);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto first = control::csv::ReadAll(text);
  if (first.err) {
    if (!first.value.empty()) std::abort();
    return 0;
  }
  std::string again;
  for (const auto& r : first.value) {
    // A record of one empty field is written as an empty line, which a reader skips.
    if (r.size() == 1 && r[0].empty()) return 0;
    again += control::csv::Encode(r);
  }
  std::vector<control::csv::Record> want = first.value;
  for (auto& r : want)
    for (auto& f : r) f = WithoutCrBeforeLf(f);
  auto second = control::csv::ReadAll(again);
  if (second.err || second.value != want) std::abort();
  return 0;
}
