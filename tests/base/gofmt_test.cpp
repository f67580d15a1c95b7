/*
 * Compares the text helpers with tables of expected output: formatting by verb, joining values
 * without a format, and escaping values for a log. The loops use expectations that do not stop the
 * test, so one wrong row does not hide the rows after it. Long values are built in code, because
 * there the limit and the reported length matter more than the characters.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

namespace {

// A missing argument shows up in the text instead of failing the call: `%d %d` with only 1 gives
// `1 %!d(MISSING)`.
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
      // A 32-bit value in the shortest form that reads back as that float.
      {base::Sprintf("%v", 0.8f), "0.8"},
      {base::Sprint("Input gain: ", 20.0f), "Input gain: 20"},
      {base::Sprintf("%v|%v", 1.1f, -3.4e38f), "1.1|-3.4e+38"},
      {base::Sprintf("%.3f", 0.8f), "0.800"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprint, BlankOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(base::Sprint("Gate Name: ", "A1"), "Gate Name: A1");
  EXPECT_EQ(base::Sprint("count", 3), "count3");
  EXPECT_EQ(base::Sprint(1, 2), "1 2");
  // No blank goes around "x", since one side is a text there; 2 and true are both non-texts and
  // get one.
  EXPECT_EQ(base::Sprint(1, "x", 2, true), "1x2 true");
  EXPECT_EQ(base::Sprint(), "");
}

TEST(LogSafe, EscapesWhatWouldBreakARecord) {
  using namespace std::string_literals;
  // The row with an embedded NUL needs the `s` suffix, as a plain literal would end at that byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"B 1234 XY", "B 1234 XY"},
      {"Jl. Merdeka – Lt. 2 ✓", "Jl. Merdeka – Lt. 2 ✓"},  // valid UTF-8 kept
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"nul\0x\x1b[31m\x7f"s, "nul\\x00x\\x1b[31m\\x7f"},
      {"\xff\xfe ok \xc3", "\\xff\\xfe ok \\xc3"},              // not UTF-8
      {"\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},  // overlong, surrogate
      {"x\xc2\x85y\xe2\x80\xa8z", "x\\u0085y\\u2028z"},         // NEL, line separator
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::LogSafe(c.in), c.want) << c.in;
}

TEST(LogSafe, LongValueKeepsAPrefixAndItsLength) {
  const std::string big(2u << 20, 'A');
  const std::string safe = base::LogSafe(big);
  EXPECT_EQ(safe, std::string(base::kLogValuePrefix, 'A') + "...(2097152 bytes)");
  // Escapes count toward the prefix too: a flood of NUL bytes stays bounded.
  const std::string nuls = base::LogSafe(std::string(100000, '\0'));
  // The suffix `...(100000 bytes)` takes 17 characters, which leaves 15 to spare.
  EXPECT_LE(nuls.size(), base::kLogValuePrefix + 32);
  EXPECT_NE(nuls.find("...(100000 bytes)"), std::string::npos);
}

}  // namespace
