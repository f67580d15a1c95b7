// The RP1 backend against a plain file mapped in place of /dev/gpiomem0.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/board.h"
#include "platform/rp1/gpio_rp1.h"

namespace fs = std::filesystem;
using platform::PinMode;
using platform::Pull;
using namespace platform::rp1;

namespace {

// Tests the RP1 backend on a zero-filled file the size of the register window. The backend is
// mapped once per test; helpers reach the same bytes through file streams, both to preset
// registers and to see what was written. Direction and output go through the set and clear
// aliases, which in a file are just separate words that keep the last value stored. That lets the
// tests tell which alias was used, and confirm that the plain and flip registers were left alone.
class Rp1Window : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gpiomem0-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/gpiomem0";
    std::ofstream(path_, std::ios::binary).close();
    // Grows the empty file with zeros; the whole window must exist before it is mapped.
    fs::resize_file(path_, kWindowSize);
    auto r = Rp1Gpio::Map(path_);
    ASSERT_FALSE(r.err) << r.err.Text();
    g_ = std::move(r.value);
  }
  void TearDown() override {
    // Releases the mapping before the file beneath it is removed.
    g_.reset();
    fs::remove_all(dir_);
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
    // Both directions are opened so the rest of the window survives; output alone would empty the
    // file.
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(&v), 4);
  }
  // Every non-zero word of the window, as "offset=value" lines.
  std::string NonZero() {
    std::ifstream in(path_, std::ios::binary);
    std::string out;
    std::uint32_t v = 0;
    // Reads the window in one pass from the start, so the offset counter has to advance in step
    // with the 4-byte reads.
    for (std::uint32_t off = 0; off < kWindowSize; off += 4) {
      in.read(reinterpret_cast<char*>(&v), 4);
      if (v != 0) out += std::to_string(off) + "=" + std::to_string(v) + "\n";
    }
    return out;
  }

  std::string dir_, path_;
  std::unique_ptr<Rp1Gpio> g_;
};

TEST_F(Rp1Window, ModeSelectsRegisteredIoAndSetsDirectionThroughPadAndAliases) {
  constexpr std::uint32_t kFilter = 4u << 5, kIrqMask = 1u << 20;  // fields that must survive
  // The first, a middle and the last pin of the bank.
  for (int pin : {0, 17, 27}) {
    SCOPED_TRACE(pin);
    // Starts with another function selected and the overrides set; setting the mode has to clear
    // these while keeping the filter and interrupt fields.
    SetWord(CtrlOffset(pin), 0x1fu | kCtrlOutover | kCtrlOeover | kCtrlInover | kFilter | kIrqMask);
    // The pad starts with its output disabled and its input off, the opposite of what output mode
    // needs, so both bits have to change.
    SetWord(PadOffset(pin), kPadSchmitt | kPadPullUp | kPadOutputDisable);
    // The file keeps the previous pin's bit, so it is wiped to prove that the next value comes
    // from this call.
    SetWord(kRioBank0 + kSetAlias + kRioOe, 0);

    g_->SetMode(pin, PinMode::Output);
    EXPECT_EQ(Word(CtrlOffset(pin)), kFuncselSysRio | kFilter | kIrqMask);
    // An output keeps its input enabled too; the Schmitt and pull-up bits are carried over.
    EXPECT_EQ(Word(PadOffset(pin)), kPadSchmitt | kPadPullUp | kPadInputEnable);
    EXPECT_EQ(Word(kRioBank0 + kSetAlias + kRioOe), 1u << pin);
    EXPECT_EQ(Word(kRioBank0 + kRioOe), 0u);  // never read-modify-written

    g_->SetMode(pin, PinMode::Input);
    EXPECT_EQ(Word(CtrlOffset(pin)), kFuncselSysRio | kFilter | kIrqMask);
    // Input mode differs from output mode in the pad by the output-disable bit alone.
    EXPECT_EQ(Word(PadOffset(pin)), kPadSchmitt | kPadPullUp | kPadInputEnable | kPadOutputDisable);
    EXPECT_EQ(Word(kRioBank0 + kClrAlias + kRioOe), 1u << pin);
  }
  // The neighbours' words are their own: pin 17's status and pin 18's control stay as they were.
  EXPECT_EQ(Word(CtrlOffset(17) - 4), 0u);
  EXPECT_EQ(Word(CtrlOffset(18)), 0u);
  EXPECT_EQ(Word(PadOffset(18)), 0u);
  EXPECT_EQ(Word(kPadsBank0), 0u);  // the bank's voltage select
}

