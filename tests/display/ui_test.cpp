#include "api/ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "api/loggers.h"
#include "sim/display/display_standin.h"
#include "tests/display/test_support.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A base::Error converts to true when it holds an error, so ASSERT_FALSE on a call means that it
// succeeded.
class UiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string dir = displaytest::TempDir();
    {
      // The logger's descriptor registry is a function-local static made on first file use; made
      // before the UI logger, it outlives it at exit.
      logger::LoggerSync first("FIRST", false);
      first.SetWriteFilesEnable(dir, "first");
    }
    // The UI logger is one object for the whole process, so every test here appends to the same
    // file, and Log() has to cut off what earlier tests wrote.
    api::logUi().SetWriteFilesEnable(dir, "ui");
  }

  void SetUp() override {
    ASSERT_FALSE(display.Start());
    ui = std::make_unique<api::ApiUI>(display.BaseUrl(), "1.30.0", [this] { return monitor.load(); });
    // Taken last, so that Log() starts after anything written while the display and the ApiUI were
    // being set up.
    logStart = displaytest::LogText(api::logUi()).size();
  }

  // The UI log written by this test only.
  std::string Log() const { return displaytest::LogText(api::logUi()).substr(logStart); }

  json Body(const sim::ScreenRequest& r) const { return r.json; }

  // Members are destroyed in reverse order: ui goes first, while the display it talks to and the
  // monitor flag its callback reads through this still exist. Keep ui declared after both.
  sim::DisplayStandIn display;
  std::atomic<bool> monitor{true};
  std::unique_ptr<api::ApiUI> ui;
  // Length in bytes of the shared log file when the test began.
  std::size_t logStart = 0;
};

// Adds the advertisement members to a screen's own members; a key present in both takes the
// advertisement value. The result is compared as parsed JSON, where member order does not count.
json WithAds(json own, json ads) {
  for (auto& [k, v] : ads.items()) own[k] = v;
  return own;
}

