// Each shipped alert, proven end to end: a fleet of four gates scraped by Debian's Prometheus with
// the shipped rules, its alerts routed by Debian's Alertmanager to a webhook receiver of the test's
// own. For each alert its fault is injected in the fleet; the alert must reach the receiver within
// the time its rule needs (its `for:` plus two scrape intervals, plus the time the fault takes to
// show), and resolve once the fault has gone.
//
// The test's copy of the rules shortens what would make the run last hours, and nothing else:
// every `for:` is 3 s, the rate windows 20 s (restarts 60 s, help requests 40 s), the barrier and
// the waiting vehicle count from 5 s instead of 300 s and 60 s, and the lock window is never open.
// kOverrides below is the whole list.
//
// About five minutes: it runs when MANLESS_FLEET_ALERTS=1 (scripts/fleet.sh
// alerts), and skips otherwise; the suite's fleet test checks the clean run with the shipped
// thresholds.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim/site/fleet.h"
#include "tests/e2e/prometheus_support.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Child;
using e2e::Slurp;
using nlohmann::json;
using support::Scaled;
namespace fs = std::filesystem;

constexpr const char* kAlertmanager = "/usr/bin/prometheus-alertmanager";
constexpr auto kFor = 3s;
constexpr auto kScrape = 1s;

const std::vector<std::pair<std::string, std::string>> kOverrides = {
    {"[5m]", "[20s]"},
    {"[2m]", "[20s]"},
    {"[15m]", "[60s]"},
    {"[30m]", "[40s]"},
    {"manless_barrier_open_for_seconds > 300", "manless_barrier_open_for_seconds > 5"},
    {"manless_loop1_waiting_seconds > 60", "manless_loop1_waiting_seconds > 5"},
    {"manless_backoffice_since_success_seconds > 30", "manless_backoffice_since_success_seconds > 3"},
    {"hour() >= 22 or hour() < 6", "vector(1) < 0"},
};

