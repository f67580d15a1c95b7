// Updates, rollback, versions and live property updates of the real binary in a simulated site.
#include <gtest/gtest.h>

#include <filesystem>

#include "maint_support.h"
#include "platform/process.h"
#include "sim/site/site.h"
#include "tests/e2e/site_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using maint::Read;
using maint::Write;
using sim::BackOffice;

const std::string kNew = "#!/bin/sh\necho 1.31.0\n";
const std::string kPrevious = "#!/bin/sh\necho 1.28.2\n";

class SiteMaintTest : public e2e::SiteTest {
 protected:
  // The controller runs as `manless` in its folder, as the service does, so it can replace itself.
  sim::SiteOptions OwnCopy() {
    auto o = Options("in");
    // The start-up update check, which these tests watch, is skipped from 03:00 to 03:59.
    o.timeZone = sim::TimeZoneAvoidingHour(3);
    std::filesystem::copy_file(MANLESS_BINARY, dir_ + "/manless");
    o.manless = dir_ + "/manless";
    return o;
  }
  std::string File(const std::string& name) { return dir_ + "/" + name; }
};

TEST_F(SiteMaintTest, StartupInstallsANewerReleaseAndEndsForTheRestart) {
  ASSERT_TRUE(site_ == nullptr);
  auto o = OwnCopy();
  site_ = std::make_unique<sim::Site>(o);
  ASSERT_TRUE(site().Prepare().Ok());
  site().backOffice().SetRelease(BackOffice::kVersionPath, "1.31.0", "manless_1.31.0", kNew, BackOffice::MD5Hex(kNew));
  const auto size = std::filesystem::file_size(File("manless"));
  ASSERT_TRUE(site().Launch().Ok());
  EXPECT_EQ(site().WaitExit(30s), std::optional<int>(1)) << site().Log();
  EXPECT_EQ(Read(File("manless")), kNew);
  EXPECT_EQ(std::filesystem::file_size(File("manless_1.30.0")), size);
  auto alerts = site().display().RequestsTo("/alert");
  ASSERT_FALSE(alerts.empty());
  EXPECT_EQ(alerts.back().json.value("message", ""), "System Update");
  // The next start runs the new release.
  EXPECT_EQ(platform::ProcessRunner().Run({File("manless")}, 5s).value.output, "1.31.0\n");
}

