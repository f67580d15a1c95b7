// The one place that turns clock readings into the texts used by logs, requests, records and
// screens.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace base {

using SystemTime = std::chrono::system_clock::time_point;

// Local wall-clock fields of a time point.
struct LocalFields {
  int year, month, day, hour, minute, second, millis;
};
LocalFields ToLocal(SystemTime t);

// "YYYY-MM-DD hh:mm:ss.mmm", always three fractional digits (log lines).
std::string LogTimeText(SystemTime t);

// "YYYY-MM-DD", local date (log file names).
std::string LocalDateText(SystemTime t);

// "YYYY-MM-DD hh:mm:ss" followed by the milliseconds with trailing zeros removed; at a whole
// second neither the point nor a fraction is written.
std::string TimeStr(SystemTime t);
std::string GetTimeStr();

// Milliseconds since the Unix epoch.
std::int64_t GetTimestamp();

// "YYYY-MM-DD hh:mm:ss[.frac|,frac]" to "DD <Indonesian month> YYYY | hh:mm:ss", wall-clock
// fields as written. A text of another shape yields the empty text and an error.
Result<std::string> FormatDateToMonthName(const std::string& input);

// Indonesian month name, 1..12.
const char* IndonesianMonth(int month);

}  // namespace base

namespace base {

// A wall-clock time text "YYYY-MM-DD hh:mm:ss" with an optional fraction of up to three digits,
// read without any zone: milliseconds on a linear civil scale, good for differences.
Result<std::int64_t> ParseWallTime(const std::string& text);

// A parking duration in Indonesian: "%d hari %d jam %d menit %d.%03d detik", dropping the leading
// day and hour parts when they are zero.
std::string ParkingDurationText(std::int64_t millis);

// A cycle duration in whole minutes: "%d hari %d jam %d menit", "%d jam %d menit" or "%d menit".
std::string CycleDurationText(std::int64_t seconds);

}  // namespace base
