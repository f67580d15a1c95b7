// A whole entry cycle in the site on the Pi 5's pin layout: the controller runs its real RP1
// register backend over the window file, the chip twin plays the RP1.
#include <gtest/gtest.h>

#include "platform/rp1/gpio_rp1.h"
#include "sim/rp1/chip_twin.h"
#include "tests/e2e/site_fixture.h"

namespace {

using namespace platform::rp1;

class Rp1Site : public e2e::SiteTest {};

TEST_F(Rp1Site, EntryCycleThroughTheRp1Registers) {
  site_ = std::make_unique<sim::Site>(Options("in"));
  ASSERT_TRUE(site_->Prepare().Ok());
  auto chip = sim::rp1::ChipTwin::StartPi5(dir_);
  ASSERT_FALSE(chip.err) << chip.err.Text();
  ASSERT_TRUE(site_->Launch().Ok());
  ASSERT_TRUE(site_->WaitInputsTaken()) << site_->Output() << site_->Log();

  ASSERT_TRUE(site().EntryCycle(sim::Site::Credential::TicketButton).Ok()) << site().Log();
  EXPECT_GE(site().Rises("relay1"), 1);
  EXPECT_GE(site().Rises("relay2"), 1);

  // What the controller left in the chip's per-pin words: relays driven by the registered-IO
  // block, inputs with their pull-ups and output disabled. (The shared output-enable aliases are
  // checked bit by bit in rp1_test.cpp; a file cannot keep their back-to-back writes apart.)
  for (const char* relay : {"relay1", "relay2", "relay3", "relay4", "relay5"}) {
    const int pin = site().Pin(relay);
    EXPECT_EQ(chip.value->Word(CtrlOffset(pin)) & kCtrlFuncsel, kFuncselSysRio) << relay;
    EXPECT_EQ(chip.value->Word(PadOffset(pin)) & (kPadOutputDisable | kPadInputEnable), kPadInputEnable) << relay;
  }
  for (const char* input : {"loop1", "loop2", "limit_up", "limit_down", "ticket", "emergency"}) {
    const int pin = site().Pin(input);
    EXPECT_EQ(chip.value->Word(CtrlOffset(pin)) & kCtrlFuncsel, kFuncselSysRio) << input;
    EXPECT_EQ(chip.value->Word(PadOffset(pin)) & (kPadOutputDisable | kPadPullUp | kPadPullDown),
              kPadOutputDisable | kPadPullUp)
        << input;
  }
  site().Stop();
}

}  // namespace