TEST_F(SiteMaintTest, RoutesUpdateRollBackAndReportVersions) {
  auto o = OwnCopy();
  // A record too large to read does not keep the start-up from writing the versions anew.
  Write(File("version_manless.txt"), std::string(70 * 1024, '#'), 0644);
  StartGate(o);
  // Start-up wrote the version record and installed the front-end.
  ASSERT_TRUE(support::WaitUntil([&] {
    auto c = site().Commands();
    return std::find(c.begin(), c.end(), "systemctl restart frontend.service") != c.end();
  }));
  EXPECT_TRUE(maint::Exists(File("etc/systemd/system/frontend.service")));
  auto v = site().Get("/api/v1/gate/manless-version");
  EXPECT_EQ(v.json["data"], (nlohmann::json{{"gate", "GATE-01"},
                                            {"location", "Lokasi Uji"},
                                            {"manless_version", "1.30.0"},
                                            {"ota_manless_version", "1.30.0"},
                                            {"fe_version", ""},
                                            {"ota_fe_version", "2.0.0"}}))
      << v.body;

  EXPECT_EQ(site().Get("/api/v1/gate/is-rollbackable").json["status"], false);
  auto none = site().Post("/api/v1/gate/rollback", nlohmann::json::object());
  EXPECT_EQ(none.json["status"], false);
  EXPECT_EQ(none.json["message"],
            "rollback failed. the app version is not changed. error due to: there is no rollback firmware file");

  auto upper = site().Post("/api/v1/gate/ota", {{"ota_url", site().backOffice().BaseUrl() + "/nothing-here"}});
  EXPECT_EQ(upper.json["status"], false);

  // An update through the OTA route: installed for the next start, the process keeps running.
  site().backOffice().SetRelease("/ota/v131.txt", "1.31.0", "manless_1.31.0", kNew, BackOffice::MD5Hex(kNew));
  auto ota = site().Post("/api/v1/gate/ota", {{"ota_url", site().backOffice().BaseUrl() + "/ota/v131.txt"}});
  EXPECT_EQ(ota.json["status"], true) << ota.body;
  EXPECT_EQ(ota.json["data"]["version"], "1.31.0");
  EXPECT_EQ(Read(File("manless")), kNew);
  EXPECT_TRUE(site().Running());
  const std::string running = Read(File("manless_1.30.0"));
  EXPECT_EQ(running.size(), std::filesystem::file_size(MANLESS_BINARY));

  // Until the restart, manless_1.30.0 is the only copy of the program running: a second update or
  // a rollback would move a file onto it, so both are refused.
  const std::string newer = "#!/bin/sh\necho 1.32.0\n";
  site().backOffice().SetRelease("/ota/v132.txt", "1.32.0", "manless_1.32.0", newer, BackOffice::MD5Hex(newer));
  auto second = site().Post("/api/v1/gate/ota", {{"ota_url", site().backOffice().BaseUrl() + "/ota/v132.txt"}});
  EXPECT_EQ(second.json["status"], false);
  EXPECT_EQ(second.json["message"], "an update is waiting for a restart") << second.body;
  Write(File("manless_1.28.2"), kPrevious);
  EXPECT_EQ(site().Get("/api/v1/gate/is-rollbackable").json["status"], true);
  auto rb = site().Post("/api/v1/gate/rollback", nlohmann::json::object());
  EXPECT_EQ(rb.json["status"], false) << rb.body;
  EXPECT_EQ(rb.json["message"],
            "rollback failed. the app version is not changed. error due to: an update is waiting for a restart");
  EXPECT_EQ(Read(File("manless")), kNew);
  EXPECT_TRUE(Read(File("manless_1.30.0")) == running);
  EXPECT_FALSE(maint::Exists(File("manless_1.32.0")));
}

TEST_F(SiteMaintTest, PropertyUpdateActsOnTheRunningGate) {
  StartGate("in");
  nlohmann::json data = {{"gate_id", "GATE-01"}, {"relay_open_duration", "150"}, {"pinout_loop1", "5"}};
  auto other = site().Post("/api/v1/gate/update-property", {{"type", "gate"}, {"location_id", 8}, {"data", data}});
  EXPECT_EQ(other.json["code"], 200);
  auto pulse = site().Post("/api/v1/gate/update-property", {{"type", "gate"}, {"location_id", 7}, {"data", data}});
  EXPECT_EQ(pulse.json["status"], true) << pulse.body;
  EXPECT_TRUE(site().WaitLog("Pinout loop 1 updated from 17 to 5"));
  EXPECT_EQ(site().Rises("relay1"), 0);
  // The lock state's row comes before the pulse length's: a new length applies from the next update.
  data = {{"gate_id", "GATE-01"}, {"gate_lock_state", "lock"}};

  auto a = site().Post("/api/v1/gate/update-property", {{"type", "gate"}, {"location_id", 7}, {"data", data}});
  EXPECT_EQ(a.json["status"], true) << a.body;
  EXPECT_EQ(a.json["message"], "Data berhasil disinkron");
  // The lock opens the barrier with the new pulse length.
  ASSERT_TRUE(site().WaitRises("relay1", 1));
  ASSERT_TRUE(support::WaitUntil([&] { return !site().Level("relay1"); }));
  auto st = site().pins().State(site().Pin("relay1"));
  const auto pulseMs = (st.lastFallNs - st.lastRiseNs) / 1000000;
  EXPECT_GE(pulseMs, 140u);
  EXPECT_LT(pulseMs, 400u);
  EXPECT_EQ(site().Get("/api/v1/gate/get_gate_state").json["state"], "lock");

  // The same values again: nothing changes, the barrier is not opened again.
  auto again = site().Post("/api/v1/gate/update-property", {{"type", "gate"}, {"location_id", 7}, {"data", data}});
  EXPECT_EQ(again.json["status"], true);
  EXPECT_TRUE(site().WaitLogCount("Update property success", 4));
  EXPECT_EQ(site().Rises("relay1"), 1);
}

}  // namespace
