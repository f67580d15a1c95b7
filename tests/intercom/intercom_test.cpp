#include "intercom/intercom.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "intercom/sdp_text.h"
#include "platform/seam.h"

namespace intercom {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kMs = 1'000'000;

TEST(ComputeInputGain, DucksThenFadesBackToTheTarget) {
  const std::int64_t now = 1'000'000 * kMs;
  struct Case {
    float current, target;
    std::int64_t speakerAgoMs;
    float want;
  } cases[] = {
      {20.0f, 20.0f, 0, 0.0f},      // the loudspeaker is talking now
      {10.0f, 20.0f, 249, 0.0f},    // still inside the 250 ms after it
      {10.0f, 20.0f, 250, 10.2f},   // past it: one fade step
      {0.0f, 20.0f, 5000, 0.2f},    // from muted
      {19.9f, 20.0f, 5000, 20.0f},  // a step never passes the target
      {25.0f, 20.0f, 5000, 20.0f},  // above the target drops to it at once
      {20.0f, 20.0f, 5000, 20.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " -> " << c.target << ", speaker " << c.speakerAgoMs << " ms ago");
    EXPECT_FLOAT_EQ(computeInputGain(c.current, c.target, now - c.speakerAgoMs * kMs, kDuckDuration, kFadeStep, now),
                    c.want);
  }
  // From muted back to 20 takes 100 frames: one second of 10 ms frames.
  float g = 0;
  int frames = 0;
  while (g < 20.0f && frames < 1000) g = computeInputGain(g, 20.0f, 0, kDuckDuration, kFadeStep, now), ++frames;
  EXPECT_EQ(frames, 100);
}

TEST(ApplyGain, ClipsAndTruncatesTowardZero) {
  std::vector<std::int16_t> pcm = {2000, -2000, 3, -3, 0, 32767};
  applyGain(pcm, 20.0f);
  EXPECT_EQ(pcm, (std::vector<std::int16_t>{32767, -32768, 60, -60, 0, 32767}));
  pcm = {3, -3, 1, -1};
  applyGain(pcm, 0.5f);
  EXPECT_EQ(pcm, (std::vector<std::int16_t>{1, -1, 0, 0}));
}

TEST(DecodeStdBase64, TakesPaddedStandardBase64Only) {
  struct Case {
    const char* in;
    const char* want;  // the decoded text, or the error
    bool ok;
  } cases[] = {
      {"", "", true},
      {"dj0w", "v=0", true},
      {"dj0wDQo=", "v=0\r\n", true},
      {"dg==", "v", true},
      {"dj0w\r\ndg==", "v=0v", true},  // line breaks are skipped
      {"not base64!", "illegal base64 data at input byte 3", false},
      {"dj0", "illegal base64 data at input byte 0", false},  // unpadded
      {"dj0wd", "illegal base64 data at input byte 4", false},
      {"dg=a", "illegal base64 data at input byte 3", false},  // data after padding
      {"d===", "illegal base64 data at input byte 1", false},
      {"dj-_", "illegal base64 data at input byte 2", false},  // the URL alphabet is not standard
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeStdBase64(c.in);
    EXPECT_EQ(r.err.Ok(), c.ok) << r.err.Text();
    EXPECT_EQ(c.ok ? r.value : r.err.Text(), c.want);
  }
}

class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::SimDir();
    ASSERT_FALSE(dir_.empty());
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/mic.tone") << "1000 500\n";
    ic_ = std::make_unique<Intercom>(IntercomConfig{}, [] { return true; });
    ASSERT_TRUE(ic_->StartAudioEngine().Ok());
    ASSERT_TRUE(ic_->StartAudioEngine().Ok());  // once started, again does nothing
    engine_ = ic_->audioEngine();
    ASSERT_NE(engine_, nullptr);
  }
  std::string dir_;
  std::unique_ptr<Intercom> ic_;
  AudioEngine* engine_ = nullptr;
};

TEST_F(EngineTest, ALoudFrameIsAPeakAboveOneThousand) {
  std::vector<std::int16_t> frame(480, 0);
  frame[7] = -1000;
  engine_->lastSpeakerActiveTime = 0;
  ASSERT_TRUE(engine_->WriteSpeakerFrame(frame).Ok());
  EXPECT_EQ(engine_->lastSpeakerActiveTime.load(), 0);
  frame[7] = -1001;
  const std::int64_t before = NowNanos();
  ASSERT_TRUE(engine_->WriteSpeakerFrame(frame).Ok());
  EXPECT_GE(engine_->lastSpeakerActiveTime.load(), before);
}

// What the call's sender would send while the loudspeaker plays loud frames and after it stops.
TEST_F(EngineTest, MicrophoneIsMutedWhileAndForAQuarterSecondAfterTheLoudspeakerTalks) {
  engine_->isCallActive = true;
  std::atomic<std::int64_t> lastPushed{0};
  std::thread speaker([&] {
    // 300 ms of a loud tone offered at the loudspeaker's pace.
    for (int i = 0; i < 30;) {
      PcmFrame f = ic_->pcmPool.Get();
      std::fill(f->begin(), f->end(), static_cast<std::int16_t>(i % 2 ? 8000 : -8000));
      if (engine_->speakerFeed.TryPush(f)) {
        ++i;
        lastPushed = NowNanos();
      } else {
        ic_->pcmPool.Put(std::move(f));
        std::this_thread::sleep_for(5ms);
      }
    }
  });
  // Sent frames with the time they were gated, until a second past the ducking.
  struct Sent {
    std::int64_t at;
    int peak;
  };
  std::vector<Sent> sent;
  std::int64_t firstLoud = 0;
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < limit) {
    PcmFrame f = engine_->micBroadcast.PopFor(50ms);
    if (!f) continue;
    const bool talked = engine_->lastSpeakerActiveTime.load() != 0;
    engine_->GateMicFrame(*f, 20.0f);
    int peak = 0;
    for (auto s : *f) peak = std::max(peak, std::abs(static_cast<int>(s)));
    ic_->pcmPool.Put(std::move(f));
    if (!talked) continue;  // the loudspeaker has not played the first loud frame yet
    if (firstLoud == 0) firstLoud = NowNanos();
    sent.push_back({NowNanos(), peak});
    if (peak >= 9000 && lastPushed.load() != 0 && NowNanos() > lastPushed.load() + 250 * kMs) break;
  }
  speaker.join();
  engine_->isCallActive = false;
  ASSERT_GT(firstLoud, 0);
  const std::int64_t quietFrom = lastPushed.load() + 250 * kMs;
  int mutedWhileTalking = 0;
  for (const auto& s : sent) {
    if (s.at < quietFrom) {
      EXPECT_EQ(s.peak, 0) << "sent " << (quietFrom - s.at) / kMs << " ms before the ducking could end";
      ++mutedWhileTalking;
    }
  }
  EXPECT_GT(mutedWhileTalking, 30);
  ASSERT_FALSE(sent.empty());
  EXPECT_GE(sent.back().peak, 9000) << "the microphone never came back";
  EXPECT_GE(sent.back().at, quietFrom + 900 * kMs) << "full gain came back quicker than the fade allows";
}

}  // namespace
}  // namespace intercom
