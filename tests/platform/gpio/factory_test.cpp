// With MANLESS_SIM_DIR set, the factories hand out the simulated twins of that folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/gpio.h"
#include "platform/seam.h"
#include "platform/sim/gpio_pinfile.h"
#include "platform/sound.h"

namespace fs = std::filesystem;

TEST(Factories, SimulationFolderSelectsPinFileAndPacedSink) {
  char tmpl[] = "/tmp/simdir-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ::setenv("MANLESS_SIM_DIR", dir.c_str(), 1);  // read once per process, on first use
  ASSERT_EQ(platform::SimDir(), dir);

  auto g = platform::OpenGpio();
  ASSERT_FALSE(g.err) << g.err.Text();
  g.value->SetMode(4, platform::PinMode::Output);
  g.value->Write(4, true);
  auto f = platform::sim::PinFile::Open(dir);
  EXPECT_TRUE(f.value.Level(4));

  auto s = platform::OpenSoundOutput();
  ASSERT_FALSE(s.err) << s.err.Text();
  std::int16_t chunk[441 * 2] = {};
  EXPECT_FALSE(s.value->Write(chunk, 441));
  s.value->Drain();
  EXPECT_EQ(fs::file_size(dir + "/sound.raw"), 441u * 4);

  std::ofstream(dir + "/speaker.absent") << "";
  EXPECT_TRUE(platform::OpenSoundOutput().err);
  fs::remove_all(dir);
}
