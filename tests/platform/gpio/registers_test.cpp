// The register backend against a plain file mapped in place of /dev/gpiomem.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/rpi/gpio_registers.h"

namespace fs = std::filesystem;
using platform::PinMode;
using platform::Pull;
using namespace platform::rpi;

namespace {

// Tests the register backend by mapping an ordinary file and looking at the words it leaves there.
// The backend goes through its mapping while the helpers go through file streams, so a test can
// preset a register, call the backend, and read the result independently. A file has no hardware
// behaviour: a word written to a set or clear register simply stays, which is what lets the tests
// see it, and input levels must be put in by hand.
class RegisterFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gpiomem-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/gpiomem";
    // The file needs its full size before it is mapped, and zeros make any stray write show up.
    std::vector<std::uint32_t> words(kBlockSize / 4, 0);
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), kBlockSize);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<RegisterGpio> Map(Chip chip) {
    auto r = RegisterGpio::Map(path_, chip);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_FALSE(r.err) << r.err.Text();
    return std::move(r.value);
  }
  // A second view of the same file, as the chip would see its registers.
  std::uint32_t Word(std::uint32_t offset) {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(offset);
    std::uint32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), 4);
    return v;
  }
  void SetWord(std::uint32_t offset, std::uint32_t v) {
    // Opening for both reading and writing keeps the other words; opening for output alone would
    // truncate the file under the mapping.
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(&v), 4);
  }

  std::string dir_, path_;
};

TEST_F(RegisterFile, ModeSelectsThreeBitFieldAndKeepsNeighbours) {
  // Ten pins share a word, three bits each: pin 17 is in word 1 (offset 0x04) at 7 * 3 = 21, and
  // pin 53 in word 5 (0x14) at 3 * 3 = 9.
  struct Case {
    int pin;
    std::uint32_t reg;
    unsigned shift;
  } cases[] = {{0, 0x00, 0}, {9, 0x00, 27}, {10, 0x04, 0}, {17, 0x04, 21}, {53, 0x14, 9}};
  auto g = Map(Chip::BCM2837);
  for (const auto& c : cases) {
    // Starting from all ones shows a neighbour's bits being cleared by mistake, which a zeroed
    // word would hide.
    SetWord(c.reg, 0xffffffffu);
    g->SetMode(c.pin, PinMode::Output);
    EXPECT_EQ(Word(c.reg), ~(6u << c.shift)) << "pin " << c.pin;  // 001 in the field, others untouched
    g->SetMode(c.pin, PinMode::Input);
    EXPECT_EQ(Word(c.reg), ~(7u << c.shift)) << "pin " << c.pin;
  }
}

TEST_F(RegisterFile, WriteUsesSetAndClearWordsAndReadUsesLevelWord) {
  auto g = Map(Chip::BCM2711);
  g->Write(4, true);
  EXPECT_EQ(Word(kGPSET0), 1u << 4);
  g->Write(40, true);
  // Pin 40 is bit 40 - 32 = 8 of the second word.
  EXPECT_EQ(Word(kGPSET0 + 4), 1u << 8);
  g->Write(31, false);
  EXPECT_EQ(Word(kGPCLR0), 1u << 31);
  EXPECT_EQ(Word(kGPSET0), 1u << 4);  // clearing never touches the set word

  // Plays the chip's part: the backend takes levels from these words, not from what was written to
  // the set words.
  SetWord(kGPLEV0, 1u << 17);
  SetWord(kGPLEV0 + 4, 1u << (57 - 32));
  EXPECT_TRUE(g->Read(17));
  EXPECT_FALSE(g->Read(18));
  EXPECT_TRUE(g->Read(57));
  // Pin 32 is bit 0 of the second word, where just bit 25 (pin 57) is set.
  EXPECT_FALSE(g->Read(32));
}

TEST_F(RegisterFile, Bcm2711PullIsTwoBitFieldPerPin) {
  auto g = Map(Chip::BCM2711);
  SetWord(kGPPUPPDN0 + 4, 0xaaaaaaaau);  // pins 16-31 all pulled down
  g->SetPull(17, Pull::Up);
  // Pin 17 is the second field of the word for pins 16-31, so its shift is 2. The old field is
  // cleared before 01 goes in: 0xaaaaaaaa becomes 0xaaaaaaa6.
  EXPECT_EQ(Word(kGPPUPPDN0 + 4), (0xaaaaaaaau & ~(3u << 2)) | (1u << 2));
  g->SetPull(17, Pull::None);
  EXPECT_EQ(Word(kGPPUPPDN0 + 4), 0xaaaaaaaau & ~(3u << 2));
  g->SetPull(50, Pull::Down);
  // 50 = 3 * 16 + 2, so the fourth word (offset 12) and shift 4; pull-down is 2.
  EXPECT_EQ(Word(kGPPUPPDN0 + 12), 2u << 4);
  EXPECT_EQ(Word(kGPPUD), 0u);  // the older chips' registers stay untouched
}

