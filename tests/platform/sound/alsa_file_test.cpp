// The ALSA output through an ALSA configuration whose default device writes to a file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/alsa/sound_alsa.h"

namespace fs = std::filesystem;

TEST(AlsaOutput, DefaultDeviceReceivesTheSamplesUnchanged) {
  char tmpl[] = "/tmp/alsa-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string raw = dir + "/out.raw";
  // The file device copies raw samples to out.raw and passes them on to a null slave, so no sound
  // card is needed.
  std::ofstream(dir + "/asound.conf") << "pcm.!default {\n  type file\n  file \"" << raw
                                      << "\"\n  format \"raw\"\n  slave { pcm { type null } }\n}\n";
  // Read once, when the first device opens: every test runs in its own process.
  ::setenv("ALSA_CONFIG_PATH", (dir + "/asound.conf").c_str(), 1);

  auto out = platform::alsa::AlsaOutput::Open("default");
  if (out.err) {
    // GTEST_SKIP returns from the test, so the folder has to be removed before it.
    fs::remove_all(dir);
    GTEST_SKIP() << "ALSA cannot open the file device here: " << out.err.Text();
  }
  // Write counts frames and the vector counts samples: 4410 stereo frames are 8820 values, or
  // 17640 bytes in the file.
  std::vector<std::int16_t> samples(4410 * 2);
  // The product reaches 61733 and wraps into negative values past 32767, so both signs are covered
  // and no value repeats.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7);
  ASSERT_FALSE(out.value->Write(samples.data(), 4410)) << "write";
  out.value->Drain();
  out.value.reset();  // closing flushes the file

  std::ifstream in(raw, std::ios::binary);
  std::vector<char> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), samples.size() * 2);
  EXPECT_EQ(std::memcmp(got.data(), samples.data(), got.size()), 0);
  fs::remove_all(dir);
}

TEST(AlsaOutput, UnknownDeviceIsAnError) {
  char tmpl[] = "/tmp/alsa-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // An effectively empty configuration defines no devices, so the name cannot resolve whatever the
  // machine has installed.
  std::ofstream(dir + "/asound.conf") << "\n";
  ::setenv("ALSA_CONFIG_PATH", (dir + "/asound.conf").c_str(), 1);
  auto out = platform::alsa::AlsaOutput::Open("nosuchcard");
  EXPECT_TRUE(out.err);
  // The message must carry the device name that was asked for, not just the ALSA reason.
  EXPECT_NE(out.err.Text().find("open nosuchcard: "), std::string::npos) << out.err.Text();
  fs::remove_all(dir);
}
