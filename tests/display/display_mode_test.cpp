#include "control/display_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "sim/display/display_standin.h"
#include "tests/display/test_support.h"

using namespace std::chrono_literals;

namespace {

// A local wall-clock time on a fixed day.
base::SystemTime LocalAt(int hour, int minute, int second) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so this is 10 March 2025.
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 10;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether summer time applies, so the result shows the requested hour in
  // whatever zone the machine uses.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Both ends belong to the range, and a start later than the end runs over midnight: with 18:00:00
// - 04:59:59, both 23:30:00 and 04:59:59 are dark, and 05:00:00 is light again.
TEST(DisplayMode, ModeByTimeOfDay) {
  struct Case {
    const char* range;
    int h, m, s;
    // The malformed, non-empty ranges are paired with times that a lenient parser would call dark,
    // such as 20:00 for "18:00:00-04:59:59", so "light" proves that the range was refused.
    const char* want;
  } cases[] = {
      {"18:00:00 - 04:59:59", 17, 59, 59, "light"},
      {"18:00:00 - 04:59:59", 18, 0, 0, "dark"},
      {"18:00:00 - 04:59:59", 23, 30, 0, "dark"},
      {"18:00:00 - 04:59:59", 0, 0, 0, "dark"},
      {"18:00:00 - 04:59:59", 4, 59, 59, "dark"},
      {"18:00:00 - 04:59:59", 5, 0, 0, "light"},
      {"06:00:00 - 18:00:00", 12, 0, 0, "dark"},
      {"06:00:00 - 18:00:00", 6, 0, 0, "dark"},
      {"06:00:00 - 18:00:00", 18, 0, 1, "light"},
      {"06:00:00 - 18:00:00", 5, 59, 59, "light"},
      {"12:00:00 - 12:00:00", 3, 0, 0, "dark"},  // equal ends: the whole day
      // Not readable: always light.
      {"18:00:00-04:59:59", 20, 0, 0, "light"},
      {"18:00:00 -04:59:59", 20, 0, 0, "light"},
      {"18:00 - 04:59:59", 20, 0, 0, "light"},
      {"8:00:00 - 20:00:00", 12, 0, 0, "light"},
      {"24:00:00 - 04:00:00", 1, 0, 0, "light"},
      {"00:00:00 - 12:00:00 - 13:00:00", 1, 0, 0, "light"},
      {"", 1, 0, 0, "light"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control::GetCurrentMode(c.range, LocalAt(c.h, c.m, c.s)), c.want)
        << c.range << " at " << c.h << ":" << c.m << ":" << c.s;
  }
}

TEST(DisplayMode, RangeParsing) {
  // The second argument supplies the calendar day that both ends are placed on.
  auto r = control::parseTimeRange("18:00:00 - 04:59:59", LocalAt(9, 0, 0));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.start, LocalAt(18, 0, 0));
  // The end stays on the same day and so lies before the start; the parser does not move it to the
  // next day, and running over midnight is left to the mode check.
  EXPECT_EQ(r.value.end, LocalAt(4, 59, 59));
  for (const char* bad : {"18:00:00-04:59:59", "a - b - c", "no separator"}) {
    auto e = control::parseTimeRange(bad);
    ASSERT_TRUE(e.err) << bad;
    EXPECT_EQ(e.err.Text(), "invalid range format") << bad;
  }
  // The separator is right here, but the hour has one digit, so the failure comes from the time
  // itself.
  EXPECT_TRUE(control::parseTimeRange("18:00:00 - 4:59:59").err);
}

TEST(DisplayMode, AdsDatesAreUtc) {
  using namespace std::chrono;
  auto r = control::ParseAdsDate("31-01-2025 08:00:00");
  ASSERT_FALSE(r.err);
  // Read as day-month-year in UTC, unlike the dark-mode range, which is in local time.
  EXPECT_EQ(r.value, sys_days{2025y / 1 / 31} + 8h);
  // 31 February must be refused, not rolled over to 3 March, and hour 24 is out of range.
  for (const char* bad : {"2025-01-31 08:00:00", "31-02-2025 08:00:00", "31-01-2025 24:00:00", "31-01-2025", ""}) {
    EXPECT_TRUE(control::ParseAdsDate(bad).err) << bad;
  }
}

class AdsConfigTest : public ::testing::Test {
 protected:
  // Log files go to a temporary folder, from which the tests read the text back.
  void SetUp() override { log.SetWriteFilesEnable(displaytest::TempDir(), "control"); }
  logger::LoggerSync log{"CONTROL", true};
  // These tests only look up the advertisement settings held by the client, so no display is
  // started at this address.
  api::ApiUI ui{"http://127.0.0.1:1", "1.30.0", [] { return true; }};
};

