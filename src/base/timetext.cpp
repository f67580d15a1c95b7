/*
 * Turns clock readings into local-time texts, and time texts or durations into other forms. Texts
 * made from a time point go through ToLocal, which splits it into calendar fields in the process's
 * time zone. The two parsers use no zone: each matches a fixed shape by regular expression, then
 * checks ranges, and reports a bad text through the error half of its Result. The duration writers
 * use integer division and pick one of three formats by the largest unit that is not zero.
 */
#include "base/timetext.h"

#include <cstdio>
#include <ctime>
#include <regex>

namespace base {

LocalFields ToLocal(SystemTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder;
  // borrowing one second keeps millis in 0..999. At -1 ms, secs 0 and millis -1 become secs -1 and
  // millis 999.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis};
}

namespace {
std::string DateTime(const LocalFields& f) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
  return buf;
}
}  // namespace

std::string LogTimeText(SystemTime t) {
  auto f = ToLocal(t);
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03d", f.millis);
  return DateTime(f) + buf;
}

std::string LocalDateText(SystemTime t) {
  auto f = ToLocal(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", f.year, f.month, f.day);
  return buf;
}

std::string TimeStr(SystemTime t) {
  auto f = ToLocal(t);
  std::string out = DateTime(f);
  // A nonzero millis has a nonzero digit, so the trimming loop stops before it reaches the point:
  // 120 gives ".120", then ".12".
  if (f.millis != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", f.millis);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out;
}

std::string GetTimeStr() {
  return TimeStr(std::chrono::system_clock::now());
}

std::int64_t GetTimestamp() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* IndonesianMonth(int month) {
  static const char* const names[] = {"Januari", "Februari", "Maret",     "April",   "Mei",      "Juni",
                                      "Juli",    "Agustus",  "September", "Oktober", "November", "Desember"};
  // Guards the table index; a month out of range yields an empty text.
  if (month < 1 || month > 12) return "";
  return names[month - 1];
}

Result<std::string> FormatDateToMonthName(const std::string& input) {
  // The fraction may have any number of digits after a point or comma; it is matched but not
  // captured, so the result drops it.
  static const std::regex& shape = *new std::regex(
      R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(?:[.,]\d+)?$)");  // never destroyed: tasks may parse at exit
  std::smatch m;
  if (!std::regex_match(input, m, shape)) {
    return {"", Error("parsing time \"" + input + "\": cannot parse as \"2006-01-02 15:04:05\"")};
  }
  int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
  int hour = std::stoi(m[4]), minute = std::stoi(m[5]), second = std::stoi(m[6]);
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month test comes first because it guards the mdays index. The table gives February 29
  // days, so that day needs the separate leap test: 1900-02-29 fails, 2000-02-29 passes.
  if (month < 1 || month > 12 || day < 1 || day > mdays[month - 1] || (month == 2 && day == 29 && !leap) || hour > 23 ||
      minute > 59 || second > 59) {
    return {"", Error("parsing time \"" + input + "\": field out of range")};
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d %s %04d | %02d:%02d:%02d", day, IndonesianMonth(month), year, hour, minute,
                second);
  return {buf, Error()};
}

}  // namespace base

namespace base {

namespace {
// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
}  // namespace

Result<std::int64_t> ParseWallTime(const std::string& text) {
  static const std::regex& shape = *new std::regex(
      R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,3}))?$)");  // never destroyed: tasks may parse at
                                                                                // exit
  std::smatch m;
  if (!std::regex_match(text, m, shape)) return {0, Error("error parsing time string: " + text)};
  int month = std::stoi(m[2]), day = std::stoi(m[3]), hour = std::stoi(m[4]), minute = std::stoi(m[5]),
      second = std::stoi(m[6]);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return {0, Error("error parsing time string: " + text)};
  }
  std::int64_t millis = 0;
  if (m[7].matched) {
    std::string frac = m[7];
    // Pads on the right, because the digits are a decimal fraction: "5" becomes "500", which is
    // 500 ms.
    frac.resize(3, '0');
    millis = std::stoi(frac);
  }
  std::int64_t days = DaysFromCivil(std::stoi(m[1]), static_cast<unsigned>(month), static_cast<unsigned>(day));
  return {((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + millis, Error()};
}

std::string ParkingDurationText(std::int64_t millis) {
  // The sign is dropped, so two times subtracted in either order give the same text.
  if (millis < 0) millis = -millis;
  std::int64_t ms = millis % 1000, s = millis / 1000;
  std::int64_t days = s / 86400, hours = (s % 86400) / 3600, minutes = (s % 3600) / 60, secs = s % 60;
  char buf[96];
  // Only leading zero parts are left out: 86400000 ms gives "1 hari 0 jam 0 menit 0.000 detik".
  if (days > 0) {
    std::snprintf(buf, sizeof buf, "%lld hari %lld jam %lld menit %lld.%03lld detik", (long long)days, (long long)hours,
                  (long long)minutes, (long long)secs, (long long)ms);
  } else if (hours > 0) {
    std::snprintf(buf, sizeof buf, "%lld jam %lld menit %lld.%03lld detik", (long long)hours, (long long)minutes,
                  (long long)secs, (long long)ms);
  } else {
    std::snprintf(buf, sizeof buf, "%lld menit %lld.%03lld detik", (long long)minutes, (long long)secs, (long long)ms);
  }
  return buf;
}

std::string CycleDurationText(std::int64_t d) {
  // Leftover seconds are cut, not rounded: 3599 gives "59 menit" and 59 gives "0 menit".
  std::int64_t days = d / 86400, hours = (d - days * 86400) / 3600, minutes = (d % 3600) / 60;
  char buf[64];
  if (days > 0) {
    std::snprintf(buf, sizeof buf, "%lld hari %lld jam %lld menit", (long long)days, (long long)hours,
                  (long long)minutes);
  } else if (hours > 0) {
    std::snprintf(buf, sizeof buf, "%lld jam %lld menit", (long long)hours, (long long)minutes);
  } else {
    std::snprintf(buf, sizeof buf, "%lld menit", (long long)minutes);
  }
  return buf;
}

}  // namespace base
