#include "control/startup_api.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/loggers.h"
#include "sim/backoffice/backoffice.h"
#include "testutil.h"

namespace control {
namespace {

using nlohmann::json;

// Stands in for the command runner so that no sudo or systemctl is started. Run returns a
// default-constructed result; calls[i] and limits[i] belong to the same command.
class RecordingRunner : public platform::CommandRunner {
 public:
  base::Result<platform::CommandOutput> Run(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds limit) override {
    calls.push_back(argv);
    limits.push_back(limit);
    return {};
  }
  std::vector<std::vector<std::string>> calls;
  std::vector<std::chrono::milliseconds> limits;
};

// The code fills the first two fields, since these tests need no separate text there. Mind the
// order of the two booleans: enabled first, then active.
api::Feature F(const std::string& code, bool enabled, bool active) {
  return {code, code, enabled, active};
}

TEST(ApplyFeatures, SwitchesFollowTheListInOrder) {
  logger::LoggerSync log("CONTROL", true);
  apitest::LogCapture logs(log);
  config::Flag flag;
  RecordingRunner runner;
  std::vector<api::Feature> list = {F("NFC", true, false),     F("INTERCOM", true, true),   F("printer", false, false),
                                    F("PRINTER", false, true), F("QR_SCANNER", true, true), F("MONITOR", false, false),
                                    F("MONITOR", true, true)};
  ManageNfcService(runner, log, ApplyFeatures(GateFlags(flag), list, log));
  auto hw = flag.GetHardwareState();
  EXPECT_FALSE(hw.NFCScannerState);
  EXPECT_TRUE(hw.IntercomState);
  EXPECT_FALSE(hw.PrinterState);
  EXPECT_TRUE(hw.QRScannerState);
  EXPECT_TRUE(hw.MonitorState);  // the last entry of a code wins
  EXPECT_TRUE(hw.EmoneyScannerState && hw.SpeakerState && hw.EmergencyButtonState && hw.TicketButtonState);
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"systemctl", "stop", "nfc.service"}));
  EXPECT_EQ(runner.limits[0], kSystemCommandLimit);
  EXPECT_TRUE(logs.Contains("INFO |Managing system service nfc.service: stop"));

  ManageNfcService(runner, log, ApplyFeatures(GateFlags(flag), std::vector<api::Feature>{F("NFC", true, true)}, log));
  EXPECT_EQ(runner.calls[1], (std::vector<std::string>{"systemctl", "start", "nfc.service"}));
  EXPECT_TRUE(flag.GetNFCScannerState());
}

TEST(ApplyFeatures, NoListKeepsDefaultsAndSaysSo) {
  logger::LoggerSync log("CONTROL", true);
  apitest::LogCapture logs(log);
  RecordingRunner runner;
  // The first round passes no list, the second a list that is present but empty. Each round gets a
  // fresh flag, while the log and the runner are shared, so the checks after the loop cover both
  // rounds together.
  for (bool came : {false, true}) {
    config::Flag flag;
    std::optional<std::vector<api::Feature>> list;
    if (came) list.emplace();
    ManageNfcService(runner, log, ApplyFeatures(GateFlags(flag), list, log));
    auto hw = flag.GetHardwareState();
    // The intercom is the one device here whose default is off.
    EXPECT_FALSE(hw.IntercomState);
    EXPECT_TRUE(hw.NFCScannerState && hw.EmoneyScannerState && hw.MonitorState && hw.PrinterState && hw.SpeakerState &&
                hw.EmergencyButtonState && hw.QRScannerState && hw.TicketButtonState);
  }
  int lines = 0;
  for (auto& l : logs.Lines()) lines += l == "ERROR|do not get features, using default value";
  // One line over two rounds: a missing list and an empty one leave the same flags but are not
  // reported alike.
  EXPECT_EQ(lines, 1);
  // Without an NFC entry the service is neither started nor stopped.
  EXPECT_TRUE(runner.calls.empty());
}

