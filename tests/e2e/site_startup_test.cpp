// The real manless starting up in a simulated site: gate parameters, features, display, pins,
// lock state, and the ways the start-up ends early.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "site_fixture.h"

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using e2e::SiteTest;

// Joins the contents of the regular files at any depth into one string. The order is whatever the
// directory walk yields, so the result is only good for searching. A folder that can't be opened
// sets ec and gives an empty string instead of throwing.
std::string AllFilesUnder(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || e.path().extension() == ".sock") continue;
    // These two names are skipped at any depth, so a search of the result says nothing about them.
    if (e.path().filename() == "config.yaml" || e.path().filename() == "gpio.pins") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 127 can become.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Nanoseconds on CLOCK_MONOTONIC, to be compared with the rise times the simulated pins report.
// The seconds are widened before the multiplication: 2 s and 5 ns give 2000000005.
std::uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

TEST_F(SiteTest, ExitGateLogsItsParametersAppliesFeaturesAndNeverLogsTheCardKey) {
  auto o = Options("out");
  // NFC granted but not active: the switch goes off and its service is stopped.
  auto features = sim::BackOffice::DefaultFeatures();
  for (auto& f : features)
    if (f["code"] == "NFC") f["feature_active"] = false;
  o.features = features;
  ASSERT_TRUE(Launch(o).Ok());
  ASSERT_TRUE(site().WaitReady()) << site().Output();
  // The request counts below are exact, so they are read only once the start-up has got as far as
  // the listening server. A second login or gate list request by then would fail them.
  ASSERT_TRUE(site().WaitLog("Web server listen on " + site().WebAddress()));

  EXPECT_EQ(site().Requests("/api/v1/login").size(), 1u);
  EXPECT_EQ(site().Requests("/api/v2/gate/list").size(), 1u);
  EXPECT_EQ(site().Requests("/api/v1/main-engine/location-package/GATE-01/manless").size(), 1u);
  const std::string log = site().Log();
  // The literals are wrapped in std::string because a braced list needs one element type, and
  // other entries are built by concatenation.
  for (const std::string& line :
       {std::string("Cloud API login success"), std::string("Gate Location: Lokasi Uji"), std::string("Gate Type: out"),
        "Internal Web Server Base URL: " + site().WebAddress() + " | http://127.0.0.1:8081",
        std::string("Pin Loop1: 17"), "STI Port: " + site().cardReader()->Path(),
        std::string("Gate Lock State: unlock")})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // The unit is asked on a task of its own, not awaited by the start-up.
  auto has = [this](const std::string& c) {
    // The command list is fetched anew on each call, so the lambda can be polled. Whole entries
    // are compared, so a command with a sudo prefix doesn't count as the one without it.
    auto commands = site().Commands();
    return std::find(commands.begin(), commands.end(), c) != commands.end();
  };
  // Running out of time is no failure here; the loop just ends and the expectations after it
  // decide.
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !has("systemctl stop nfc.service") && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(has("systemctl stop nfc.service") && !has("sudo systemctl stop nfc.service"));
  EXPECT_TRUE(has("systemctl stop nfc.service"));

  // The card reader was initialised with the key, which no file of the site holds in the clear.
  ASSERT_TRUE(site().cardReader()->WaitForCount(sim::CardReaderTwin::Initialize, 1, 5s));
  const std::string key = sim::BackOffice::DefaultProperties()["payment_key"];
  // Read only after the reader has seen its initialisation, so the search covers what was written
  // up to the key's use.
  const std::string files = AllFilesUnder(dir_);
  EXPECT_EQ(files.find(key), std::string::npos);
  // Folding both sides also finds the key in another letter case, such as ab12 for AB12.
  EXPECT_EQ(Lower(files).find(Lower(key)), std::string::npos);
}