TEST_F(AdsConfigTest, RefreshCopiesListPeriodAndDefault) {
  using namespace std::chrono;
  api::Gate g;
  g.AdsStartDate = "01-01-2025 01:00:00";
  g.AdsStopDate = "31-12-2025 23:59:59";
  g.DefaultAdsUrl = "http://cloud/ads-banner/default_ads.jpg";
  g.TimedAdsUrl = {"http://cloud/ads-banner/a.jpg", "http://cloud/ads-banner/b.png"};
  control::RefreshAdsConfig(ui, g, log);
  // The period includes both ends: 01:00:00 on the first day already shows the timed list, 00:59
  // still the default, and 23:59:59 on the last day the timed list.
  EXPECT_EQ(ui.GetCurrentAdsAt(sys_days{2025y / 1 / 1} + 1h), g.TimedAdsUrl);
  EXPECT_EQ(ui.GetCurrentAdsAt(sys_days{2025y / 1 / 1} + 59min), std::vector<std::string>{g.DefaultAdsUrl});
  EXPECT_EQ(ui.GetCurrentAdsAt(sys_days{2025y / 12 / 31} + 23h + 59min + 59s), g.TimedAdsUrl);

  // An empty list and default leave what the client has.
  api::Gate empty;
  // Same period as before, so the lookups below differ only by what the empty list and default
  // left in place.
  empty.AdsStartDate = g.AdsStartDate;
  empty.AdsStopDate = g.AdsStopDate;
  control::RefreshAdsConfig(ui, empty, log);
  EXPECT_EQ(ui.GetCurrentAdsAt(sys_days{2025y / 6 / 1}), g.TimedAdsUrl);
  EXPECT_EQ(ui.GetCurrentAdsAt(sys_days{2026y / 6 / 1}), std::vector<std::string>{g.DefaultAdsUrl});
}

TEST_F(AdsConfigTest, UnreadableDatesAreLoggedAndCountAsZero) {
  using namespace std::chrono;
  api::Gate g;
  g.AdsStartDate = "2025-01-01";
  g.AdsStopDate = "31-12-2025 23:59:59";
  g.DefaultAdsUrl = "d";
  g.TimedAdsUrl = {"t"};
  control::RefreshAdsConfig(ui, g, log);
  // 1999 is long before the date that was meant, so getting the timed list shows that a zero start
  // leaves the period open at the beginning.
  EXPECT_EQ(ui.GetCurrentAdsAt(sys_days{1999y / 1 / 1}), std::vector<std::string>{"t"});

  g.AdsStartDate = "01-01-2025 01:00:00";
  g.AdsStopDate = "soon";
  control::RefreshAdsConfig(ui, g, log);
  // A zero stop lies before any current date, so the period counts as over and the default is
  // shown.
  EXPECT_EQ(ui.GetCurrentAdsAt(sys_days{2025y / 6 / 1}), std::vector<std::string>{"d"});

  std::string text = displaytest::LogText(log);
  EXPECT_NE(text.find("[ERROR] [CONTROL]: ads_start_date invalid:parsing time \"2025-01-01\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR] [CONTROL]: ads_stop_date invalid:parsing time \"soon\""), std::string::npos);
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log.SetWriteFilesEnable(displaytest::TempDir(), "control");
    ASSERT_FALSE(display.Start());
    // Built only after the display has started, since its address contains the port in use.
    ui = std::make_unique<api::ApiUI>(display.BaseUrl(), "1.30.0", [] { return true; });
  }
  sim::DisplayStandIn display;
  logger::LoggerSync log{"CONTROL", true};
  std::unique_ptr<api::ApiUI> ui;
};

bool ModeIs(const sim::ScreenRequest& r, const char* mode) {
  // A body without a mode yields an empty string, which matches neither mode, so the check fails
  // instead of throwing.
  return r.json.value("mode", "") == mode;
}

TEST_F(WatcherTest, FirstPassPushesTheModeAndChangesArePushedOnce) {
  // Gives the client a last screen for the watcher to replay; the Clear that follows makes the
  // counts below start from zero.
  ASSERT_FALSE(ui->Alert("tetap", "7", "icon"));
  display.Clear();
  // The watcher calls rangeGetter from its own thread while the test changes the range.
  std::mutex mu;
  std::string range = "18:00:00 - 04:59:59";
  auto rangeGetter = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return range;
  };
  // The clock is fixed at noon, outside the first range and inside the second, so changing the
  // range alone turns light into dark.
  control::ModeWatcher watcher(*ui, rangeGetter, log, 20ms, [] { return LocalAt(12, 0, 0); });

  // The first pass replays the alert in light mode, even though light is the default.
  ASSERT_TRUE(display.WaitForCount(1, 5s));
  auto first = display.Requests()[0];
  EXPECT_EQ(first.path, "/alert");
  EXPECT_EQ(first.json["message"], "tetap");
  EXPECT_TRUE(ModeIs(first, "light"));

  {
    std::lock_guard<std::mutex> lk(mu);
    range = "06:00:00 - 18:00:00";
  }
  ASSERT_TRUE(display.WaitForCount(2, 5s));
  EXPECT_TRUE(ModeIs(display.Requests()[1], "dark"));
  // Later screens carry the mode too.
  ASSERT_FALSE(ui->Standby());
  // Three requests are in by now, two replays and this standby, so a fourth could only be a
  // repeated push.
  EXPECT_TRUE(ModeIs(display.Requests().back(), "dark"));
  // An unchanged mode is not pushed again.
  EXPECT_FALSE(display.WaitForCount(4, 200ms));
  watcher.Stop();

  std::string text = displaytest::LogText(log);
  EXPECT_NE(text.find("[INFO ] [CONTROL]: UI mode updated to:light"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO ] [CONTROL]: UI mode updated to:dark"), std::string::npos);
}

