// The intercom end to end: an aiortc console calls the real controller in a simulated site and
// both sides hear each other's tone; the gate's microphone is the simulated one (mic.tone) and its
// loudspeaker the simulated recording (speaker.raw).
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <future>
#include <sstream>

#include "sim/backoffice/backoffice.h"
#include "tests/e2e/site_fixture.h"
#include "tests/support/wait.h"

namespace e2e {
namespace {

nlohmann::json FeaturesWithIntercom(bool on) {
  nlohmann::json list = sim::BackOffice::DefaultFeatures();
  for (auto& f : list)
    if (f["code"] == "INTERCOM") f["enabled"] = on;
  return list;
}

// The console's one-line report; null when it printed none.
nlohmann::json RunConsole(const std::string& url, const std::string& extra = "") {
  std::string cmd = "/usr/bin/python3 " CONSOLE_SCRIPT " --url " + url + " " + extra + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return nullptr;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  // The last line that is a JSON object (a shell may add a line of its own after it).
  auto open = out.rfind("\n{");
  open = open == std::string::npos ? out.find('{') : open + 1;
  auto end = open == std::string::npos ? std::string::npos : out.find('\n', open);
  auto j = open == std::string::npos ? nlohmann::json()
                                     : nlohmann::json::parse(out.substr(open, end - open), nullptr, false);
  if (j.is_discarded() || j.is_null()) ADD_FAILURE() << "console said: " << out;
  return j.is_discarded() ? nlohmann::json() : j;
}

// Pitch of what the gate's loudspeaker played: the median spacing of zero crossings inside the
// 10 ms blocks that carry sound. A starved playback on a busy machine leaves silent gaps between
// the blocks; they say nothing of the pitch, and the median ignores the few odd spacings at their
// edges. `loudSeconds` is how much sound there was.
double SpeakerHz(const std::string& dir, double* peakOut, double* loudSecondsOut = nullptr) {
  std::ifstream f(dir + "/speaker.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  constexpr std::size_t kBlock = 480;
  int peak = 0;
  std::size_t loudBlocks = 0;
  std::vector<std::size_t> spacings;
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t lastCrossing = kNone;  // none within the current loud run
  for (std::size_t b = 0; b + kBlock <= pcm.size(); b += kBlock) {
    int blockPeak = 0;
    for (std::size_t i = b; i < b + kBlock; ++i) blockPeak = std::max(blockPeak, std::abs(static_cast<int>(pcm[i])));
    if (blockPeak <= 1000) {
      lastCrossing = kNone;
      continue;
    }
    ++loudBlocks;
    peak = std::max(peak, blockPeak);
    for (std::size_t i = std::max<std::size_t>(b, 1); i < b + kBlock; ++i) {
      if ((pcm[i - 1] < 0) == (pcm[i] < 0)) continue;
      if (lastCrossing != kNone) spacings.push_back(i - lastCrossing);
      lastCrossing = i;
    }
  }
  if (peakOut) *peakOut = peak;
  if (loudSecondsOut) *loudSecondsOut = loudBlocks * kBlock / 48000.0;
  if (spacings.empty()) return 0;
  std::nth_element(spacings.begin(), spacings.begin() + spacings.size() / 2, spacings.end());
  return 48000.0 / 2.0 / static_cast<double>(spacings[spacings.size() / 2]);
}

class IntercomTest : public SiteTest {
 protected:
  void StartIntercomGate(bool on = true) {
    auto o = Options();
    o.features = FeaturesWithIntercom(on);
    StartGateWithMic(o);
  }
  void StartGateWithMic(sim::SiteOptions o) {
    // aiortc's decoder takes 20 ms packets only.
    o.properties["frame_size"] = "960";
    o.properties["opus_write_duration"] = "20";
    // The gate's microphone hears a 1 kHz tone (amplified 20 times on its way out).
    std::ofstream(o.dir + "/mic.tone") << "1000 500\n";
    ASSERT_NO_FATAL_FAILURE(StartGate(o));
  }
  std::string Url() { return "http://" + site().WebAddress(); }
  // Once the calls have ended, every playback that started has stopped. On a busy machine a short
  // call may end before the console's audio reached the gate, so not every call has one.
  bool PlaybacksStopped() {
    const std::size_t started = site().LogCount("Start playing remote audio");
    return site().WaitLogCount("Stop playing remote audio", started, support::Scaled(15s));
  }
};

TEST_F(IntercomTest, ConsoleAndGateHearEachOtherAndCallsFollowOneAnother) {
  StartIntercomGate();
  ASSERT_TRUE(site().WaitLog("Audio Engine Speaker Loop Started"));

  // An offer that is not base64 is refused and leaves the gate free for the next one.
  auto bad = site().Post("/api/v1/intercom/signaling", {{"sdp", "not base64!"}});
  EXPECT_EQ(bad.json.value("code", 0), 500);
  EXPECT_EQ(bad.json.value("message", ""),
            "Internal Server Error: failed to decode offer base64: illegal base64 data at input byte 3");

  // The console calls and talks once the call connected (a slow build beside other tests takes
  // seconds to connect); while the call runs a second console is told the gate is busy.
  const std::string awaitConnected =
      " --await-connected " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(support::Scaled(10s)).count());
  auto first =
      std::async(std::launch::async, [&] { return RunConsole(Url(), "--tone 440 --seconds 6" + awaitConnected); });
  // The console's bound runs from the gate's answer, which a starved gate may take seconds to give.
  if (!site().WaitLog("PeerConnection state: connected", support::Scaled(25s))) {
    auto report = first.get();
    FAIL() << "the call never connected; console: " << report << "\n" << site().Log();
  }
  auto busy = site().Post("/api/v1/intercom/signaling", {{"sdp", "dj0w"}});
  EXPECT_EQ(busy.json.value("message", ""), "Internal Server Error: client busy");
  auto a = first.get();
  EXPECT_EQ(a.value("code", 0), 200) << a;
  // The gate heard the console's 440 Hz, and the console heard the gate's 1 kHz once the gate's
  // loudspeaker had gone quiet (the microphone is ducked while it plays).
  double peak = 0, loudSeconds = 0;
  EXPECT_NEAR(SpeakerHz(site().Dir(), &peak, &loudSeconds), 440, 15);
  EXPECT_GT(peak, 4000);
  EXPECT_GT(loudSeconds, 0.5);  // of the 2 s tone; a starved machine plays some of it late
  EXPECT_NEAR(a.value("heard_hz", 0.0), 1000, 15) << a;

  // The console hung up: the call ends at the gate, and the next console is answered.
  ASSERT_TRUE(site().WaitLogCount("Intercom context done, cleaning up incoming session", 2, support::Scaled(15s)))
      << site().Log();
  ASSERT_TRUE(site().WaitLogCount("Stop playing remote audio", 1, support::Scaled(5s)));
  auto second = RunConsole(Url(), "--tone 440 --seconds 4" + awaitConnected);
  EXPECT_EQ(second.value("code", 0), 200) << second;
  EXPECT_NEAR(second.value("heard_hz", 0.0), 1000, 15) << second;
  EXPECT_TRUE(site().WaitLogCount("Intercom context done, cleaning up incoming session", 3, support::Scaled(15s)));
}

TEST_F(IntercomTest, ConsoleThatVanishesWithoutGoodbyeEndsTheCall) {
  StartIntercomGate();
  // The console kills itself mid-call: no RTCP BYE, no DTLS alert, its sockets just close.
  auto c = RunConsole(Url(), "--seconds 60 --vanish-after 2");
  ASSERT_TRUE(c.value("vanished", false)) << c;
  // ICE notices the silence within about 30 s; a slow sanitizer build beside other tests takes longer.
  EXPECT_TRUE(site().WaitLog("Intercom context done, cleaning up incoming session", 90s));
  // And the gate is free for the next console.
  auto next = RunConsole(Url(), "--seconds 1");
  EXPECT_EQ(next.value("code", 0), 200) << next;
}

TEST_F(IntercomTest, SwitchedOffGateRefusesAndOpensNoStreams) {
  StartIntercomGate(false);
  auto r = site().Post("/api/v1/intercom/signaling", {{"sdp", "dj0w"}});
  EXPECT_EQ(r.json.value("code", 0), 500);
  EXPECT_EQ(r.json.value("message", ""), "Internal Server Error: intercom disabled");
  EXPECT_EQ(site().LogCount("Audio stream opened"), 0u);
}

using sim::UsageOf;
using Usage = sim::ProcessUsage;

TEST_F(IntercomTest, FiftyCallsInARowLeaveNothingBehind) {
  StartIntercomGate();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Each call is several times slower here: fewer and longer calls.
  const int calls = 10;
  std::string length = "--seconds 1.5 --tone-seconds 0";
#else
  const int calls = 50;
  std::string length = "--seconds 0.3 --tone-seconds 0";
#endif
  // Each call connects before it hangs up: a call abandoned before that is the vanishing
  // console's case, which holds the gate until ICE gives up on it.
  const std::string waitSeconds =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(support::Scaled(10s)).count());
  length += " --await-connected " + waitSeconds;
  // One call first: the WebRTC stack loads its plugins and the pools fill once for good.
  auto warm = RunConsole(Url(), length);
  ASSERT_EQ(warm.value("code", 0), 200) << warm;
  ASSERT_TRUE(site().WaitLogCount("Intercom context done", 1, support::Scaled(15s)));
  ASSERT_TRUE(PlaybacksStopped());
  const Usage before = UsageOf(site().Pid());