// Each row names a call, the path and state it must lead to, and the members the screen adds
// itself. The advertisement settings are made once, before the loop, so every row expects the same
// block.
TEST_F(UiTest, EachScreenPostsItsMembersAndTheAdvertisementBlock) {
  ui->SetAdsConfig(true, 1237, 103);
  ui->SetDefaultAds("http://cloud/ads-banner/default_ads.jpg");
  ui->SetModeGetter([] { return std::string("dark"); });
  // The inner braces around the single address make a JSON array of one element, not a plain
  // string.
  const json ads = {{"ads_source", {"http://cloud/ads-banner/default_ads.jpg"}},
                    {"ads_status", true},
                    {"ads_width", 1237},
                    {"ads_height", 103},
                    {"mode", "dark"}};

  struct Case {
    const char* name;
    std::function<base::Error()> call;
    const char* path;
    api::State state;
    json own;
  } cases[] = {
      {"standby", [&] { return ui->Standby(); }, "/standby", api::State::Standby, json::object()},
      {"wait",
       [&] { return ui->Wait("Mohon\nTunggu", "200"); },
       "/wait",
       api::State::Wait,
       {{"message", "Mohon\nTunggu"}, {"custom_code", "200"}}},
      {"payment",
       [&] {
         // Times that parse are rewritten with the Indonesian month name and lose their fraction:
         // "2025-01-31 10:00:00.12" becomes "31 Januari 2025 | 10:00:00". Payment passes other
         // text through unchanged, as the "kemarin" row shows, whereas the gate screens replace it
         // with "...".
         return ui->Payment("Silakan bayar", "B1234XYZ", "2025-01-31 08:05:09", "2025-01-31 10:00:00.12", "1 Jam",
                            "Rp 5.000", "Rp 0", "", "", "Rp 5.000");
       },
       "/payment",
       api::State::Payment,
       {{"message", "Silakan bayar"},
        {"license_plate", "B1234XYZ"},
        {"time_in", "31 Januari 2025 | 08:05:09"},
        {"time_out", "31 Januari 2025 | 10:00:00"},
        {"duration", "1 Jam"},
        {"price", "Rp 5.000"},
        {"fine", "Rp 0"},
        {"qris", ""},
        {"qris_message", ""},
        {"total_price", "Rp 5.000"}}},
      {"payment with a time that does not parse",
       [&] { return ui->Payment("", "", "kemarin", "", "", "", "", "", "", ""); },
       "/payment",
       api::State::Payment,
       {{"message", ""},
        {"license_plate", ""},
        {"time_in", "kemarin"},
        {"time_out", ""},
        {"duration", ""},
        {"price", ""},
        {"fine", ""},
        {"qris", ""},
        {"qris_message", ""},
        {"total_price", ""}}},
      {"gate in",
       [&] { return ui->GateIn("Selamat Datang", "Budi", "B1", "2025-12-01 07:00:00", "a", "b", "c"); },
       "/gate_in",
       api::State::GateIn,
       {{"message", "Selamat Datang"},
        {"member_name", "Budi"},
        {"license_plate", "B1"},
        {"time_in", "01 Desember 2025 | 07:00:00"},
        {"image_1", "a"},
        {"image_2", "b"},
        {"image_3", "c"}}},
      {"gate in, everything empty",
       [&] { return ui->GateIn("", "", "", "", "", "", ""); },
       "/gate_in",
       api::State::GateIn,
       {{"message", "..."},
        {"member_name", ""},
        {"license_plate", "      "},
        {"time_in", "..."},
        {"image_1", "..."},
        {"image_2", "..."},
        {"image_3", "..."}}},
      {"gate out",
       [&] {
         // The gate screens also fill gaps: an empty message, time or image becomes "..." and an
         // empty plate becomes six spaces, while empty names, balances, prices and durations stay
         // empty. The rows with empty arguments hold these rules.
         return ui->GateOut("Terima kasih", "Budi", "Rp 10.000", "B1", "2025-01-31 08:05:09", "2025-01-31 09:00:00",
                            "Rp 3.000", "Rp 3.000", "55 Menit", "a", "b", "c");
       },
       "/gate_out",
       api::State::GateOut,
       {{"message", "Terima kasih"},
        {"member_name", "Budi"},
        {"prepaid_balance", "Rp 10.000"},
        {"license_plate", "B1"},
        {"time_in", "31 Januari 2025 | 08:05:09"},
        {"time_out", "31 Januari 2025 | 09:00:00"},
        {"price", "Rp 3.000"},
        {"total_price", "Rp 3.000"},
        {"duration", "55 Menit"},
        {"image_1", "a"},
        {"image_2", "b"},
        {"image_3", "c"}}},
      {"gate out, empty and unreadable",
       [&] { return ui->GateOut("", "", "", "", "31/01/2025", "", "", "", "", "", "", ""); },
       "/gate_out",
       api::State::GateOut,
       {{"message", "..."},
        {"member_name", ""},
        {"prepaid_balance", ""},
        {"license_plate", "      "},
        {"time_in", "..."},
        {"time_out", "..."},
        {"price", ""},
        {"total_price", ""},
        {"duration", ""},
        {"image_1", "..."},
        {"image_2", "..."},
        {"image_3", "..."}}},
      {"alert",
       [&] { return ui->Alert("Kartu\nGagal", "051", "http://cloud/icon-manless/alert.svg"); },
       "/alert",
       api::State::Alert,
       {{"message", "Kartu\nGagal"}, {"custom_code", "051"}, {"icon_url", "http://cloud/icon-manless/alert.svg"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, requests of earlier rows would add up and the check for exactly one request
    // would fail from the second row on.
    display.Clear();
    ASSERT_FALSE(c.call());
    auto got = display.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, c.path);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].contentType, "application/json");
    EXPECT_EQ(got[0].json, WithAds(c.own, ads));
    EXPECT_EQ(ui->GetState(), c.state);
  }
  // The screen's own members come first, the advertisement block last.
  EXPECT_EQ(display.Requests()[0].body.rfind("{\"message\":\"Kartu\\nGagal\",\"custom_code\"", 0), 0u);

  // The log is read once after all rows, so these lines show that each kind of screen was logged,
  // not in which order. Line breaks in a message are logged as "|", which keeps an entry on one
  // line.
  std::string log = Log();
  for (const char* line : {"[INFO ] [UI     ]: Standby request", "[UI     ]: Set Standby", "Wait request",
                           "Wait success with message: Mohon|Tunggu", "Payment request", "UI payment success",
                           "Gate In request", "Gate In success", "Gate Out request", "Gate Out success",
                           "Alert request", "Alert success with message: Kartu|Gagal"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// With the monitor off a call returns no error, sends nothing and leaves the stored screen alone,
// so a caller can't tell a skip from a success by the result.
TEST_F(UiTest, MonitorOffSkipsQuietlyAndKeepsTheLastScreen) {
  ASSERT_FALSE(ui->Wait("antre", "1"));
  monitor = false;
  display.Clear();
  EXPECT_FALSE(ui->Standby());
  EXPECT_FALSE(ui->Wait("x", "2"));
  EXPECT_FALSE(ui->Payment("x", "", "", "", "", "", "", "", "", ""));
  EXPECT_FALSE(ui->GateIn("x", "", "", "", "", "", ""));
  EXPECT_FALSE(ui->GateOut("x", "", "", "", "", "", "", "", "", "", "", ""));
  EXPECT_FALSE(ui->Alert("x", "3", ""));
  EXPECT_FALSE(ui->Indicator(true, true, true, true, true, true, true, true, true, true));
  EXPECT_FALSE(ui->RestartUIService());
  EXPECT_TRUE(display.Requests().empty());
  EXPECT_EQ(ui->GetState(), api::State::Wait);

  std::string log = Log();
  // The indicator is not in this list; its skip is checked only through the empty request list
  // above.
  for (const char* what : {"standby", "wait", "payment", "gate in", "gate out", "alert", "restart ui service"}) {
    EXPECT_NE(log.find(std::string("Monitor is disabled. skip ") + what + " request"), std::string::npos) << what;
  }
  // The search is case-sensitive, so the skip line's "alert request" does not match. A match would
  // mean that the call went past the monitor check.
  EXPECT_EQ(log.find("Alert request"), std::string::npos);

  monitor = true;
  // The replay must bring back "antre" and "1". An "x" or another code here would mean that a
  // skipped call had overwritten the stored arguments.
  ui->RefreshCurrentUI();
  auto got = display.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/wait");
  EXPECT_EQ(got[0].json["message"], "antre");
  EXPECT_EQ(got[0].json["custom_code"], "1");
}

// Each row shows a screen and replays it at once, then compares the two requests member by member.
// They must be equal except for the gate times listed in the row.
TEST_F(UiTest, ReplaySendsStoredArgumentsAndGateTimesBecomeDots) {
  struct Case {
    const char* name;
    std::function<void()> show;
    std::vector<std::string> becomeDots;  // members that read "..." after the replay
  } cases[] = {
      {"standby", [&] { ui->Standby(); }, {}},
      {"wait", [&] { ui->Wait("w", "201"); }, {}},
      {"payment keeps its month-name times",
       [&] { ui->Payment("p", "B2", "2025-02-01 10:00:00", "2025-02-01 11:00:00", "1", "2", "3", "qr", "q", "4"); },
       {}},
      {"gate in", [&] { ui->GateIn("", "", "", "2025-02-01 10:00:00", "", "i2", ""); }, {"time_in"}},
      {"gate out",
       [&] {
         ui->GateOut("m", "n", "b", "B3", "2025-02-01 10:00:00", "2025-02-01 11:00:00", "1", "2", "3", "", "", "");
       },
       {"time_in", "time_out"}},
      {"alert", [&] { ui->Alert("a\nb", "914", "icon"); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    display.Clear();
    // The lambda drops the returned error; a call that sent nothing is caught by the count of two
    // requests below.
    c.show();
    ui->RefreshCurrentUI();
    auto got = display.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].path, got[0].path);
    json want = got[0].json;
    for (const auto& k : c.becomeDots) {
      // Makes sure the first request carried a real time; otherwise the replacement below would
      // change nothing and the row would prove nothing.
      EXPECT_NE(want[k], "...");
      want[k] = "...";
    }
    EXPECT_EQ(got[1].json, want);
  }
  // After one replay the gate-in memory holds no time; a second replay still shows "...", never a
  // stored placeholder turning into text.
  display.Clear();
  ui->GateIn("", "", "", "2025-02-01 10:00:00", "", "", "");
  ui->RefreshCurrentUI();
  ui->RefreshCurrentUI();
  auto got = display.Requests();
  // One request from GateIn and one from each of the two replays, so index 2 is the second replay.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].json["time_in"], "...");
  EXPECT_EQ(got[2].json["license_plate"], "      ");
}

// ShowQRIS depends on the current state: from the wait screen it returns an error and posts
// nothing, and once Payment has been shown the same arguments go out as a second /payment request.
TEST_F(UiTest, ShowQrisOnlyOnThePaymentScreen) {
  ASSERT_FALSE(ui->Wait("w", ""));
  // Drops the wait request, so that the empty list below speaks for ShowQRIS alone.
  display.Clear();
  base::Error err = ui->ShowQRIS("p", "B1", "", "", "", "", "", "00020101", "Scan", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "can not show QRIS now, QRIS will be shown the next payment ui");
  EXPECT_TRUE(display.Requests().empty());
  EXPECT_NE(Log().find("[ERROR] [UI     ]: Show QRIS failed, can not show QRIS now, QRIS will be shown the next "
                       "payment ui"),
            std::string::npos);

  ASSERT_FALSE(ui->Payment("p", "B1", "", "", "", "", "", "", "", ""));
  ASSERT_FALSE(ui->ShowQRIS("p", "B1", "", "", "", "", "", "00020101", "Scan", ""));
  auto got = display.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, "/payment");
  EXPECT_EQ(got[1].json["qris"], "00020101");
  EXPECT_EQ(got[1].json["qris_message"], "Scan");
  EXPECT_EQ(ui->GetState(), api::State::Payment);
}

// The indicator goes out as a form with its keys in alphabetical order, so the raw body can be
// compared as text. The second call inverts every flag, so each key is seen with both values.
TEST_F(UiTest, IndicatorIsASortedFormAndTouchesNoScreenState) {
  ASSERT_FALSE(ui->Alert("a", "1", "i"));
  display.Clear();
  ASSERT_FALSE(ui->Indicator(true, false, true, false, true, false, true, false, true, false));
  // The version is read for each request: the first body still has 1.30.0, the second the new
  // text. Its space and ampersand check the form encoding, "+" and "%26", and the decoded value
  // below must give the original text back.
  ui->SetVersion("1.30.0 rc&1");
  ASSERT_FALSE(ui->Indicator(false, true, false, true, false, true, false, true, false, true));
  auto got = display.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/indicator");
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0].body,
            "button_1=true&button_2=false&limit_bottom=false&limit_top=true&loop_1=true&loop_2=false&network=true&"
            "payment_reader=false&printer=false&qr_reader=true&version=1.30.0");
  EXPECT_EQ(got[1].body,
            "button_1=false&button_2=true&limit_bottom=true&limit_top=false&loop_1=false&loop_2=true&network=false&"
            "payment_reader=true&printer=true&qr_reader=false&version=1.30.0+rc%261");
  EXPECT_EQ(got[1].json["version"], "1.30.0 rc&1");
  EXPECT_EQ(ui->GetState(), api::State::Alert);
  // The last request must be the alert again, which shows that the indicator calls did not replace
  // the stored screen.
  ui->RefreshCurrentUI();
  EXPECT_EQ(display.Requests().back().path, "/alert");
}

