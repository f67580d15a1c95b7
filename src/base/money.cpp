/*
 * Writes an amount as rupiah text, with any minus sign after the prefix.
 */
#include "base/money.h"

namespace base {

std::string FormatRupiah(std::int64_t amount) {
  bool negative = amount < 0;
  // Negating as unsigned keeps the smallest int64 from overflowing.
  std::uint64_t v = negative ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  std::string digits = std::to_string(v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // For 1250000, dots go before indices 1 and 4.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return std::string("Rp ") + (negative ? "-" : "") + out;
}

}  // namespace base