TEST_F(RegisterFile, Bcm2837PullClocksControlValueIntoOnePin) {
  auto g = Map(Chip::BCM2837);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;  // (GPPUD, GPPUDCLK1) at each settle
  // The hook stands in for the settling wait, which makes the registers visible in the middle of
  // the sequence.
  g->SetPullSettle([&] { seen.emplace_back(Word(kGPPUD), Word(kGPPUDCLK0 + 4)); });
  g->SetPull(35, Pull::Up);
  ASSERT_EQ(seen.size(), 2u);
  // At the first settle the pull-up value 2 is in place but no pin is clocked; at the second, bit
  // 35 - 32 = 3 of the second clock word is set as well. Both registers must be zero again
  // afterwards, so that no later clock applies a stale value.
  EXPECT_EQ(seen[0], std::make_pair(2u, 0u));
  EXPECT_EQ(seen[1], std::make_pair(2u, 1u << 3));
  EXPECT_EQ(Word(kGPPUD), 0u);
  EXPECT_EQ(Word(kGPPUDCLK0 + 4), 0u);
  EXPECT_EQ(Word(kGPPUDCLK0), 0u);
  EXPECT_EQ(Word(kGPPUPPDN0), 0u);
}

TEST_F(RegisterFile, PinsBeyondTheChipAreIgnored) {
  // This chip's pins run from 0 to 53, so 54 is the first one past the end.
  auto g = Map(Chip::BCM2837);
  g->Write(54, true);
  g->SetMode(60, PinMode::Output);
  g->SetPull(-1, Pull::Up);
  for (std::uint32_t off = 0; off < 0x100; off += 4) EXPECT_EQ(Word(off), 0u) << off;
  EXPECT_TRUE(g->Read(54));  // reads as an idle pulled-up input
}

TEST_F(RegisterFile, BoardRecognition) {
  Chip chip{};
  struct Case {
    std::string compatible;
    bool known;
    Chip chip;
  } cases[] = {
      {std::string("raspberrypi,4-model-b\0brcm,bcm2711", 34), true, Chip::BCM2711},
      {std::string("raspberrypi,3-model-b\0brcm,bcm2837\0", 35), true, Chip::BCM2837},
      {"brcm,bcm2835", true, Chip::BCM2837},
      {"brcm,bcm2712", false, Chip::BCM2837},
      {"", false, Chip::BCM2837},
  };
  for (const auto& c : cases) {
    // Reset for each case, so a result left from the case before can't pass for a match.
    chip = Chip::BCM2837;
    EXPECT_EQ(ChipFromCompatible(c.compatible, chip), c.known) << c.compatible;
    if (c.known) {
      EXPECT_EQ(chip, c.chip) << c.compatible;
    }
  }

  // Without a device tree the older chips give themselves away by the fixed word at 0xf0.
  auto r = RegisterGpio::MapBoard(path_, dir_ + "/no-compatible");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value->chip(), Chip::BCM2711);
  // Drops the old mapping before the file is changed and mapped again.
  r.value.reset();
  SetWord(0xf0, kLegacyMagic);
  r = RegisterGpio::MapBoard(path_, dir_ + "/no-compatible");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value->chip(), Chip::BCM2837);
  // The device tree wins over the probe.
  std::ofstream(dir_ + "/compatible") << std::string("brcm,bcm2711\0", 13);
  // The legacy word is still in the file, so the probe alone would say BCM2837.
  r = RegisterGpio::MapBoard(path_, dir_ + "/compatible");
  EXPECT_EQ(r.value->chip(), Chip::BCM2711);
}

TEST_F(RegisterFile, MappingFailureIsAnError) {
  auto r = RegisterGpio::Map(dir_ + "/missing", Chip::BCM2711);
  ASSERT_TRUE(r.err);
  // The message names the path and the system's reason, so a missing device can be told from the
  // text alone.
  EXPECT_EQ(r.err.Text(), "open " + dir_ + "/missing: No such file or directory");
  EXPECT_FALSE(r.value);
}

}  // namespace