TEST_F(UiTest, RestartServicePostsAnEmptyJsonRequest) {
  ASSERT_FALSE(ui->RestartUIService());
  auto got = display.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/restart-service");
  EXPECT_EQ(got[0].contentType, "application/json");
  EXPECT_EQ(got[0].body, "");
  EXPECT_NE(Log().find("Restart UI service success"), std::string::npos);

  // With the display stopped the same call must return an error, and the log names the failed
  // Post.
  display.Stop();
  EXPECT_TRUE(ui->RestartUIService());
  EXPECT_NE(Log().find("[ERROR] [UI     ]: Restart UI service failed: Post \""), std::string::npos);
}

TEST_F(UiTest, FailuresReturnTheErrorLogTheBodyAndKeepTheNewScreen) {
  // Read before Stop, because the display is later started again on this port, the one the ApiUI's
  // base URL still points to.
  int port = display.Port();
  display.Stop();
  base::Error err = ui->Wait("baris1\nbaris2", "504");
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix. The text after it is the connection error, which the
  // test leaves open.
  EXPECT_EQ(err.Text().rfind("Post \"http://127.0.0.1:" + std::to_string(port) + "/wait\": ", 0), 0u) << err.Text();
  // The new screen becomes the current one even though it never reached the display; the replay
  // further down relies on that.
  EXPECT_EQ(ui->GetState(), api::State::Wait);
  std::string log = Log();
  // The body is logged as the JSON text that was to be sent, so the line break appears as a
  // backslash and an n. The trailing comma shows that more members follow the screen's own.
  EXPECT_NE(log.find("[ERROR] [UI     ]: Wait request body: {\"message\":\"baris1\\nbaris2\",\"custom_code\":\"504\","),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR] [UI     ]: Failed to send request: " + err.Text()), std::string::npos);
  EXPECT_EQ(log.find("Wait success"), std::string::npos);

  // The display comes back: a replay shows the screen that failed.
  ASSERT_FALSE(display.Start(port));
  ui->RefreshCurrentUI();
  // Exactly one: the failed post never arrived, so this is the replay.
  ASSERT_EQ(display.Requests().size(), 1u);
  EXPECT_EQ(display.Requests()[0].json["message"], "baris1\nbaris2");

  // A base URL that is not a URL fails before anything is sent.
  ui->SetBaseUrl("http://[::1");
  err = ui->Alert("a", "1", "");
  ASSERT_TRUE(err);
  // The unclosed bracket in the address makes it unparsable, so the failure is logged under
  // "create" and not under "send" as for the stopped display.
  EXPECT_NE(Log().find("Failed to create request: "), std::string::npos);
}

