#include "base/timetext.h"

#include <cstdio>
#include <ctime>
#include <regex>

namespace base {

LocalFields ToLocal(SystemTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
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
  if (month < 1 || month > 12) return "";
  return names[month - 1];
}

Result<std::string> FormatDateToMonthName(const std::string& input) {
  static const std::regex shape(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(?:[.,]\d+)?$)");
  std::smatch m;
  if (!std::regex_match(input, m, shape)) {
    return {"", Error("parsing time \"" + input + "\": cannot parse as \"2006-01-02 15:04:05\"")};
  }
  int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
  int hour = std::stoi(m[4]), minute = std::stoi(m[5]), second = std::stoi(m[6]);
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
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
