// The paced sink: real-time pacing, what counts as heard, and the files of the simulation folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/sim/sound_sink.h"

namespace fs = std::filesystem;
using platform::sim::PacedSink;
using Clock = std::chrono::steady_clock;

namespace {

// 10 ms chunks whose samples count up, so a prefix shows exactly what was kept.
void WriteMs(PacedSink& s, int ms, std::int16_t& next) {
  std::vector<std::int16_t> chunk(441 * 2);
  for (int i = 0; i < ms / 10; ++i) {
    for (auto& v : chunk) v = next++;
    ASSERT_FALSE(s.Write(chunk.data(), 441));
  }
}

TEST(PacedSink, WriterIsHeldToRealTimeAndDrainClosesTheSegment) {
  PacedSink s("", true);
  std::int16_t n = 0;
  auto t0 = Clock::now();
  WriteMs(s, 300, n);
  auto wrote = Clock::now() - t0;
  // Only a small buffer may run ahead of the speaker.
  EXPECT_GE(wrote, std::chrono::milliseconds(270));
  s.Drain();
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));
  auto segs = s.Segments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].Frames(), 30u * 441u);
  EXPECT_NEAR(double(segs[0].endNs - segs[0].startNs) / 1e6, 300.0, 1.0);
}

TEST(PacedSink, DiscardKeepsOnlyWhatWasHeardAndAGapStartsANewSegment) {
  PacedSink s("", true);
  std::int16_t n = 0;
  WriteMs(s, 200, n);  // returns about 20 ms before the speaker catches up
  s.Discard();
  auto segs = s.Segments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_LT(segs[0].Frames(), 20u * 441u);
  EXPECT_GT(segs[0].Frames(), 17u * 441u);
  for (std::size_t i = 0; i < segs[0].samples.size(); ++i) ASSERT_EQ(segs[0].samples[i], std::int16_t(i));

  WriteMs(s, 50, n);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));  // the speaker runs dry: silence
  WriteMs(s, 50, n);
  s.Drain();
  segs = s.Segments();
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[1].Frames(), 5u * 441u);
  EXPECT_GE(segs[2].startNs, segs[1].endNs + 20'000'000u);
}

TEST(PacedSink, FolderGetsRawSamplesAndOneLinePerSegment) {
  char tmpl[] = "/tmp/sink-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  {
    PacedSink s(dir, false);
    std::int16_t n = 0;
    WriteMs(s, 30, n);
    s.Drain();
    WriteMs(s, 20, n);
    s.Drain();
    EXPECT_TRUE(s.Segments().empty());  // nothing kept in memory
  }
  EXPECT_EQ(fs::file_size(dir + "/sound.raw"), 5u * 441u * 4u);
  std::ifstream log(dir + "/sound.log");
  std::uint64_t start, end, first, frames;
  ASSERT_TRUE(log >> start >> end >> first >> frames);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(frames, 3u * 441u);
  EXPECT_NEAR(double(end - start) / 1e6, 30.0, 1.0);
  ASSERT_TRUE(log >> start >> end >> first >> frames);
  EXPECT_EQ(first, 3u * 441u);
  EXPECT_EQ(frames, 2u * 441u);
  fs::remove_all(dir);
}

}  // namespace