TEST_F(Rp1Window, PullIsTheTwoPadBitsOfThePin) {
  struct Case {
    Pull pull;
    std::uint32_t bits;
  } cases[] = {{Pull::Up, kPadPullUp}, {Pull::Down, kPadPullDown}, {Pull::None, 0}};
  const std::uint32_t keep = kPadSchmitt | kPadInputEnable | kPadOutputDisable | (2u << 4);  // drive strength too
  for (const auto& c : cases) {
    // Both pull bits are set beforehand, so a pull that merely adds its own bit without clearing
    // the other would fail.
    SetWord(PadOffset(23), keep | kPadPullUp | kPadPullDown);
    g_->SetPull(23, c.pull);
    EXPECT_EQ(Word(PadOffset(23)), keep | c.bits) << static_cast<int>(c.pull);
  }
  // The pads on either side started at zero and must still be zero.
  EXPECT_EQ(Word(PadOffset(22)), 0u);
  EXPECT_EQ(Word(PadOffset(24)), 0u);
}

TEST_F(Rp1Window, WriteUsesSetAndClearAliasesAndReadUsesSynchronisedInput) {
  g_->Write(5, true);
  // A write stores just the pin's own bit, here 1 << 5 = 32, with no need to read the current
  // outputs first.
  EXPECT_EQ(Word(kRioBank0 + kSetAlias + kRioOut), 1u << 5);
  g_->Write(26, false);
  EXPECT_EQ(Word(kRioBank0 + kClrAlias + kRioOut), 1u << 26);
  EXPECT_EQ(Word(kRioBank0 + kSetAlias + kRioOut), 1u << 5);  // clearing never touches the set alias
  EXPECT_EQ(Word(kRioBank0 + kRioOut), 0u);
  EXPECT_EQ(Word(kRioBank0 + kXorAlias + kRioOut), 0u);  // a flip would race a pulse's end

  SetWord(kRioBank0 + kRioSyncIn, (1u << 17) | (1u << 27));
  // Pin 18 is high just in this copy, so reading it as low shows which register the backend uses.
  SetWord(kRioBank0 + kRioNosyncIn, 1u << 18);  // the unsynchronised copy is not the one read
  EXPECT_TRUE(g_->Read(17));
  EXPECT_TRUE(g_->Read(27));
  EXPECT_FALSE(g_->Read(18));
  EXPECT_FALSE(g_->Read(0));
}

TEST_F(Rp1Window, PinsBeyondBankZeroAreIgnored) {
  // -1 and 28 lie right outside the valid range 0 to 27; the others check larger numbers, which
  // must not spill into words further along.
  for (int pin : {-1, 28, 33, 53, 64}) {
    g_->SetMode(pin, PinMode::Output);
    g_->SetPull(pin, Pull::Up);
    g_->Write(pin, true);
    EXPECT_TRUE(g_->Read(pin)) << pin;  // an idle pulled-up input
    EXPECT_FALSE(g_->HasPin(pin)) << pin;
  }
  // Scans the whole window rather than a few registers, since a bad pin number could land at any
  // offset.
  EXPECT_EQ(NonZero(), "");
  EXPECT_TRUE(g_->HasPin(0));
  EXPECT_TRUE(g_->HasPin(27));
}

// The error carries the path and the system's reason.
TEST_F(Rp1Window, MappingFailureIsAnError) {
  auto r = Rp1Gpio::Map(dir_ + "/missing");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "open " + dir_ + "/missing: No such file or directory");
}

TEST(Rp1Board, RecognisedFromTheDeviceTree) {
  using platform::GpioLayout;
  struct Case {
    std::string compatible;
    GpioLayout layout;
  } cases[] = {
      {std::string("raspberrypi,5-model-b\0brcm,bcm2712\0", 35), GpioLayout::Rp1},
      {std::string("raspberrypi,5-compute-module\0brcm,bcm2712\0", 42), GpioLayout::Rp1},
      {std::string("raspberrypi,4-model-b\0brcm,bcm2711\0", 35), GpioLayout::Bcm2711},
      {std::string("raspberrypi,3-model-b\0brcm,bcm2837\0", 35), GpioLayout::Bcm2835},
      {"brcm,bcm27120", GpioLayout::BroadcomProbed},  // whole entries only
      {"", GpioLayout::BroadcomProbed},
  };
  // A list that names no known chip isn't an error: it gives the layout that is settled later by
  // probing.
  for (const auto& c : cases) EXPECT_EQ(platform::LayoutFromCompatible(c.compatible), c.layout) << c.compatible;
}

}  // namespace
