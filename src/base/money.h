// Money is integer rupiah; this is the one place that writes it for people.
#pragma once

#include <cstdint>
#include <string>

namespace base {

// "Rp " and the digits with "." before every group of three from the right: 1250000 → "Rp 1.250.000".
std::string FormatRupiah(std::int64_t amount);

}  // namespace base
