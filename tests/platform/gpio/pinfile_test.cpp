// The shared pin file: two independent mappings stand for the controller and an outside process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/sim/gpio_pinfile.h"
#include "platform/sim/gpio_sim.h"

namespace fs = std::filesystem;
using namespace platform::sim;

namespace {

// Exercises the pin file from both ends: the GPIO backend acts as the controller, and a separately
// opened pin file acts as the outside world. The controller sets mode, pull and output, the
// outside sets a drive, and the level either side reads is worked out from these. Each test gets
// its own temporary folder, so no pin state carries over.
class PinFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pins-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(PinFileTest, CreatedWithHeaderAndFullSize) {
  auto f = PinFile::Open(dir_);
  ASSERT_FALSE(f.err) << f.err.Text();
  // The layout is shared between processes, so size and header are checked on the raw bytes: 8
  // bytes of magic, the version at offset 8 and the pin count at 12.
  EXPECT_EQ(fs::file_size(dir_ + "/gpio.pins"), kPinFileSize);
  char head[16];
  std::ifstream(dir_ + "/gpio.pins", std::ios::binary).read(head, 16);
  // The magic fills its 8 bytes with no terminator, so the length must be given.
  EXPECT_EQ(std::string(head, 8), "MLPINS01");
  std::uint32_t version, count;
  std::memcpy(&version, head + 8, 4);
  std::memcpy(&count, head + 12, 4);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(count, 64u);
}

TEST_F(PinFileTest, LevelFollowsModeDriveAndPull) {
  auto ctl = PinFileGpio::Open(dir_);
  auto out = PinFile::Open(dir_);
  ASSERT_FALSE(ctl.err);
  ASSERT_FALSE(out.err);
  auto& g = *ctl.value;
  // An outside drive beats the pull; without one the pull decides, and a pin with neither reads
  // low.
  struct Case {
    platform::Pull pull;
    Drive drive;
    bool level;
  } cases[] = {
      {platform::Pull::Up, Drive::None, true},    {platform::Pull::Up, Drive::Low, false},
      {platform::Pull::Down, Drive::None, false}, {platform::Pull::None, Drive::None, false},
      {platform::Pull::None, Drive::High, true},
  };
  g.SetMode(5, platform::PinMode::Input);
  // Pull and drive are both set again for each case, so reusing pin 5 leaves nothing over from the
  // case before.
  for (const auto& c : cases) {
    g.SetPull(5, c.pull);
    out.value.SetDrive(5, c.drive);
    EXPECT_EQ(g.Read(5), c.level) << int(c.pull) << " " << int(c.drive);
  }
  // An output reads what the controller drives, whatever the outside does.
  g.SetMode(6, platform::PinMode::Output);
  out.value.SetDrive(6, Drive::High);
  g.Write(6, false);
  EXPECT_FALSE(out.value.Level(6));
}

TEST_F(PinFileTest, OutputEdgesAreCountedAndTimedAndNamesResolve) {
  auto ctl = PinFileGpio::Open(dir_);
  auto out = PinFile::Open(dir_);
  auto& g = *ctl.value;
  g.Name(23, "relay1");
  g.SetMode(23, platform::PinMode::Output);
  EXPECT_EQ(out.value.Find("relay1"), 23);
  EXPECT_EQ(out.value.Find("relay2"), -1);

  // Taken before the first write, as a lower bound for the edge times.
  std::uint64_t before = PinFile::NowNs();
  g.Write(23, true);
  g.Write(23, true);  // no edge
  g.Write(23, false);
  g.Write(23, true);
  auto s = out.value.State(23);
  EXPECT_EQ(s.name, "relay1");
  // Output mode is stored in the file as the number 2.
  EXPECT_EQ(s.mode, 2);
  EXPECT_TRUE(s.output);
  // The four writes go low to high, high to high, high to low, low to high: two rises and one
  // fall.
  EXPECT_EQ(s.rises, 2u);
  EXPECT_GE(s.lastFallNs, before);
  // The last write was a rise, so its time can't be earlier than the fall's; equal is allowed in
  // case both fall on one clock reading.
  EXPECT_GE(s.lastRiseNs, s.lastFallNs);
}

TEST_F(PinFileTest, LongNamesAreCutAndBadPinsIgnored) {
  auto f = PinFile::Open(dir_);
  f.value.SetName(1, std::string(40, 'x'));
  EXPECT_EQ(f.value.State(1).name, std::string(31, 'x'));
  // Valid pins are 0 to 63, so 64 and -1 lie just outside. Writes there do nothing, and reading
  // such a pin gives high.
  f.value.SetOutput(64, true);
  f.value.SetDrive(-1, Drive::Low);
  EXPECT_TRUE(f.value.Level(64));
}

TEST_F(PinFileTest, UnwritableFolderIsAnError) {
  // Opening creates the pin file but not the folder that should hold it.
  auto f = PinFile::Open(dir_ + "/missing");
  EXPECT_TRUE(f.err);
}

}  // namespace