TEST_F(WatcherTest, StandbyRetriesUntilTheDisplayAnswers) {
  // Remembered so that the display can come back on the same port; the client keeps using the
  // address it was built with.
  int port = display.Port();
  display.Stop();
  auto retry = control::StartStandbyRetry(*ui, log, 30ms);
  // At least two failed tries, each logged.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls the log instead of sleeping for a fixed time, and the deadline keeps a retry that never
  // logs from hanging the test.
  while (displaytest::CountOf(displaytest::LogText(log), "UI Standby failed: ") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::string text = displaytest::LogText(log);
  ASSERT_GE(displaytest::CountOf(text, "UI Standby failed: "), 2u) << text;
  EXPECT_NE(text.find("[WARN ] [CONTROL]: UI Standby failed: Post \"http://127.0.0.1:" + std::to_string(port) +
                      "/standby\": "),
            std::string::npos);
  EXPECT_NE(text.find(". Retrying in 30s..."), std::string::npos);
  EXPECT_FALSE(retry->Done());

  ASSERT_FALSE(display.Start(port));
  ASSERT_TRUE(display.WaitForCount(1, 5s));
  // The display can record the request before the retry thread has handled the answer, so Done may
  // turn true a little later.
  deadline = std::chrono::steady_clock::now() + 5s;
  while (!retry->Done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(retry->Done());
  // It stops at the first success.
  EXPECT_FALSE(display.WaitForCount(2, 200ms));
  EXPECT_EQ(display.Requests()[0].path, "/standby");
}

// The display-related start-up in its order, against a display that is down at first.
TEST_F(WatcherTest, StartUpPutsTheDisplayIntoStandbyWithTheFullAdvertisementBlock) {
  int port = display.Port();
  display.Stop();
  std::atomic<bool> monitor{true};
  api::ApiUI client(display.BaseUrl(), "1.30.0", [&] { return monitor.load(); });

  api::Gate gate;
  // Covers the day from its first to its last second, because this watcher uses the real clock and
  // the test must get dark at whatever hour it runs.
  gate.DarkModeTime = "00:00:00 - 23:59:59";
  gate.ShowAds = true;
  gate.AdsWidth = 1237;
  gate.AdsHeight = 103;
  // A century-wide period keeps the timed list in use whatever the current date.
  gate.AdsStartDate = "01-01-2000 00:00:00";
  gate.AdsStopDate = "31-12-2099 23:59:59";
  gate.DefaultAdsUrl = "http://cloud/ads-banner/default_ads.jpg";
  gate.TimedAdsUrl = {"http://cloud/ads-banner/a.jpg"};

  // Advertisement settings first, and the watcher fixes the mode before its thread starts, so no
  // screen goes out with an empty advertisement block or the wrong mode.
  control::RefreshAdsConfig(client, gate, log);
  client.SetAdsConfig(gate.ShowAds, gate.AdsWidth, gate.AdsHeight);
  auto watcher = control::StartModeWatcher(
      client, [&] { return gate.DarkModeTime; }, log);
  // Started last: its first successful standby is what puts the settings above on the display.
  auto retry = control::StartStandbyRetry(client, log, 30ms);

  ASSERT_FALSE(display.Start(port));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!retry->Done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(retry->Done());
  const nlohmann::json full{{"ads_source", {"http://cloud/ads-banner/a.jpg"}},
                            {"ads_status", true},
                            {"ads_width", 1237},
                            {"ads_height", 103},
                            {"mode", "dark"}};
  auto got = display.Requests();
  // Without this the loop below would pass when no request had arrived.
  ASSERT_FALSE(got.empty());
  // The number of requests is left open, but each one must carry the whole block, so a single
  // early, incomplete screen fails the test.
  for (const auto& r : got) {
    EXPECT_EQ(r.path, "/standby");
    EXPECT_EQ(r.json, full);
  }
  // Both helpers work on client, and the watcher's callback reads gate by reference, so both are
  // stopped while these locals still exist.
  watcher->Stop();
  retry->Stop();
}

}  // namespace