TEST_F(UiTest, AHungDisplayIsAbandonedAtTheTimeLimit) {
  // The limit is far below the 5 s bound checked later, which leaves room for a slow machine but
  // still fails if the limit is ignored.
  ui->SetRequestTimeout(300ms);
  display.SetFault(sim::DisplayFault::Hang);
  auto t0 = std::chrono::steady_clock::now();
  base::Error err = ui->Standby();
  auto took = std::chrono::steady_clock::now() - t0;
  // Lifted before the assertions, because a failing ASSERT returns at once and would leave the
  // fault set during teardown.
  display.SetFault(sim::DisplayFault::None);
  ASSERT_TRUE(err);
  EXPECT_LT(took, 5s);
  EXPECT_NE(Log().find("Failed to send request: "), std::string::npos);
}

// An answer with an error status is treated as a shown screen, with no error returned and the
// usual success line logged. Only a request that gets no answer fails, as in the two tests before.
TEST_F(UiTest, AnErrorStatusStillCountsAsShown) {
  display.SetFault(sim::DisplayFault::Error);
  EXPECT_FALSE(ui->Standby());
  EXPECT_NE(Log().find("Set Standby"), std::string::npos);
}

TEST_F(UiTest, CurrentAdsFollowThePeriod) {
  using namespace std::chrono;
  // Both are midnight UTC, so the end is the first instant of 31 December and not the end of that
  // day. Both bounds belong to the period: the list still shows at the end itself and gives way to
  // the default 1 ms later.
  const base::SystemTime start = sys_days{2025y / 1 / 1}, end = sys_days{2025y / 12 / 31};
  ui->SetDefaultAds("default.jpg");
  EXPECT_EQ(ui->GetCurrentAdsAt(start), std::vector<std::string>{"default.jpg"}) << "unset period";
  // A period alone changes nothing; until a list is set the default stays.
  ui->SetTimedAds(start, end);
  EXPECT_EQ(ui->GetCurrentAdsAt(start), std::vector<std::string>{"default.jpg"}) << "no timed list";
  ui->SetAdsSource({"a.jpg", "b.png"});
  struct Case {
    base::SystemTime now;
    std::vector<std::string> want;
  } cases[] = {
      {start - 1s, {"default.jpg"}},
      {start, {"a.jpg", "b.png"}},
      {end, {"a.jpg", "b.png"}},
      {end + 1ms, {"default.jpg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ui->GetCurrentAdsAt(c.now), c.want);
  // An unreadable start date leaves the zero instant: the list runs from the beginning of time.
  ui->SetTimedAds(api::kZeroTime, end);
  // The year 2000 lies before the earlier start date, so the list can appear here only because the
  // zero start counts as already passed.
  EXPECT_EQ(ui->GetCurrentAdsAt(sys_days{2000y / 1 / 1}), (std::vector<std::string>{"a.jpg", "b.png"}));
}

// Every text a screen carries is tagged with the number of the call that made it; a request whose
// texts carry two numbers mixed two screens.
TEST_F(UiTest, ConcurrentScreensAndReplaysNeverMixFields) {
  constexpr int kThreads = 4, kRounds = 25;
  std::atomic<bool> stop{false};
  // Replays run without pause while the senders work, so they keep reading the stored screen as it
  // is being replaced.
  std::thread replayer([&] {
    while (!stop) ui->RefreshCurrentUI();
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Unique for each call as long as kRounds stays at 1000 or less: thread 2 in round 7 makes
        // "#2007#", and 7 % 4 = 3 sends it as an alert.
        std::string k = "#" + std::to_string(t * 1000 + i) + "#";
        switch (i % 4) {
          case 0: ui->Wait("w" + k, "c" + k); break;
          case 1:
            // The tagged times do not parse, and Payment passes such text through, so they can
            // carry the tag too. GateOut would turn them into "...", which is why it gets empty
            // times below.
            ui->Payment("p" + k, "L" + k, "T" + k, "U" + k, "d" + k, "r" + k, "f" + k, "q" + k, "m" + k, "t" + k);
            break;
          case 2:
            ui->GateOut("o" + k, "n" + k, "b" + k, "L" + k, "", "", "r" + k, "t" + k, "d" + k, "1" + k, "2" + k,
                        "3" + k);
            break;
          default: ui->Alert("a" + k, "c" + k, "i" + k);
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  // Set only after all senders are done, so that replays overlap every send; the replayer would
  // never end without it.
  stop = true;
  replayer.join();

  static const std::regex tag("#(\\d+)#");
  auto got = display.Requests();
  // A lower bound, because the number of replays varies: 4 threads with 25 rounds make at least
  // 100 requests.
  ASSERT_GE(got.size(), static_cast<std::size_t>(kThreads * kRounds));
  for (const auto& r : got) {
    std::set<std::string> tags;
    for (const auto& [key, v] : r.json.items()) {
      if (!v.is_string()) continue;
      std::smatch m;
      // The match refers to characters inside s, so s must be a named copy that lives until the
      // tag has been inserted.
      std::string s = v.get<std::string>();
      if (std::regex_search(s, m, tag)) tags.insert(m[1]);
    }
    // A request without any tag passes as well; only two different numbers in one request mean a
    // mix.
    EXPECT_LE(tags.size(), 1u) << r.path << " " << r.body;
  }
}

// Holds one alert in flight and checks that reading and changing the stored state does not wait
// for it.
TEST_F(UiTest, TheMemoryIsFreeWhileARequestHangs) {
  display.SetFault(sim::DisplayFault::Hang);
  std::atomic<bool> returned{false};
  std::thread hung([&] {
    ui->Alert("hang", "1", "");
    returned = true;
  });
  // Waits until the alert has reached the display, so the calls below really run while its answer
  // is outstanding.
  ASSERT_TRUE(display.WaitForCount(1, 5s));
  // None of these may wait for the hung request.
  EXPECT_EQ(ui->GetState(), api::State::Alert);
  ui->SetAdsConfig(true, 1, 2);
  EXPECT_EQ(ui->GetCurrentAds().size(), 1u);
  ui->SetState(api::State::Standby);
  // Still false means that the calls above finished before the alert did; had one of them waited
  // for it, the flag would normally be set by now.
  EXPECT_FALSE(returned.load());
  // The fault is lifted before the join so that the alert can finish; joining first would sit out
  // the hang. The join itself must come before the test ends, since the thread uses ui and a local
  // flag.
  display.SetFault(sim::DisplayFault::None);
  hung.join();
}

}  // namespace