// Alertmanager's webhook notifications, each alert with the moment it arrived.
class Receiver {
 public:
  struct Note {
    std::string status, alertname, gate;
    Clock::time_point at;
  };
  int Start() {
    server_.Post("/alerts", [this](const httplib::Request& req, httplib::Response& res) {
      const json body = json::parse(req.body, nullptr, false);
      std::lock_guard<std::mutex> lk(mu_);
      if (!body.is_discarded())
        for (const auto& a : body.value("alerts", json::array()))
          notes_.push_back(
              {a.value("status", ""), a["labels"].value("alertname", ""), a["labels"].value("gate", ""), Clock::now()});
      res.status = 200;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    return port_;
  }
  ~Receiver() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // The first note of `status` for the alert (at the gate, when one is named) since `from`.
  std::optional<Clock::time_point> Seen(const std::string& status, const std::string& alertname,
                                        const std::string& gate, Clock::time_point from) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& n : notes_)
      if (n.at >= from && n.status == status && n.alertname == alertname && (gate.empty() || n.gate == gate))
        return n.at;
    return std::nullopt;
  }
  std::vector<Note> Notes() const {
    std::lock_guard<std::mutex> lk(mu_);
    return notes_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Note> notes_;
};

// A small tmpfs over one gate's folder, so its disk can be filled without filling the machine's;
// unmounted when done.
class SmallDisk {
 public:
  explicit SmallDisk(std::string folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=300m,mode=0755") == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

 private:
  std::string folder_, why_;
  bool mounted_ = false;
};

struct Case {
  std::string alert, gate;  // gate "" : any gate
  std::function<void()> inject, clear;
  std::chrono::seconds shows{0};   // the fault's own time before the rule's condition holds
  std::chrono::seconds window{0};  // the rate window the condition lingers in once cleared
};

class FleetAlerts : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* on = std::getenv("MANLESS_FLEET_ALERTS");
    if (on == nullptr || std::string(on) != "1")
      GTEST_SKIP() << "MANLESS_FLEET_ALERTS=1 runs it (scripts/fleet.sh alerts)";
    for (const char* bin : {"/usr/bin/prometheus", kAlertmanager})
      if (access(bin, X_OK) != 0) GTEST_SKIP() << bin << " is not installed";
    char tmpl[] = "/tmp/manless-alertsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    prometheus_.Stop();
    alertmanager_.Stop();
    stopSupervising();
    if (fleet_) fleet_->Stop();
    fleet_.reset();
    disk_.reset();
    if (!HasFailure() && !dir_.empty()) fs::remove_all(dir_);
  }
  void superviseInBackground() {
    supervising_ = true;
    supervisor_ = std::thread([this] {
      while (supervising_) {
        fleet_->Supervise();
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  void stopSupervising() {
    supervising_ = false;
    if (supervisor_.joinable()) supervisor_.join();
  }

  std::string dir_;
  std::unique_ptr<SmallDisk> disk_;
  std::unique_ptr<sim::Fleet> fleet_;
  Child prometheus_, alertmanager_;
  std::thread supervisor_;
  std::atomic<bool> supervising_{false};
};

TEST_F(FleetAlerts, EachAlertFiresForItsFaultAndResolves) {
  Receiver receiver;
  const int hook = receiver.Start();
  ASSERT_GT(hook, 0);

  // g01 and g03 entry gates, g02 and g04 exit gates; g04 on a disk of its own.
  disk_ = std::make_unique<SmallDisk>(dir_ + "/site/g04");
  sim::FleetOptions o;
  o.gates = 4;
  o.dir = dir_ + "/site";
  o.manless = MANLESS_BINARY;
  o.ownCopies = true;     // an update replaces the gate's own program
  o.requestTimeout = 10;  // as a site's config gives it: a slow answer is still an answer
  fleet_ = std::make_unique<sim::Fleet>(o);
  sim::Fleet& fleet = *fleet_;
  if (auto err = fleet.Prepare()) FAIL() << err.Text();
  if (auto err = fleet.Launch()) FAIL() << err.Text();
  if (auto err = fleet.WaitReady(Scaled(60s))) FAIL() << err.Text();
  superviseInBackground();

  // Alertmanager sends every change at once to the receiver.
  std::ofstream(dir_ + "/alertmanager.yml")
      << "route:\n  receiver: test\n  group_by: [alertname, gate]\n  group_wait: 1s\n  group_interval: 1s\n"
      << "  repeat_interval: 1h\nreceivers:\n  - name: test\n    webhook_configs:\n"
      << "      - url: http://127.0.0.1:" << hook << "/alerts\n        send_resolved: true\n";
  const int amPort = sim::FreePort();
  ASSERT_TRUE(alertmanager_.Spawn(
      {kAlertmanager, "--config.file=" + dir_ + "/alertmanager.yml", "--storage.path=" + dir_ + "/am",
       "--web.listen-address=127.0.0.1:" + std::to_string(amPort), "--cluster.listen-address="},
      dir_ + "/alertmanager.out"));
  httplib::Client am("127.0.0.1", amPort);
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        auto r = am.Get("/-/ready");
        return r && r->status == 200;
      },
      Scaled(30s), 200ms))
      << Slurp(dir_ + "/alertmanager.out");

  std::string missing;
  const std::string rules = e2e::ShortFor(e2e::RulesWith(kOverrides, missing), "3s");
  ASSERT_TRUE(missing.empty()) << "overrides that match nothing in the rules:" << missing;
  std::ofstream(dir_ + "/token") << "unused: the gates have no access file\n";
  const std::string jobs = e2e::FleetScrapeJobs(fleet, dir_, dir_ + "/token");
  ASSERT_FALSE(jobs.empty()) << Slurp(dir_ + "/file-sd.out");
  const int port = e2e::StartPrometheus(prometheus_, dir_, rules, jobs, amPort);
  ASSERT_GT(port, 0) << Slurp(dir_ + "/prometheus.out");
  httplib::Client prom("127.0.0.1", port);
  prom.set_read_timeout(Scaled(5s));
  ASSERT_TRUE(support::WaitUntil([&] { return e2e::Query(prom, "up == 1").size() == fleet.Size(); }, Scaled(30s)));

  // At rest nothing is sent.
  std::this_thread::sleep_for(Scaled(10s));
  for (const auto& n : receiver.Notes())
    ADD_FAILURE() << "at rest: " << n.alertname << " " << n.gate << " " << n.status;

  sim::Site& g01 = fleet.site(0);
  sim::Site& g02 = fleet.site(1);
  sim::Site& g03 = fleet.site(2);
  sim::Site& g04 = fleet.site(3);
  auto driven = fleet.Driven();
  std::unique_lock<std::mutex> g02Held(*driven[1].busy, std::defer_lock);  // kept from its restart
  const std::string rowsFile = g02.Dir() + "/log_failed_transaction.csv";
  const std::string header =
      "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,AmountTotal\n";
  const std::string program = Slurp(o.manless);
  sim::BackOffice& bo = fleet.backOffice();

  std::vector<Case> cases = {
      {"ManlessClockUnsynced", "g01", [&] { std::ofstream(g01.Dir() + "/clock.unsynced").close(); },
       [&] { fs::remove(g01.Dir() + "/clock.unsynced"); }},
      {"ManlessLockedOutsideWindow", "g02",
       [&] {
         EXPECT_EQ(g02.Post("/api/v1/gate/set_lock_state", {{"state", "lock"}}).status, 200);
       },
       [&] {
         EXPECT_EQ(g02.Post("/api/v1/gate/set_lock_state", {{"state", "unlock"}}).status, 200);
       }},
      // Service 2 not taking the row of a card exit the back office did not get.
      {"ManlessFailedTransactionsWaiting", "g02",
       [&] { std::ofstream(rowsFile) << header << "GATE-02,TRX-9,AB12,BCA Flazz,6032,B1234XYZ,d,,3000,0,3000\n"; },
       [&] { std::ofstream(rowsFile) << header; }},
      // Opened by an operator and left open.
      {"ManlessBarrierOpenTooLong", "g03",
       [&] {
         EXPECT_EQ(g03.Post("/api/v1/gate/set_state", {{"state", "open"}, {"reason", "manual"}}).status, 200);
       },
       [&] {
         EXPECT_EQ(g03.Post("/api/v1/gate/set_state", {{"state", "close"}}).status, 200);
       },
       6s},
      // A driver calling for help six times in a row: the first makes the series, five more count.
      {"ManlessHelpRequestsHigh", "g01",
       [&] {
         g01.Set("loop1", true);
         for (int i = 0; i < 6; ++i) {
           const size_t asked = g01.Requests("/api/v2/gate/ask-help").size();
           g01.Press("emergency");
           EXPECT_TRUE(g01.WaitRequest("/api/v2/gate/ask-help", asked + 1, Scaled(5s)));
         }
       },
       [&] { g01.Set("loop1", false); }, 3s, 40s},
      // The display gone, found at the next vehicle's screens.
      {"ManlessDeviceDown", "g03",
       [&] {
         g03.display().Stop();
         g03.Set("loop1", true);
       },
       [&] {
         EXPECT_TRUE(g03.StartDisplay().Ok());
         g03.Set("loop1", false);  // its standby screen reaches the display again
       },
       5s},
      // An update through the OTA route: the gate's program replaced (by itself again), waiting for
      // the restart, which clears it.
      {"ManlessUpdatePending", "g04",
       [&] {
         bo.SetRelease("/ota/v199.txt", "1.99.0", "manless_1.99.0", program, sim::BackOffice::MD5Hex(program));
         auto a = g04.Post("/api/v1/gate/ota", {{"ota_url", bo.BaseUrl() + "/ota/v199.txt"}});
         EXPECT_EQ(a.json.value("status", false), true) << a.body;
       },
       [&] {
         std::lock_guard<std::mutex> lk(*driven[3].busy);
         g04.Stop();
         EXPECT_TRUE(g04.Launch().Ok());
         EXPECT_TRUE(g04.WaitInputsTaken(Scaled(30s)));
       },
       5s},
      // Every answer 4 s late: a vehicle's plate check and the reports wait for them.
      {"ManlessBackOfficeSlow", "g01",
       [&] {
         bo.SetFault({0, 4s, ""});
         g01.Set("loop1", true);
       },
       [&] {
         g01.Set("loop1", false);
         bo.SetFault({});
       },
       8s, 20s},
      // The back office down while a vehicle waits at g01: the driver's help cannot go out.
      {"ManlessVehicleStuckBackOfficeDown", "g01",
       [&] {
         bo.SetFault({503, 0ms, ""});
         g01.Set("loop1", true);
       },
       [&] {
         g01.Set("loop1", false);
         bo.SetFault({});
       },
       6s, 20s},
      // Failures must pass a quarter of the 20 s window: a gate at rest reports every 5 s.
      {"ManlessBackOfficeErrors", "g01",
       [&] {
         bo.SetFault({503, 0ms, ""});
       },
       [&] { bo.SetFault({}); }, 10s, 20s},
      // The printer unplugged: the gate calls for help and ends, the service manager starts it
      // again 5 s later, and so on: up to 13 s a round (the indicator's 5 s, the help, the pause,
      // the start).
      {"ManlessRestartLoop", "g03", [&] { g03.printer().Unplug(); }, [&] { g03.printer().Plug(); }, 55s, 60s},
      {"ManlessGateDown", "g02",
       [&] {
         g02Held.lock();
         g02.Stop();
       },
       [&] {
         EXPECT_TRUE(g02.Launch().Ok());
         EXPECT_TRUE(g02.WaitInputsTaken(Scaled(30s)));
         g02Held.unlock();
       }},
  };
  if (disk_->Mounted()) {
    const std::string filler = g04.Dir() + "/.filler";
    cases.insert(cases.begin() + 3, {"ManlessDiskLow", "g04",
                                     [&, filler] {
                                       // Written, not only sized: tmpfs takes the pages as they are written.
                                       std::ofstream(filler, std::ios::binary) << std::string(100u << 20, 'x');
                                     },
                                     [&, filler] { fs::remove(filler); }});
  } else {
    std::cout << "ManlessDiskLow not proven here: tmpfs mount refused (" << disk_->Why() << ")\n";
  }

  // Each alert's budget: the fault's own time, its `for:`, two scrapes, a rule evaluation, and
  // Alertmanager's wait; resolving also waits out the rate window.
  std::string table = "alert                              fired after  resolved after\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alert);
    const auto injected = Clock::now();
    c.inject();
    const auto fireBudget = Scaled(c.shows + kFor + 2 * kScrape + 1s + 1s + 5s);
    std::optional<Clock::time_point> fired;
    const bool fire = support::WaitUntil(
        [&] { return (fired = receiver.Seen("firing", c.alert, c.gate, injected)).has_value(); }, fireBudget, 100ms);
    EXPECT_TRUE(fire) << c.alert << " did not reach the receiver within "
                      << std::chrono::duration_cast<std::chrono::seconds>(fireBudget).count() << " s";
    const auto cleared = Clock::now();
    c.clear();
    const auto resolveBudget = Scaled(c.window + kFor + 2 * kScrape + 1s + 1s + 10s);
    std::optional<Clock::time_point> resolved;
    const bool resolve =
        support::WaitUntil([&] { return (resolved = receiver.Seen("resolved", c.alert, c.gate, cleared)).has_value(); },
                           resolveBudget, 100ms);
    EXPECT_TRUE(resolve) << c.alert << " did not resolve within "
                         << std::chrono::duration_cast<std::chrono::seconds>(resolveBudget).count() << " s";
    char line[160];
    std::snprintf(line, sizeof line, "%-34s %8.1f s  %10.1f s\n", c.alert.c_str(),
                  fired ? std::chrono::duration<double>(*fired - injected).count() : -1.0,
                  resolved ? std::chrono::duration<double>(*resolved - cleared).count() : -1.0);
    table += line;
    // The next case starts from a quiet fleet: every alert of this one resolved.
    support::WaitUntil([&] { return e2e::Query(prom, "ALERTS").empty(); }, Scaled(90s), 500ms);
  }
  std::cout << table;
  std::ofstream(dir_ + "/../manless-fleet-alerts.txt") << table;
}

}  // namespace
