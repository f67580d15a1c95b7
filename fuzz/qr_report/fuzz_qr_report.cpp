// Any bytes as a run of 8-byte keyboard reports from the QR scanner: each report types at most one
// letter or digit, upper case only under the left shift, and nothing else ever reaches a code.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qr/qr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The last report may be short, as a read that returned fewer bytes.
  for (size_t at = 0; at < size; at += 8) {
    const int n = static_cast<int>(size - at < 8 ? size - at : 8);
    const std::uint8_t* rep = data + at;
    const std::string c = qr::ReportText(rep, n);
    if (c.empty()) {
      if (n >= 3 && qr::ScanCodeMap.count(rep[2])) std::abort();  // a mapped key is never dropped
      continue;
    }
    const unsigned char ch = static_cast<unsigned char>(c[0]);
    if (c.size() != 1 || n < 3 || !std::isalnum(ch)) std::abort();
    if (std::isalpha(ch) && (std::isupper(ch) != 0) != (rep[0] == 0x02)) std::abort();
    auto key = qr::ScanCodeMap.find(rep[2]);
    if (key == qr::ScanCodeMap.end() || std::toupper(ch) != key->second[0]) std::abort();
  }
  return 0;
}