TEST(GateParameterLog, ExactBlockWithoutTheCardKey) {
  logger::LoggerSync log("CONTROL", true);
  apitest::LogCapture logs(log);
  api::Gate g;
  g.LocationName = "Lokasi";
  g.Name = "Gate 1";
  g.GateID = "G1";
  g.Type = "out";
  g.VehicleType = "MOBIL";
  g.BridgeBaseUrl = "http://b";
  g.UiBaseUrl = "http://ui";
  g.WebserverBaseUrl = "0.0.0.0:8080";
  g.BaseUrl = "http://ip";
  g.GateLockState = "unlock";
  g.MaxOpenedGateDuration = 60;
  g.MaxLifeCycleDuration = 300;
  g.CheckLprDelay = 1500;
  g.ManlessDelayCheckXendit = 5;
  g.MainEngineCheckDelay = 60;
  g.DarkModeTime = "18:00:00 - 04:59:59";
  g.ShowAds = true;
  g.AdsWidth = 1237;
  g.AdsHeight = 103;
  g.AdsStartDate = "s";
  g.AdsStopDate = "e";
  g.VersioUpdateUrl = "v";
  g.MainEngineBaseUrl = "m";
  g.VersionFEUpdateURL = "f";
  g.OTAFEDownload = 60;
  g.OTAFESchedule = "2025-06-01 02:00";
  g.RestartFeDelay = 3;
  g.FrameSize = 480;
  g.SampleRate = 48000;
  g.ChannelsIntercom = 1;
  g.OpusWriteDuration = 10;
  g.InputGain = 20;
  g.OutputGain = 1.5;
  g.HO = true;
  g.STIDisable = true;
  // Filled by position, so the values must follow the field order, which differs from the order of
  // the log: 24 is the emergency pin and 25 the ticket pin, though the ticket is logged first. The
  // last three are the loop 2 debounce, relay open and relay close times in milliseconds.
  api::Pinout p{17,  27,  22, 23, 5, 6, 13, 19, 26, 24, 25, 129, 1155, 22352, 1208, 3624, "SECRETKEY", "/dev/ttyUSB0",
                300, 500, 400};
  // The order of these two calls is part of the expectation: the lines are compared in the order
  // they were written, mode warnings first.
  LogGateModes(log, g);
  LogGateParameters(log, g, p);
  std::vector<std::string> want = {
      "WARN |RUNNING HO GATE MODE",
      "WARN |STI PAYMENT DISABLED!",
      "INFO |Gate Location: Lokasi",
      "INFO |Gate Name: Gate 1",
      "INFO |Gate ID: G1",
      "INFO |Gate Type: out",
      "INFO |Gate Vehicle Type: MOBIL",
      "INFO |Bridge URL: http://b",
      "INFO |UI Service Base URL: http://ui",
      "INFO |Internal Web Server Base URL: 0.0.0.0:8080 | http://ip",
      "INFO |Gate Lock State: unlock",
      "INFO |Max Gate Opened Duration: 60 s",
      "INFO |Max Life Cycle Duration: 300 s",
      "INFO |Check LPR delay: 1500 ms",
      "INFO |Manless Check Xendit Delay: 5 s",
      "INFO |Main Engine Check Delay: 60 minutes",
      "INFO |Loop 2 debouncing time: 300 ms",
      "INFO |Dark mode time: 18:00:00 - 04:59:59",
      "INFO |Show ads status: true",
      "INFO |Ads width: 1237",
      "INFO |Ads height: 103",
      "INFO |Ads start date: s",
      "INFO |Ads stop date: e",
      "INFO |Pin Loop1: 17",
      "INFO |Pin Loop2: 27",
      "INFO |Pin Limit Up: 22",
      "INFO |Pin Limit Down: 23",
      "INFO |Pin Ticket: 25",
      "INFO |Pin Emergency: 24",
      "INFO |Pin Relay 1: 5",
      "INFO |Pin Relay 2: 6",
      "INFO |Pin Relay 3: 13",
      "INFO |Pin Relay 4: 19",
      "INFO |Pin Relay 5: 26",
      "INFO |Relay Open Duration: 500 ms",
      "INFO |Relay Close Duration: 400 ms",
      "INFO |Qr Scanner VID: 1155",
      "INFO |Qr Scanner PID: 22352",
      "INFO |Qr Scanner Endpoint: 129",
      "INFO |Printer VID: 1208",
      "INFO |Printer PID: 3624",
      "INFO |STI Port: /dev/ttyUSB0",
      "INFO |Version updater URL: v",
      "INFO |Main Engine base URL: m",
      "INFO |Version FE updater URL: f",
      "INFO |FE Binary Downloading Schedule: 60 minutes before restart schedule",
      "INFO |FE Update Version Schedule: 2025-06-01 02:00",
      "INFO |Restart FE delay: 3 seconds",
      "INFO |Frame size: 480",
      "INFO |Sample rate: 48000",
      "INFO |Channels: 1",
      "INFO |Opus write duration: 10",
      "INFO |Input gain: 20",
      "INFO |Output gain: 1.5",
  };
  EXPECT_EQ(logs.Lines(), want);
  // Kept apart from the exact comparison so that the rule survives an edit of the expected list:
  // the card key must not reach the log.
  EXPECT_EQ(logs.All().find("SECRETKEY"), std::string::npos);
}

