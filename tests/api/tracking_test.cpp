/*
 * Checks the life cycle record of a gate passage: how durations are worded, how tracking codes are
 * built, and what each milestone reports through the sender handler. Reports may arrive late and
 * in any order, so the fixture collects them under a mutex and the tests wait for the expected
 * number before looking.
 */
#include "config/tracking.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "config/config.h"
#include "testutil.h"

namespace config {
namespace {

TEST(Tracking, DurationTexts) {
  // Units are cut, not rounded: 3725 s is 3600 + 120 + 5, so 1 jam 2 menit. Once a larger unit
  // appears, the smaller ones stay even at zero.
  struct {
    long long secs;
    const char* want;
  } cases[] = {{0, "0 menit"},
               {59, "0 menit"},
               {61, "1 menit"},
               {3599, "59 menit"},
               {3725, "1 jam 2 menit"},
               {86399, "23 jam 59 menit"},
               {90000, "1 hari 1 jam 0 menit"},
               {2 * 86400 + 61, "2 hari 0 jam 1 menit"}};
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.secs), c.want) << c.secs;

  // Fractions of both ends are dropped before the difference.
  LifeCycleTracking t;
  // From 1000.9 s to 1060.1 s is really 59.2 s, which would read 0 menit; cut to whole seconds it
  // is 1060 - 1000 = 60, so 1 menit.
  t.TimeIn = base::SystemTime(std::chrono::milliseconds(1000 * 1000 + 900));
  t.TimeOut = base::SystemTime(std::chrono::milliseconds(1060 * 1000 + 100));
  EXPECT_EQ(t.GetDuration(), "1 menit");
}

TEST(Tracking, CodesAreLocationGateAndTwentyCharacters) {
  std::string a = MakeTrackingCode("7", "GATE-01", 42);
  EXPECT_TRUE(std::regex_match(a, std::regex("7GATE-01[a-zA-Z0-9]{20}"))) << a;
  // The last argument seeds the random part: the same seed repeats the code, another one changes
  // it.
  EXPECT_EQ(a, MakeTrackingCode("7", "GATE-01", 42));
  EXPECT_NE(a, MakeTrackingCode("7", "GATE-01", 43));
}

struct Sent {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return calls.size();
  }
  bool WaitFor(size_t n) {
    // Polls for up to about 2 s. Count takes the mutex itself, so the caller must not hold it.
    for (int i = 0; i < 400 && Count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Count() >= n;
  }
};

class TrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.SetGateId("GATE-01");
    t.SetLocationId("7");
    // The handler holds its own shared pointer, so a late send still finds a live Sent after the
    // fixture is gone.
    t.OnSetSenderHandler([s = sent](const std::string& id, const std::string& gate, const std::string& code,
                                    const std::string& order, const std::string& desc) {
      std::lock_guard<std::mutex> lk(s->mu);
      s->calls.push_back({id, gate, code, order, desc});
      return base::Error();
    });
    t.OnSetCodeHandler([this](const std::string& c) { codes.push_back(c); });
  }
  std::vector<std::string> Call(size_t i) {
    std::lock_guard<std::mutex> lk(sent->mu);
    return sent->calls.at(i);
  }
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
  std::vector<std::string> codes;
  LifeCycleTracking t;
};

TEST_F(TrackingTest, MilestoneFourWithoutPlateCheckMakesACode) {
  // No code was generated beforehand, so the milestone makes one; the code handler and the report
  // must get the same.
  t.ReachMilestone(TRACKING_STEP_4);
  ASSERT_TRUE(sent->WaitFor(1));
  auto c = Call(0);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(c, (std::vector<std::string>{"", "GATE-01", codes[0], "4", ""}));
  EXPECT_EQ(t.GetOrder(), 4);
}

TEST_F(TrackingTest, SkippedMilestonesAreAnAnomalyAndTheRecordResets) {
  // The record's lock is held around GenerateTrackingCode, but released before ReachMilestone.
  t.Lock();
  t.GenerateTrackingCode();
  t.Unlock();
  t.ReachMilestone(TRACKING_STEP_1, std::string("411"));
  // Going from 1 to 4 leaves out 2 and 3, which step 5 reports as an anomaly.
  t.ReachMilestone(TRACKING_STEP_4);
  t.ReachMilestone(TRACKING_STEP_5);
  ASSERT_TRUE(sent->WaitFor(3));
  std::vector<std::vector<std::string>> calls;
  for (size_t i = 0; i < 3; ++i) calls.push_back(Call(i));
  std::sort(calls.begin(), calls.end(), [](auto& a, auto& b) { return a[3] < b[3]; });  // sends may arrive in any order
  EXPECT_EQ(codes.size(), 1u);
  EXPECT_EQ(calls[0][3], "1");
  EXPECT_EQ(calls[0][4], "411");
  EXPECT_EQ(calls[1][4], "");
  EXPECT_EQ(calls[2][3], "5");
  EXPECT_EQ(calls[2][4], "duration: 0 menit, anomaly: true");
  for (auto& c : calls) EXPECT_EQ(c[2], codes[0]);
  // Step 5 clears the order and the code for the next cycle, while the gate id stays.
  EXPECT_EQ(t.GetOrder(), 0);
  EXPECT_EQ(t.TrackingCode, "");
  EXPECT_EQ(t.GateId, "GATE-01");
}

TEST_F(TrackingTest, AllMilestonesIsNoAnomaly) {
  t.Lock();
  t.GenerateTrackingCode();
  t.Unlock();
  for (int i = 1; i <= 5; ++i) t.ReachMilestone(i);
  ASSERT_TRUE(sent->WaitFor(5));
  bool found = false;
  for (size_t i = 0; i < 5; ++i)
    if (Call(i)[3] == "5") found = Call(i)[4] == "duration: 0 menit, anomaly: false";
  EXPECT_TRUE(found);
}

TEST(TrackingNoSender, OnlyLogs) {
  apitest::LogCapture logs(ConfigLog());
  LifeCycleTracking t;
  // With no sender handler set, a milestone must end in a warning, not a call.
  t.ReachMilestone(TRACKING_STEP_2);
  EXPECT_TRUE(logs.Contains("WARN |Tracking Handler is Nil"));
}

}  // namespace
}  // namespace config
