// Prompts on the paced sink: what was heard, when, and at which pitch. The tones in media/ are
// tiny MP3 files made with sox and lame (name = length and frequency).
#include "audio/audio.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "audio/ipl.h"
#include "audio/prompts.h"
#include "platform/sim/sound_sink.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::sim::PacedSink;
using platform::sim::SoundSegment;

namespace {

const std::string kMedia = AUDIO_MEDIA;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
  return support::WaitUntil(pred, limit, 2ms);
}

// Pitch of the left channel from its zero crossings, over the middle half (the encoder pads
// both ends with near silence).
double Hz(const SoundSegment& s) {
  std::size_t fromFrame = s.Frames() / 4, toFrame = s.Frames() * 3 / 4;
  int crossings = 0;
  for (std::size_t f = fromFrame + 1; f < toFrame; ++f) {
    if ((s.samples[2 * (f - 1)] < 0) != (s.samples[2 * f] < 0)) ++crossings;
  }
  return toFrame > fromFrame ? crossings / 2.0 / (double(toFrame - fromFrame) / 44100) : 0;
}

struct Alert {
  std::string message, code, icon;
};

class AudioTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/audio-XXXXXX";
    dir_ = mkdtemp(tmpl);
    audio::log().SetWriteFilesEnable(dir_ + "/logs", "gate");
  }
  void TearDown() override {
    audio::Close();
    fs::remove_all(dir_);
  }
  void Open() {
    // A mixer woken late on a busy machine leaves the speaker dry for a moment mid-prompt; these
    // tests count prompts, which end with a drain, not stalls.
    auto s = std::make_unique<PacedSink>("", true, support::Scaled(100ms));
    sink_ = s.get();
    base::Result<std::unique_ptr<platform::SoundOutput>> r;
    r.value = std::move(s);
    ASSERT_FALSE(audio::InitializeWith(Ui(), std::move(r)));
  }
  audio::AlertFunc Ui() {
    return [this](const std::string& m, const std::string& c, const std::string& i) {
      alerts_.push_back({m, c, i});
      return base::Error();
    };
  }
  std::string Log() {
    std::string all;
    for (auto& e : fs::directory_iterator(dir_ + "/logs")) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }
  int Count(const std::string& line) {
    std::string log = Log();
    int n = 0;
    for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++n;
    return n;
  }

  std::string dir_;
  PacedSink* sink_ = nullptr;
  std::vector<Alert> alerts_;
};

TEST_F(AudioTest, PlaysAPromptWholeAtTheFilesOwnRate) {
  Open();
  auto t0 = std::chrono::steady_clock::now();
  audio::Run(kMedia + "/short_2000hz.mp3");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);  // blocking, paced by the speaker
  ASSERT_TRUE(WaitFor([&] { return sink_->Segments().size() == 1 && sink_->Segments()[0].endNs != 0; }));
  auto segs = sink_->Segments();
  EXPECT_NEAR(double(segs[0].Frames()) / 44100, 0.4, 0.06);
  EXPECT_NEAR(Hz(segs[0]), 2000, 40);
  std::string log = Log();
  EXPECT_NE(log.find("[INFO ] [AUDIO  ]: Audio ready"), std::string::npos);
  EXPECT_NE(log.find("[INFO ] [AUDIO  ]: Playing " + kMedia + "/short_2000hz.mp3"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO ] [AUDIO  ]: audio done."), std::string::npos);

  // 22 050 Hz mono goes out unchanged at 44 100 Hz: twice as fast, an octave up.
  audio::Run(kMedia + "/mono_22k.mp3");
  ASSERT_TRUE(WaitFor([&] { return sink_->Segments().size() == 2; }));
  segs = sink_->Segments();
  EXPECT_NEAR(double(segs[1].Frames()) / 44100, 0.1, 0.04);
  EXPECT_NEAR(Hz(segs[1]), 2000, 60);
  for (std::size_t f = 0; f < segs[1].Frames(); ++f) ASSERT_EQ(segs[1].samples[2 * f], segs[1].samples[2 * f + 1]);
}

TEST_F(AudioTest, NewerPromptCutsOffTheOlderAndPlaysFromItsStart) {
  Open();
  std::thread older([&] { audio::Run(kMedia + "/long_300hz.mp3"); });
  ASSERT_TRUE(WaitFor([&] {
    auto s = sink_->Segments();
    return !s.empty() && s[0].Frames() > 44100 * 3 / 10;
  }));
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t cutNs = std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
  audio::Run(kMedia + "/short_2000hz.mp3");
  older.join();
  auto segs = sink_->Segments();
  ASSERT_GE(segs.size(), 2u);
  const auto& a = segs.front();
  const auto& b = segs.back();
  // The older prompt is heard until at most about 10 ms (plus one mixer period) after the request.
  // It was still playing when the newer one was asked for; a starved player may have written its
  // last frame a little before that moment.
  EXPECT_GE(a.endNs + 50'000'000u, cutNs);
  EXPECT_LE(a.endNs, cutNs + 30'000'000u) << (a.endNs - cutNs) / 1e6 << " ms";
  EXPECT_NEAR(Hz(a), 300, 15);
  EXPECT_NEAR(Hz(b), 2000, 40);
  EXPECT_NEAR(double(b.Frames()) / 44100, 0.4, 0.06);
  EXPECT_EQ(Count("audio done."), 2);
}