TEST_F(SiteTest, MissingRequiredParametersAreNamedInOrderAndEndTheProcess) {
  auto o = Options();
  // Listed in the opposite order to the one expected in the log, so the check below can't pass by
  // echoing this list.
  o.removeProperties = {"ip", "pinout_loop1"};
  ASSERT_TRUE(Launch(o).Ok());
  auto status = site().WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string log = site().Log();
  auto loop1 = log.find("missing required parameter: pinout_loop1");
  auto ip = log.find("missing required parameter: ip");
  ASSERT_NE(loop1, std::string::npos) << log;
  ASSERT_NE(ip, std::string::npos) << log;
  // Both offsets are into the same log text, so the smaller one is the earlier message.
  EXPECT_LT(loop1, ip);
  EXPECT_EQ(log.find("Web server listen on"), std::string::npos);
}

TEST_F(SiteTest, BackOfficeDownEndsTheStartUpAtTheGateParameters) {
  auto o = Options();
  o.backOfficeDown = true;
  ASSERT_TRUE(Launch(o).Ok());
  auto status = site().WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string log = site().Log();
  EXPECT_NE(log.find("Login failed"), std::string::npos) << log;
  // Without a login the start-up must not get as far as logging the gate's identity.
  EXPECT_EQ(log.find("Gate ID: "), std::string::npos);
  // The GPIO handler was never created.
  EXPECT_EQ(site().pins().State(site().Pin("loop1")).mode, 0);
}

TEST_F(SiteTest, DisplayGetsStandbyWithAdvertisementsInTheCurrentMode) {
  auto o = Options();
  // The window spans the whole day, so the expected mode doesn't depend on when the test runs.
  o.properties["dark_mode"] = "00:00:00 - 23:59:59";
  ASSERT_TRUE(Launch(o).Ok());
  ASSERT_TRUE(site().WaitReady()) << site().Output();
  ASSERT_TRUE(site().WaitLog("UI mode updated to:dark"));
  // Screens arrive asynchronously. Without this wait the list below could be empty and its loop
  // would pass without checking anything.
  ASSERT_TRUE(site().display().WaitFor(
      [](const std::vector<sim::ScreenRequest>& rs) {
        return std::any_of(rs.begin(), rs.end(), [](const auto& r) { return r.path == "/standby"; });
      },
      5s));
  auto standby = site().display().RequestsTo("/standby");
  for (const auto& r : standby) {
    ASSERT_TRUE(r.json.is_object()) << r.body;
    for (const char* member : {"ads_source", "ads_status", "ads_width", "ads_height", "mode"})
      EXPECT_TRUE(r.json.contains(member)) << member << " in " << r.body;
    EXPECT_EQ(r.json.value("mode", ""), "dark") << r.body;
    // Comparing the serialised text checks the type too: the number 1237 passes, while the string
    // "1237" keeps its quotes and fails.
    EXPECT_EQ(r.json["ads_width"].dump(), "1237");
    EXPECT_EQ(r.json["ads_height"].dump(), "103");
    EXPECT_EQ(r.json["ads_status"], true);
  }
}

TEST_F(SiteTest, MonitorSwitchedOffSendsNoScreens) {
  auto o = Options();
  auto features = sim::BackOffice::DefaultFeatures();
  for (auto& f : features)
    if (f["code"] == "MONITOR") f["enabled"] = false;
  o.features = features;
  ASSERT_TRUE(Launch(o).Ok());
  ASSERT_TRUE(site().WaitReady()) << site().Output();
  ASSERT_TRUE(site().WaitLog("Web server listen on"));
  // Opening the gate gives the controller something to show, so the absence of screens is tested
  // during activity and not only at rest.
  auto a = site().Post("/api/v1/gate/set_state", {{"state", "open"}, {"reason", "manual"}});
  ASSERT_EQ(a.json.value("status", false), true) << a.body;
  ASSERT_TRUE(site().WaitRises("relay1", 1));
  EXPECT_EQ(site().LogCount("UI mode updated to:"), 0u);
  for (const auto& r : site().display().Requests())
    EXPECT_FALSE(sim::DisplayStandIn::IsScreenPath(r.path)) << r.path << " " << r.body;
}

