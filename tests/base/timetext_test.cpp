/*
 * Compares the text of the time helpers with exact literals and checks which input they refuse.
 * Moments come from At, which builds them as local time, or from parsed strings, so the rendering
 * checks are not tied to one zone.
 */
#include "base/timetext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace {

base::SystemTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value makes mktime work out daylight saving for that date; the zero left by tm{}
  // would claim standard time.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST(TimeText, FractionTrimmedAndDroppedAtWholeSecond) {
  EXPECT_EQ(base::TimeStr(At(2025, 3, 7, 8, 5, 9, 250)), "2025-03-07 08:05:09.25");
  EXPECT_EQ(base::TimeStr(At(2025, 3, 7, 8, 5, 9, 0)), "2025-03-07 08:05:09");
  EXPECT_EQ(base::TimeStr(At(2025, 3, 7, 8, 5, 9, 7)), "2025-03-07 08:05:09.007");
  // Unlike TimeStr, the log form keeps three digits: 42 ms gives .042 and a whole second .000.
  EXPECT_EQ(base::LogTimeText(At(2026, 12, 14, 8, 5, 9, 42)), "2026-12-14 08:05:09.042");
  EXPECT_EQ(base::LogTimeText(At(2026, 12, 14, 8, 5, 9, 0)), "2026-12-14 08:05:09.000");
  EXPECT_EQ(base::LocalDateText(At(2026, 1, 2, 23, 59, 59, 999)), "2026-01-02");
}

// A fraction after a dot or comma is accepted but not shown. The function's own output is refused
// as input, as is 29 February in 2025, not a leap year; a refusal leaves the value empty.
TEST(TimeText, MonthNameRendering) {
  struct Case {
    const char* in;
    const char* want;
    bool ok;
  } cases[] = {
      {"2025-03-07 08:05:09.123", "07 Maret 2025 | 08:05:09", true},
      {"2025-12-31 23:59:59", "31 Desember 2025 | 23:59:59", true},
      {"2025-01-01 00:00:00,5", "01 Januari 2025 | 00:00:00", true},
      {"07 Maret 2025 | 08:05:09", "", false},
      {"2025-13-01 00:00:00", "", false},
      {"2025-02-29 00:00:00", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto r = base::FormatDateToMonthName(c.in);
    EXPECT_EQ(r.value, c.want) << c.in;
    EXPECT_EQ(r.err.Ok(), c.ok) << c.in;
  }
}

TEST(TimeText, TimestampIsEpochMillis) {
  // The precise clock on both sides: time() reads a coarse one that may still show the last second.
  auto epochMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = epochMs();
  const auto ms = base::GetTimestamp();
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, epochMs());
}

}  // namespace

namespace {

TEST(Durations, ParkingAndCycleTexts) {
  auto span = [](const char* a, const char* b) {
    auto x = base::ParseWallTime(a), y = base::ParseWallTime(b);
    // EXPECT, because gtest's ASSERT macros return void and this lambda returns a string.
    EXPECT_TRUE(x.err.Ok() && y.err.Ok()) << a << " " << b;
    return base::ParkingDurationText(y.value - x.value);
  };
  EXPECT_EQ(span("2025-01-01 10:00:00", "2025-01-01 11:05:03.042"), "1 jam 5 menit 3.042 detik");
  // February 2025 has 28 days: one day reaches 1 March 23:00:00.5, one hour 2 March 00:00:00.5,
  // leaving 1.5 s.
  EXPECT_EQ(span("2025-02-28 23:00:00.5", "2025-03-02 00:00:02"), "1 hari 1 jam 0 menit 1.500 detik");
  // Digits after the dot are a decimal fraction, so .1 and .10 are both 100 ms and cancel out.
  EXPECT_EQ(span("2025-01-01 10:00:00.1", "2025-01-01 10:00:59.10"), "0 menit 59.000 detik");
  EXPECT_FALSE(base::ParseWallTime("2025-01-01T10:00:00").err.Ok());
  EXPECT_FALSE(base::ParseWallTime("2025-01-01 10:00:00.1234").err.Ok());
  EXPECT_EQ(base::ParseWallTime("x").err.Text(), "error parsing time string: x");

  EXPECT_EQ(base::CycleDurationText(59), "0 menit");
  // 3725 = 3600 + 2 * 60 + 5; the 5 leftover seconds are dropped.
  EXPECT_EQ(base::CycleDurationText(3725), "1 jam 2 menit");
  EXPECT_EQ(base::CycleDurationText(90000), "1 hari 1 jam 0 menit");
}

}  // namespace
