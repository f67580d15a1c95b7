// The simulated barrier arm takes its time between its limit switches, as a real one does: the
// controller sees each switch change in a poll of its own, so the lamp follows the arm and no
// forced-open alarm comes from a normal cycle, at either gate and over many cycles. An arm that
// follows the relays by itself makes a homing run after the start, so the controller reads the
// barrier as closed before the first vehicle.
#include "site_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using e2e::SiteTest;

struct GateCase {
  const char* name;
  const char* type;
};

void PrintTo(const GateCase& c, std::ostream* os) {
  *os << c.name;
}

class ArmCycles : public SiteTest, public testing::WithParamInterface<GateCase> {};

TEST_P(ArmCycles, LampFollowsTheArmAndNoFalseAlarm) {
  StartGate(GetParam().type);
  ASSERT_TRUE(site().SettleBarrier().Ok());
  const bool exit = std::string(GetParam().type) == "out";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    ASSERT_TRUE(site().Arrive().Ok());
    auto paid = exit ? site().PayByCard() : site().Present(sim::Site::Credential::TicketButton);
    ASSERT_TRUE(paid.Ok()) << paid.Text();
    ASSERT_TRUE(site().BarrierUp().Ok());
    EXPECT_TRUE(support::WaitUntil([&] { return site().Level("relay4"); }, support::Scaled(2s)))
        << "red over a raised arm";
    auto passed = site().PassAndClose();
    ASSERT_TRUE(passed.Ok()) << passed.Text();
    // The lamp turns red when the arm is down, and stays red.
    EXPECT_TRUE(support::WaitUntil([&] { return !site().Level("relay4"); }, support::Scaled(2s)))
        << "green over a closed arm";
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(site().Level("relay4")) << "green over a closed arm";
  }
  EXPECT_EQ(site().LogCount("thief detected"), 0u);
  for (const auto& r : site().Requests("/api/v2/gate/ask-help")) ADD_FAILURE() << "help requested: " << r.body;
}

INSTANTIATE_TEST_SUITE_P(Site, ArmCycles, testing::Values(GateCase{"Entry", "in"}, GateCase{"Exit", "out"}),
                         [](const testing::TestParamInfo<GateCase>& i) { return std::string(i.param.name); });

TEST_F(SiteTest, ArmFollowingTheRelaysHomesAndTravels) {
  auto o = Options("in");
  o.armFollowsRelays = true;
  o.armTravel = 800ms;
  StartGate(o);
  // A vehicle let in while the arm makes its homing run (off its lower switch): the open pulse
  // takes the arm up from there, and the controller sees no barrier forced open.
  ASSERT_TRUE(support::WaitUntil([&] { return site().Level("limit_down"); }, support::Scaled(10s)));
  ASSERT_TRUE(site().Arrive().Ok());
  ASSERT_TRUE(site().Present(sim::Site::Credential::TicketButton).Ok());
  // Moving: both switches free and the arm between them.
  ASSERT_TRUE(support::WaitUntil([&] { return site().Arm().direction > 0; }, support::Scaled(3s)));
  EXPECT_TRUE(site().Level("limit_up") && site().Level("limit_down")) << "a switch held while the arm moves";
  ASSERT_TRUE(site().BarrierUp().Ok());
  EXPECT_EQ(site().Arm().position, 1.0);
  auto passed = site().PassAndClose();
  ASSERT_TRUE(passed.Ok()) << passed.Text();
  EXPECT_EQ(site().Arm().position, 0.0);
  EXPECT_EQ(site().LogCount("thief detected"), 0u);
  EXPECT_TRUE(site().Requests("/api/v2/gate/ask-help").empty());

  // The controller starts out reading "opening"; after a restart the homing run alone shows it
  // the barrier down.
  site().Kill();
  ASSERT_TRUE(site().Launch().Ok());
  ASSERT_TRUE(site().WaitInputsTaken());
  ASSERT_TRUE(site().WaitPosition("closed", support::Scaled(10s))) << site().Log();
}

}  // namespace
