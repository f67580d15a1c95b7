// The CSV form of the record files: "," between fields, "\n" after each record. Reading is strict:
// every record has the field count of the first, a quote may only open or close a quoted field,
// "\r\n" ends a record like "\n", and empty lines are skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace control::csv {

using Record = std::vector<std::string>;

// One record with its "\n". A field is quoted (inner quotes doubled) when it holds ",", a quote,
// "\r" or "\n", or begins with a white-space character; an empty field is never quoted. A "\r" just
// before a "\n" cannot be read back and is not written.
std::string Encode(const Record& record);

// Every record of the text; the error names the line and column of the first fault.
base::Result<std::vector<Record>> ReadAll(std::string_view text);

}  // namespace control::csv
