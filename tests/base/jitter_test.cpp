// The random offsets of the timed loops: within their bounds, spread over them, and drawn
// differently by each process (two gates started together must not share a sequence).
#include "base/jitter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

using std::chrono::milliseconds;

TEST(Jitter, StaysWithinItsBoundsAndSpreadsOverThem) {
  struct Case {
    milliseconds period, low, high;  // Jittered(period) within [low, high]
  };
  const Case cases[] = {
      {milliseconds(10000), milliseconds(9000), milliseconds(11000)},  // the resource report
      {milliseconds(5000), milliseconds(4500), milliseconds(5500)},    // the device indicator
      {milliseconds(20), milliseconds(18), milliseconds(22)},
      {milliseconds(5), milliseconds(5), milliseconds(5)},  // too short to stretch
  };
  for (const auto& c : cases) {
    std::vector<milliseconds> got;
    for (int i = 0; i < 2000; ++i) got.push_back(base::Jittered(c.period));
    const auto [lo, hi] = std::minmax_element(got.begin(), got.end());
    EXPECT_GE(*lo, c.low) << c.period.count();
    EXPECT_LE(*hi, c.high) << c.period.count();
    // Both ends of the range are reached (within a tenth of it), so loops really drift apart.
    const auto slack = (c.high - c.low) / 10;
    EXPECT_LE(*lo, c.low + slack) << c.period.count();
    EXPECT_GE(*hi, c.high - slack) << c.period.count();
  }

  std::vector<milliseconds> pauses;
  for (int i = 0; i < 2000; ++i) pauses.push_back(base::Jitter(milliseconds(5000)));
  const auto [lo, hi] = std::minmax_element(pauses.begin(), pauses.end());
  EXPECT_GE(lo->count(), 0);
  EXPECT_LT(hi->count(), 5000);
  EXPECT_LT(lo->count(), 500);
  EXPECT_GT(hi->count(), 4500);
  for (auto none : {milliseconds(0), milliseconds(-3), milliseconds(1)}) EXPECT_EQ(base::Jitter(none).count(), 0);
}

// Draws of a fresh process: what a gate started at the same moment as another would draw.
std::array<long, 4> DrawsOfAChild() {
  std::array<long, 4> draws{};
  int fds[2];
  if (pipe(fds) != 0) return draws;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (auto& d : draws) d = static_cast<long>(base::Jitter(milliseconds(1000000)).count());
    const bool ok = write(fds[1], draws.data(), sizeof draws) == static_cast<ssize_t>(sizeof draws);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  if (read(fds[0], draws.data(), sizeof draws) != static_cast<ssize_t>(sizeof draws)) draws.fill(-1);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return draws;
}

TEST(Jitter, EachProcessDrawsItsOwnOffsets) {
  const auto a = DrawsOfAChild();
  const auto b = DrawsOfAChild();
  ASSERT_NE(a[0], -1);
  ASSERT_NE(b[0], -1);
  EXPECT_NE(a, b);
  EXPECT_NE(a[0], a[1]);
}

}  // namespace