TEST_F(AudioTest, UnreadableOrForeignFilesAreLoggedAndThePlayerStaysUsable) {
  Open();
  std::ofstream(dir_ + "/text.mp3") << std::string(4000, 'x');
  struct Case {
    std::string path, line;
  } cases[] = {
      {dir_ + "/missing.mp3",
       "[ERROR] [AUDIO  ]: reading my-file.mp3 failed: open " + dir_ + "/missing.mp3: No such file or directory"},
      {dir_, "[ERROR] [AUDIO  ]: reading my-file.mp3 failed: read " + dir_ + ": Is a directory"},
      {dir_ + "/text.mp3", "[ERROR] [AUDIO  ]: failed to create mp3 decoder: no MPEG audio frame found"},
  };
  for (const auto& c : cases) {
    audio::Run(c.path);
    EXPECT_EQ(Count(c.line), 1) << Log();
  }
  EXPECT_TRUE(sink_->Segments().empty());
  audio::Run(kMedia + "/ipl_a.mp3");
  EXPECT_EQ(sink_->Segments().size(), 1u);
}

TEST_F(AudioTest, MissingSpeakerAlertsAndSkipsEveryPrompt) {
  base::Result<std::unique_ptr<platform::SoundOutput>> failed;
  failed.err = base::Error("open default: No such file or directory");
  base::Error err = audio::InitializeWith(Ui(), std::move(failed));
  EXPECT_EQ(err.Text(), "open default: No such file or directory");
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].message, "Speaker tidak terhubung");
  EXPECT_EQ(alerts_[0].code, "716");
  EXPECT_EQ(alerts_[0].icon, "");
  EXPECT_EQ(Count("[ERROR] [AUDIO  ]: failed to open audio output: open default: No such file or directory"), 1);
  auto t0 = std::chrono::steady_clock::now();
  audio::Run(audio::kPromptWelcome);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_EQ(Count("[WARN ] [AUDIO  ]: Audio context not initialized, skipping playback: ./media/v2/selamat_datang.mp3"),
            1);
}

class IplTest : public AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    fs::create_directories(dir_ + "/media/ipl");
    fs::copy_file(kMedia + "/ipl_open.mp3", dir_ + "/media/ipl/segera_melakukan_pembayaran_ipl.mp3");
    fs::copy_file(kMedia + "/ipl_a.mp3", dir_ + "/media/ipl/A.mp3");
    fs::copy_file(kMedia + "/ipl_b.mp3", dir_ + "/media/ipl/B.mp3");
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    audio::audioRun = audio::Run;
    AudioTest::TearDown();
  }
  fs::path old_;
};

TEST_F(IplTest, AnnouncementPlaysEachElementWithPausesAndSkipsAMissingOne) {
  Open();
  audio::PlayIPLAmount({"A", "nope", "B"}, audio::log());
  auto segs = sink_->Segments();
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_NEAR(Hz(segs[0]), 500, 20);
  EXPECT_NEAR(Hz(segs[1]), 1000, 30);
  EXPECT_NEAR(Hz(segs[2]), 3000, 60);
  // Two pauses of 100 ms (after A and after the missing element) lie between A and B.
  EXPECT_GE(segs[2].startNs - segs[1].endNs, 200'000'000u);
  EXPECT_EQ(Count("Playing IPL amount: ./media/ipl/A.mp3"), 1);
  EXPECT_EQ(Count("reading my-file.mp3 failed: open ./media/ipl/nope.mp3: No such file or directory"), 1);
  EXPECT_EQ(Count("Playing IPL amount: ./media/ipl/B.mp3"), 1);
}

TEST_F(IplTest, EmptyAmountPlaysOnlyTheOpeningAndThePlayFunctionIsReplaceable) {
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> played;
  audio::audioRun = [&](const std::string& f) { played.emplace_back(f, std::chrono::steady_clock::now()); };
  audio::PlayIPLAmount({}, audio::log());
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].first, "./media/ipl/segera_melakukan_pembayaran_ipl.mp3");
  EXPECT_EQ(Count("[ERROR] [AUDIO  ]: No IPL amount to play"), 1);

  played.clear();
  auto t0 = std::chrono::steady_clock::now();
  audio::PlayIPLAmount({"10", "ribu"}, audio::log());
  ASSERT_EQ(played.size(), 3u);
  EXPECT_EQ(played[1].first, "./media/ipl/10.mp3");
  EXPECT_EQ(played[2].first, "./media/ipl/ribu.mp3");
  EXPECT_GE(played[2].second - played[1].second, 100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);  // a pause after the last element too
}

// The amounts come from the cloud: only plain names may become prompt paths.
TEST_F(IplTest, NamesThatAreNotPlainAreSkipped) {
  std::vector<std::string> played;
  audio::audioRun = [&](const std::string& f) { played.push_back(f); };
  audio::PlayIPLAmount({"../../x", "/etc/passwd", "a/b", "..", "", "5.000", "a\nb", "5000", "ribu_2"}, audio::log());
  EXPECT_EQ(played, (std::vector<std::string>{"./media/ipl/segera_melakukan_pembayaran_ipl.mp3", "./media/ipl/5000.mp3",
                                              "./media/ipl/ribu_2.mp3"}));
  EXPECT_EQ(Count("is not a plain name, skipped"), 7);
}

}  // namespace