// Gives each test its own simulated back office, client and log. Member order matters: log is
// declared before the capture that refers to it, and bo before the client, so the client is
// destroyed while the server still exists.
class StartupWithBackOffice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must be started first, because its base URL goes into the configuration from
    // which the client is built.
    ASSERT_GT(bo.Start(), 0);
    config::Config cfg;
    cfg.BaseUrl = bo.BaseUrl();
    cfg.UserName = "gate-user";
    cfg.Password = "gate-pass";
    cfg.Timeout = 5;
    cfg.Location = 7;
    cfg.Gate = "GATE-01";
    // The local cfg hides the member of the same name, hence the explicit this. Tests can change
    // the member later without touching the client already built.
    this->cfg = cfg;
    client = api::NewApiClient(ClientConfigFrom(cfg));
    gate.GateID = "GATE-01";
    gate.Name = "Gate Keluar 1";
    gate.LocationName = "Lokasi Uji";
    // The main engine is played by the same simulated server, under its own paths.
    gate.MainEngineBaseUrl = bo.BaseUrl();
  }
  sim::BackOffice bo;
  config::Config cfg;
  logger::LoggerSync log{"CONTROL", true};
  apitest::LogCapture logs{log};
  std::unique_ptr<api::ApiClient> client;
  api::Gate gate;
};

TEST_F(StartupWithBackOffice, HelpRequestsOfTheStartUp) {
  EXPECT_FALSE(SendStartupHelp(*client, gate, kHelpSpeakerDisconnected, log));
  auto f = bo.Requests("/api/v2/gate/ask-help").at(0).Form();
  EXPECT_EQ(f["type"], "emergency_speakerdisconnected");
  EXPECT_EQ(f["title"], "Speaker tidak terhubung pada Gate Keluar 1 Lokasi Uji");
  EXPECT_EQ(f["message"], "Segera lakukan pengecekan pada Gate Keluar 1 Lokasi Uji");
  EXPECT_EQ(f["gate_id"], "GATE-01");
  EXPECT_EQ(f["lpr_data"] + f["ticket_id"] + f["transaction_id"], "");
  EXPECT_TRUE(logs.Contains("INFO |Help sent. ask type: emergency_speakerdisconnected success"));

  // The failure is put into the code field of the JSON body. It comes back as an error whose text
  // is that number, "500", and the log line changes from INFO to ERROR.
  bo.Answer("POST", "/api/v2/gate/ask-help", sim::JsonReply({{"code", 500}}));
  EXPECT_EQ(SendStartupHelp(*client, gate, kHelpEmoneyScannerDisconnected, log), base::Error("500"));
  // A request is recorded even when its answer reports a failure, so the second one is at index 1.
  f = bo.Requests("/api/v2/gate/ask-help").at(1).Form();
  EXPECT_EQ(f["title"], "Emoney scanner tidak terhubung pada Gate Keluar 1 Lokasi Uji");
  EXPECT_TRUE(logs.Contains("ERROR|Help sent. ask type: emergency_emoneyscannerdisconnected"));
}

