/*
 * Runs control::CycleMonitor against a fake loop 1 and an alarm counter, using real time and short
 * timeouts. Start begins a watch, which ends when the loop is found empty, on Stop, or when
 * another Start replaces it; passing the timeout raises the alarm but leaves the watch running.
 * The tests follow this through IsRunning, the counter and the captured log. The log is read after
 * the inner block has destroyed the monitor, so it includes the closing lines.
 */
#include "control/cycle_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 3000ms) {
  return support::WaitUntil(cond, limit);
}

// A monitor with a one-second timeout and a vehicle already on loop 1. The monitor comes last
// because its callbacks use the members above it.
struct Fixture {
  logger::LoggerSync log{"CONTROL", true};
  std::atomic<bool> loop1{true};
  std::atomic<int> alarms{0};
  control::CycleMonitor monitor{1, log, [this] { return loop1.load(); }, [this] { alarms++; }};
};

TEST(CycleMonitor, VehicleLeavingEndsTheWatchWithoutAlarm) {
  testing::internal::CaptureStdout();
  {
    Fixture f;
    f.monitor.Start();
    ASSERT_TRUE(WaitFor([&] { return f.monitor.IsRunning(); }));
    f.loop1 = false;
    f.monitor.Wake();
    // The limit is well below the one-second timeout, so the watch must have ended because Wake
    // made it look at the loop again.
    ASSERT_TRUE(WaitFor([&] { return !f.monitor.IsRunning(); }, 200ms));
    std::this_thread::sleep_for(1200ms);  // past the timeout: still no alarm
    EXPECT_EQ(f.alarms.load(), 0);
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("generate cycle monitor"), std::string::npos);
  EXPECT_NE(out.find("cycle monitor stopped because loop 1 no vehicle"), std::string::npos) << out;
}

TEST(CycleMonitor, OneAlarmPerWatchThenStoppedByFinish) {
  testing::internal::CaptureStdout();
  {
    Fixture f;
    f.monitor.Start();
    ASSERT_TRUE(WaitFor([&] { return f.alarms.load() == 1; }));
    // Longer than another full timeout: an alarm that repeated would have raised the count to 2.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(f.alarms.load(), 1);
    EXPECT_TRUE(f.monitor.IsRunning());
    f.monitor.Stop("finish");
    ASSERT_TRUE(WaitFor([&] { return !f.monitor.IsRunning(); }));
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[WARN ] [CONTROL]: maximum cycle count monitor 1s reached. "), std::string::npos) << out;
  EXPECT_NE(out.find("stopping cycle monitor with: finish"), std::string::npos);
  EXPECT_NE(out.find("cycle monitor stopped because finish"), std::string::npos);
}

TEST(CycleMonitor, RestartRegeneratesAndStopWithoutWatchWarns) {
  testing::internal::CaptureStdout();
  {
    Fixture f;
    // No watch exists yet, so this only logs a warning, and the Start that follows must still
    // work.
    f.monitor.Stop("reset");
    f.monitor.Start();
    ASSERT_TRUE(WaitFor([&] { return f.monitor.IsRunning(); }));
    // Started while the first watch runs: the old one ends with the reason "regenerate" and a new
    // one takes its place.
    f.monitor.Start();
    ASSERT_TRUE(WaitFor([&] { return f.monitor.IsRunning(); }));
    f.monitor.Stop("reset");
    ASSERT_TRUE(WaitFor([&] { return !f.monitor.IsRunning(); }));
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("try to stop monitor, but there is no cycle monitor running"), std::string::npos);
  EXPECT_NE(out.find("cycle monitor stopped because regenerate"), std::string::npos) << out;
  EXPECT_NE(out.find("cycle monitor stopped because reset"), std::string::npos);
}

}  // namespace

namespace {

// A reset stops the watch of a waiting vehicle and the next cycle starts one at once: the new
// watch must not be ended by the stop meant for the old one.
TEST(CycleMonitor, StopThenStartKeepsTheNewWatch) {
  testing::internal::CaptureStdout();
  {
    Fixture f;
    for (int i = 0; i < 3; ++i) {
      f.monitor.Start();
      ASSERT_TRUE(WaitFor([&] { return f.monitor.IsRunning(); }));
      // Deliberately not followed by a wait for the watch to end, so the next Start comes right
      // behind the Stop.
      f.monitor.Stop("reset");
    }
    f.monitor.Start();
    // The alarm proves that the last watch lived through its whole one-second timeout; a leftover
    // stop would have ended it before that.
    ASSERT_TRUE(WaitFor([&] { return f.alarms.load() == 1; }, 2500ms));
    EXPECT_TRUE(f.monitor.IsRunning());
  }
  std::string out = testing::internal::GetCapturedStdout();
  // The watch before each Start was already told to stop, so none may be reported as replaced.
  EXPECT_EQ(out.find("cycle monitor stopped because regenerate"), std::string::npos) << out;
}

}  // namespace

namespace {

// The gate's duration comes from the back office as a 64-bit number: a non-positive one alarms at
// once (and says so), a huge one neither wraps nor fires early.
TEST(CycleMonitor, OutOfRangeDurations) {
  struct Case {
    std::int64_t seconds;
    bool alarmAtOnce;
  };
  // Both large values overflow a 64-bit count of nanoseconds, which holds about 9.2e9 seconds:
  // 2^40 is about 1.1e12 seconds, harmless as seconds but too large once converted.
  for (Case c : {Case{-5, true}, Case{0, true}, Case{std::numeric_limits<std::int64_t>::max(), false},
                 Case{std::int64_t{1} << 40, false}}) {
    SCOPED_TRACE(c.seconds);
    testing::internal::CaptureStdout();
    {
      logger::LoggerSync log{"CONTROL", true};
      std::atomic<int> alarms{0};
      // The loop always reports a vehicle, so an empty loop cannot end the watch and hide a
      // missing or early alarm.
      control::CycleMonitor monitor{c.seconds, log, [] { return true; }, [&] { alarms++; }};
      EXPECT_LE(monitor.Timeout(), control::CycleMonitor::kLongest);
      monitor.Start();
      if (c.alarmAtOnce) {
        EXPECT_TRUE(WaitFor([&] { return alarms.load() == 1; }, 500ms));
      } else {
        ASSERT_TRUE(WaitFor([&] { return monitor.IsRunning(); }));
        std::this_thread::sleep_for(200ms);  // an overflowed deadline would have fired by now
        EXPECT_EQ(alarms.load(), 0);
      }
      monitor.Stop("finish");
    }
    std::string out = testing::internal::GetCapturedStdout();
    // Compares presence with expectation, so the message must also be absent for the huge
    // durations.
    EXPECT_EQ(out.find("is not positive: the cycle alarm comes at once") != std::string::npos, c.alarmAtOnce) << out;
  }
}

}  // namespace
