// With MANLESS_SIM_DIR set, the factories hand out the simulated twins of that folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/board.h"
#include "platform/gpio.h"
#include "platform/rp1/gpio_rp1.h"
#include "platform/seam.h"
#include "platform/sim/gpio_pinfile.h"
#include "platform/sound.h"

namespace fs = std::filesystem;

// Follows the platform factories through one simulation folder whose contents change as the test
// goes on. At first the folder yields a pin file and a sound sink; marker and device-tree files
// added later make the same calls fail or choose the register backend. The order matters: the
// folder's path is fixed on first use, while its contents are looked at again by later calls.
TEST(Factories, SimulationFolderSelectsPinFileAndPacedSink) {
  // mkdtemp writes the final name into this array, so it can't be a string literal.
  char tmpl[] = "/tmp/simdir-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ::setenv("MANLESS_SIM_DIR", dir.c_str(), 1);  // read once per process, on first use
  // Stops here if the process had already settled on another folder, as the rest would then test
  // the wrong place.
  ASSERT_EQ(platform::SimDir(), dir);

  auto g = platform::OpenGpio();
  ASSERT_FALSE(g.err) << g.err.Text();
  g.value->SetMode(4, platform::PinMode::Output);
  g.value->Write(4, true);
  // A second opening of the same file, which has to show the level just written through the
  // factory's object.
  auto f = platform::sim::PinFile::Open(dir);
  EXPECT_TRUE(f.value.Level(4));

  auto s = platform::OpenSoundOutput();
  ASSERT_FALSE(s.err) << s.err.Text();
  // 441 stereo frames of 16-bit samples: 441 * 2 * 2 = 1764 bytes, the file size expected after
  // draining.
  std::int16_t chunk[441 * 2] = {};
  EXPECT_FALSE(s.value->Write(chunk, 441));
  s.value->Drain();
  EXPECT_EQ(fs::file_size(dir + "/sound.raw"), 441u * 4);

  // The file's presence is enough to make the speaker count as missing; its content is empty.
  std::ofstream(dir + "/speaker.absent") << "";
  EXPECT_TRUE(platform::OpenSoundOutput().err);

  // A device tree in the folder: the board's register backend over the files under dev/.
  fs::create_directories(dir + "/proc/device-tree");
  fs::create_directories(dir + "/dev");
  // The explicit length keeps the embedded NULs that separate device-tree entries: 21 + 1 + 12 + 1
  // = 35.
  std::ofstream(dir + "/proc/device-tree/compatible") << std::string("raspberrypi,5-model-b\0brcm,bcm2712\0", 35);
  std::ofstream(dir + "/proc/device-tree/model") << std::string("Raspberry Pi 5 Model B Rev 1.0\0", 31);
  auto board = platform::FindBoard();
  EXPECT_EQ(board.layout, platform::GpioLayout::Rp1);
  EXPECT_EQ(board.model, "Raspberry Pi 5 Model B Rev 1.0");
  // The device is reported by its usual path, without the folder in front, though the file opened
  // lies under the folder.
  EXPECT_EQ(board.device, "/dev/gpiomem0");
  EXPECT_TRUE(platform::OpenGpio().err);  // no window file yet
  std::ofstream(dir + "/dev/gpiomem0").close();
  // Extends the empty file with zeros to the size of the register window.
  fs::resize_file(dir + "/dev/gpiomem0", platform::rp1::kWindowSize);
  auto rp1 = platform::OpenGpio();
  ASSERT_FALSE(rp1.err) << rp1.err.Text();
  rp1.value->Write(4, true);
  std::ifstream in(dir + "/dev/gpiomem0", std::ios::binary);
  // The backend writes to the set alias; a plain file just keeps that word, so pin 4 shows as 16.
  in.seekg(platform::rp1::kRioBank0 + platform::rp1::kSetAlias + platform::rp1::kRioOut);
  std::uint32_t word = 0;
  in.read(reinterpret_cast<char*>(&word), 4);
  EXPECT_EQ(word, 1u << 4);
  fs::remove_all(dir);
}