TEST_F(StartupWithBackOffice, MainEngineCheck) {
  auto features = CheckMainEngine(gate, "GATE-01", log);
  ASSERT_TRUE(features);
  EXPECT_EQ(features->size(), 9u);
  EXPECT_TRUE(logs.Lines().empty());

  // Registering the pattern again replaces the reply used so far. An answer for another gate is
  // logged as an error, but its feature list is still returned: present and empty, not missing.
  bo.RoutePattern("GET", "/api/v1/main-engine/.*", [](const sim::Request&) {
    return sim::JsonReply({{"code", 200}, {"data", {{"gate_id", "GATE-02"}, {"features", json::array()}}}});
  });
  features = CheckMainEngine(gate, "GATE-01", log);
  ASSERT_TRUE(features);
  EXPECT_TRUE(features->empty());
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"ERROR|gate id does not match"});

  // A body that is not JSON gives no list at all, the case in which ApplyFeatures leaves the
  // defaults in place.
  bo.RoutePattern("GET", "/api/v1/main-engine/.*", [](const sim::Request&) { return sim::Reply{200, "oops"}; });
  EXPECT_FALSE(CheckMainEngine(gate, "GATE-01", log));
  EXPECT_TRUE(logs.Contains("ERROR|do not get main engine package check"));
}

TEST_F(StartupWithBackOffice, TrackingSendsThroughTheClient) {
  // The end of a tracking report shows up in the client's own log, so that is captured too; the
  // loop at the end polls it for up to 400 times 5 ms, about 2 s.
  apitest::LogCapture clientLogs(api::logClient());
  config::LifeCycleTracking t;
  SetUpTracking(t, *client, gate, 7, log);
  t.ReachMilestone(config::TRACKING_STEP_3);
  // The report is sent in the background, so the request has to be awaited before it is read.
  ASSERT_TRUE(bo.WaitFor("/api/v2/gate/log/tracking", 1, std::chrono::seconds(5)));
  auto f = bo.Requests("/api/v2/gate/log/tracking")[0].Form();
  EXPECT_EQ(f["order"], "3");
  EXPECT_EQ(f["gate_id"], "GATE-01");
  // Finding the text at position 0 means that the code starts with location 7 followed by the gate
  // id.
  EXPECT_EQ(f["tracking_code"].rfind("7GATE-01", 0), 0u);
  EXPECT_EQ(f["tracking_code"], client->TrackingCode());
  EXPECT_TRUE(logs.Contains("INFO |sending life cycle tracking, order: 3"));
  // Later requests of the cycle carry the code.
  client->CheckLPR("GATE-01", "out", "MOBIL", "", "d");
  EXPECT_EQ(bo.Requests("/api/v2/gate/out/check-lpr")[0].Form()["tracking_code"], f["tracking_code"]);
  // The report's task still uses the client until its answer is logged.
  for (int i = 0; i < 400 && !clientLogs.Contains("INFO |Life Cycle Tracking success"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(StartupWithBackOffice, GateParametersFailureEndsTheProcess) {
  // In the fast style the child is forked from this very point and keeps the fixture's log folder,
  // so the parent can read the error line the child wrote. A child that ran the test anew would
  // set up a folder of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  cfg.Gate = "GATE-404";
  api::Gate g;
  api::Pinout p;
  EXPECT_EXIT(LoadGateParameters(*client, cfg, g, p, log), ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(logs.Contains("ERROR|Gate with gate_id GATE-404 not found"));
}

}  // namespace
}  // namespace control