  auto many = RunConsole(Url(), "--calls " + std::to_string(calls) + " " + length + " --busy-seconds " + waitSeconds);
  EXPECT_EQ(many.value("ok", 0), calls) << many;
  ASSERT_TRUE(site().WaitLogCount("Intercom context done", calls + 1, support::Scaled(60s)));
  ASSERT_TRUE(PlaybacksStopped());
  // Every call's tasks end with it; the stack's own threads wind down a moment later.
  Usage after;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    after = UsageOf(site().Pid());
    if (after.threads <= before.threads && after.fds <= before.fds) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory (quarantine) and access histories by design; their builds
  // check threads and files.
  EXPECT_LE(after.rssKb, before.rssKb + 6 * 1024) << "resident kB before " << before.rssKb;
#endif
  std::cout << "threads " << before.threads << " -> " << after.threads << ", fds " << before.fds << " -> " << after.fds
            << ", rss kB " << before.rssKb << " -> " << after.rssKb << "\n";
}

// A black-hole STUN server on loopback: it takes the requests and never answers.
int SilentUdpPort(int* fd) {
  *fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The answer waits at most about 2 s for candidates, whatever the STUN server does.
class StunDeadlineTest : public IntercomTest, public testing::WithParamInterface<std::string> {};

TEST_P(StunDeadlineTest, AnswerComesInTime) {
  int fd = -1;
  const int port = SilentUdpPort(&fd);
  std::string url = GetParam();
  if (url == "silent") url = "stun://127.0.0.1:" + std::to_string(port);
  auto o = Options();
  o.features = FeaturesWithIntercom(true);
  std::ofstream(o.dir + "/stun.url") << url << "\n";
  StartGateWithMic(o);
  auto c = RunConsole(Url(), "--seconds 1");
  EXPECT_EQ(c.value("code", 0), 200) << c;
  // The gate waits at most 2 s for candidates; the rest of the answer's time is the pipeline's own
  // work, several times slower in a sanitizer build, so the bound stretches with the build.
  EXPECT_LT(c.value("answer_ms", 99999), support::Scaled(2600ms).count()) << c;
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Stun, StunDeadlineTest, testing::Values("silent", "stun://stun.invalid:3478"),
                         [](const auto& i) { return i.index == 0 ? "NeverAnswers" : "DoesNotResolve"; });

}  // namespace
}  // namespace e2e
