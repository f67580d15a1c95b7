#include "base/gofmt.h"

#include <gtest/gtest.h>

namespace {

TEST(Sprintf, VerbsFlagsAndWidths) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {base::Sprintf("Pin Loop1: %d", 17), "Pin Loop1: 17"},
      {base::Sprintf("Show ads status: %t", true), "Show ads status: true"},
      {base::Sprintf("%s:%s.txt", "2026-01-02", "G1"), "2026-01-02:G1.txt"},
      {base::Sprintf("device %04x:%04x not found", 0x28e9, 0x289), "device 28e9:0289 not found"},
      {base::Sprintf("%02d|%-4s|%5.2f|%%", 7, "ab", 3.14159), "07|ab  | 3.14|%"},
      {base::Sprintf("%v %v %v", 1.5, false, base::Error("boom")), "1.5 false boom"},
      {base::Sprintf("%v", base::Error()), "<nil>"},
      {base::Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {base::Sprintf("%X", std::string("\x01\xab")), "01AB"},
      {base::Sprintf("%d", -42), "-42"},
      {base::Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {base::Sprintf("%v", 1e21), "1e+21"},
      {base::Sprintf("%v", 0.0001), "0.0001"},
      {base::Sprintf("%v", 100.0), "100"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprint, BlankOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(base::Sprint("Gate Name: ", "A1"), "Gate Name: A1");
  EXPECT_EQ(base::Sprint("count", 3), "count3");
  EXPECT_EQ(base::Sprint(1, 2), "1 2");
  EXPECT_EQ(base::Sprint(1, "x", 2, true), "1x2 true");
  EXPECT_EQ(base::Sprint(), "");
}

}  // namespace
