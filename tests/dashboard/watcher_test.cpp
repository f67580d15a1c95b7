// What the dashboard makes of the site's raw records: the loudspeaker's segments read as prompts
// heard, and the traffic runner's options as the page and the command line give them.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <deque>

#include "sim/dashboard/icon_svg.h"
#include "sim/dashboard/site_watcher.h"
#include "sim/site/traffic.h"

namespace sim::dashboard {
namespace {

constexpr long long kMs = 1000000;

// A player starved of the processor splits one prompt into segments of the capture; the page
// must show it as one prompt heard, while two prompts stay two.
TEST(Heard, SegmentsOfOnePromptJoin) {
  const Segment heard{1000 * kMs, 2000 * kMs, 0, 44100};
  const std::deque<long long> started{1002 * kMs};  // the prompt's "Playing" line
  struct Case {
    const char* what;
    Segment next;
    std::deque<long long> starts;
    bool joins;
  } cases[] = {
      {"a gap of 30 ms in the same sound", {2030 * kMs, 2500 * kMs, 44100, 20000}, started, true},
      {"straight on", {2000 * kMs, 2500 * kMs, 44100, 20000}, started, true},
      {"a starved player's gap of 600 ms", {2600 * kMs, 2700 * kMs, 44100, 4410}, started, true},
      {"the next prompt a second later", {3000 * kMs, 3500 * kMs, 44100, 20000}, {1002 * kMs, 3001 * kMs}, false},
      {"sound after a long silence", {9000 * kMs, 9500 * kMs, 44100, 20000}, started, false},
      {"the next prompt right after", {2030 * kMs, 2500 * kMs, 44100, 20000}, {1002 * kMs, 2031 * kMs}, false},
      {"not the next frames of the capture", {2030 * kMs, 2500 * kMs, 50000, 20000}, started, false},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinsHeard(heard, c.next, c.starts), c.joins) << c.what;

  // Log stamps are local time to the millisecond; they land on the monotonic clock of the segments.
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S.000] [INFO ] [AUDIO ]: Playing x.mp3", &tm);
  const long long mono =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          (std::chrono::steady_clock::now() - (now - std::chrono::system_clock::from_time_t(t))).time_since_epoch())
          .count();
  EXPECT_NEAR(static_cast<double>(LogLineMonotonic(stamp)), static_cast<double>(mono), 50.0 * kMs);
  EXPECT_EQ(LogLineMonotonic("no stamp"), -1);
}

TEST(Icons, NamedFilesOnly) {
  EXPECT_EQ(IconFile("http://127.0.0.1:9/icon-manless/PrinterTidakTerhubung.svg"), "PrinterTidakTerhubung.svg");
  EXPECT_EQ(IconFile("http://127.0.0.1:9/icon-manless/a%2F..%2Fb.svg"), "");
  const std::string svg = IconSvg("PrinterTidakTerhubung.svg");
  EXPECT_NE(svg.find("Printer Tidak"), std::string::npos) << svg;
  EXPECT_EQ(IconSvg("../x.svg"), "");
  EXPECT_EQ(IconSvg("<script>.svg"), "");
}

TEST(TrafficOptions, FromTheFormAndTheCommandLine) {
  auto o = TrafficOptionsFrom(
      {{"vehicles", 6}, {"per_hour", 30}, {"speed", 600}, {"faults", 0.5}, {"mix", {{"card", 2}, {"cash", 1}}}});
  ASSERT_TRUE(o.err.Ok()) << o.err.Text();
  EXPECT_EQ(o.value.vehicles, 6);
  EXPECT_EQ(o.value.speed, 600);
  EXPECT_EQ(o.value.mix.at("card"), 2);
  EXPECT_EQ(o.value.mix.at("ticket"), 0);
  for (const auto& bad : {nlohmann::json{{"vehicles", 0}}, nlohmann::json{{"faults", 2}},
                          nlohmann::json{{"speed", "fast"}}, nlohmann::json{{"mix", {{"card", -1}}}}})
    EXPECT_FALSE(TrafficOptionsFrom(bad).err.Ok()) << bad.dump();

  std::map<std::string, int> mix;
  ASSERT_TRUE(ParseMix("ticket=3,qr=1", mix).Ok());
  EXPECT_EQ(mix, (std::map<std::string, int>{{"ticket", 3}, {"card", 0}, {"qr", 1}, {"cash", 0}}));
  for (const char* bad : {"ticket", "coins=1", "card=x", "card=-2"}) EXPECT_FALSE(ParseMix(bad, mix).Ok()) << bad;
}

}  // namespace
}  // namespace sim::dashboard