TEST_F(SiteTest, StandbyIsRetriedWhileTheDisplayIsDown) {
  auto o = Options();
  o.displayDown = true;
  ASSERT_TRUE(Launch(o).Ok());
  ASSERT_TRUE(site().WaitReady()) << site().Output();
  ASSERT_TRUE(site().WaitLog("UI Standby failed: "));
  const std::string log = site().Log();
  auto at = log.find("UI Standby failed: ");
  // Cuts the message out up to its line end. If the newline isn't written yet, the length becomes
  // huge and substr clamps it to the rest of the log.
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(". Retrying in 30s..."), std::string::npos) << line;
  EXPECT_NE(log.rfind("[WARN ]", at), std::string::npos);
  // The gate serves meanwhile.
  EXPECT_EQ(site().Get("/api/v1/gate/ping").status, 200);
}

TEST_F(SiteTest, LockedGateOpensItsBarrierBeforeTheServerListens) {
  auto o = Options();
  o.properties["gate_lock_state"] = "lock";
  ASSERT_TRUE(Launch(o).Ok());
  // The first moment the local server answers.
  std::uint64_t listening = 0;
  auto end = std::chrono::steady_clock::now() + 15s;
  // Polls straight from the launch, without waiting for readiness first, so as to catch the first
  // answer. A controller that exits ends the loop early, leaving listening at 0.
  while (std::chrono::steady_clock::now() < end && site().Running()) {
    if (site().Get("/api/v1/gate/ping").status == 200) {
      listening = MonotonicNs();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(listening, 0u) << site().Output();
  auto relay = site().pins().State(site().Pin("relay1"));
  // Checked before the times are compared, since a relay that never rose has no rise time to
  // compare.
  ASSERT_GE(relay.rises, 1u);
  EXPECT_LT(relay.lastRiseNs, listening);
  auto state = site().Get("/api/v1/gate/get_gate_state");
  EXPECT_EQ(state.json.value("state", ""), "lock") << state.body;
  EXPECT_EQ(state.json.value("position", ""), "opening") << state.body;
}

// Runs the simpin tool on the site's pins; its standard output.
std::string Simpin(const std::string& dir, const std::string& args, int* status = nullptr) {
  // Only dir is quoted. args reaches the shell as it stands, which lets a caller chain a second
  // command with &&.
  std::string cmd = std::string(SIMPIN_BINARY) + " --dir '" + dir + "' " + args;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // An exit code is passed on as it is; an end by a signal becomes -1, so 0 means success only.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST_F(SiteTest, SimpinDrivesALoopAndSeesARelayPulse) {
  StartGate();
  int st = -1;
  Simpin(site().Dir(), "set loop1 active", &st);
  ASSERT_EQ(st, 0);
  ASSERT_TRUE(site().WaitLog("loop 1 detected"));
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/in/check-lpr"));

  auto a = site().Post("/api/v1/gate/set_state", {{"state", "open"}, {"reason", "manual"}});
  ASSERT_EQ(a.json.value("status", false), true) << a.body;
  // Waits for the relay to rise and then to fall, so the pulse is complete before its length is
  // read. The second wait is a separate process and needs its own binary and folder; st is 0 only
  // if both succeed.
  Simpin(site().Dir(),
         "wait relay1 1 5000 && " + std::string(SIMPIN_BINARY) + " --dir '" + site().Dir() + "' wait relay1 0 5000",
         &st);
  ASSERT_EQ(st, 0);
  std::string pulses = Simpin(site().Dir(), "pulses relay1", &st);
  ASSERT_EQ(st, 0);
  // The level starts at 9, which is neither pin level, so it can't be mistaken for a parsed one.
  unsigned rises = 0, level = 9;
  double ms = 0;
  ASSERT_EQ(std::sscanf(pulses.c_str(), "rises=%u last_ms=%lf level=%u", &rises, &ms, &level), 3) << pulses;
  EXPECT_EQ(rises, 1u);
  EXPECT_EQ(level, 0u);
  EXPECT_GE(ms, 500.0) << "the relay opens for relay_open_duration";
  EXPECT_LT(ms, 2000.0);
}

}  // namespace
