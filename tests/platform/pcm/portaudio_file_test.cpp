// The PortAudio streams through an ALSA configuration whose default device plays into one file
// and captures from another.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/portaudio/pcm_portaudio.h"

namespace fs = std::filesystem;

// Playback runs and closes first, then capture, each through its own stream; the second argument
// of Open picks output and the first picks input.
TEST(PortAudioStreams, PlayIntoAndCaptureFromTheDefaultDevice) {
  char tmpl[] = "/tmp/portaudio-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::vector<std::int16_t> heard(480 * 4);
  // A rising ramp from -7000 to 1919 * 13 - 7000 = 17947 stays within int16, so no two samples are
  // equal and a shifted capture would not match.
  for (std::size_t i = 0; i < heard.size(); ++i) heard[i] = static_cast<std::int16_t>(i * 13 - 7000);
  std::ofstream(dir + "/in.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(heard.data()), static_cast<std::streamsize>(heard.size() * 2));
  // The asym device sends playback and capture to different file devices. Both sit on a null
  // slave, so no sound hardware is needed, and pcm.in writes to /dev/null because only its infile
  // matters.
  std::ofstream(dir + "/asound.conf") << "pcm.!default { type asym playback.pcm \"out\" capture.pcm \"in\" }\n"
                                      << "pcm.out { type file file \"" << dir
                                      << "/out.raw\" format \"raw\" slave { pcm { type null } } }\n"
                                      << "pcm.in { type file file \"/dev/null\" infile \"" << dir
                                      << "/in.raw\" format \"raw\" slave { pcm { type null } } }\n";
  ::setenv("ALSA_CONFIG_PATH", (dir + "/asound.conf").c_str(), 1);
  // The configuration path has to be in the environment before this, since device lookup goes
  // through ALSA.
  ASSERT_TRUE(platform::portaudio::Initialize().Ok());

  auto speaker = platform::portaudio::Open({0, 1, 48000, 480});
  ASSERT_TRUE(speaker.err.Ok()) << speaker.err.Text();
  std::vector<std::int16_t> played(480);
  for (std::size_t i = 0; i < played.size(); ++i) played[i] = static_cast<std::int16_t>(1000 - i * 3);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(speaker.value->Write(played.data(), played.size()).Ok());
  EXPECT_TRUE(speaker.value->Close().Ok());

  auto mic = platform::portaudio::Open({1, 0, 48000, 480});
  ASSERT_TRUE(mic.err.Ok()) << mic.err.Text();
  std::vector<std::int16_t> got(480);
  ASSERT_TRUE(mic.value->Read(got.data(), got.size()).Ok());
  EXPECT_TRUE(mic.value->Close().Ok());
  // Only the first 480 of the 1920 prepared samples are read, so capture must begin at the very
  // start of in.raw.
  EXPECT_EQ(std::memcmp(got.data(), heard.data(), got.size() * 2), 0);

  std::ifstream out(dir + "/out.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(out)), {});
  ASSERT_GE(bytes.size(), played.size() * 2);
  // Whatever the device was primed with comes first; the frames written follow in order.
  std::string all(bytes.begin(), bytes.end());
  std::string want(reinterpret_cast<const char*>(played.data()), played.size() * 2);
  // One block of 960 bytes is searched for, not all four.
  EXPECT_NE(all.find(want), std::string::npos);
  fs::remove_all(dir);
}
