// A real Prometheus (Debian's package, started here on loopback) scrapes a fleet of four gates, two
// entry and two exit, while vehicles go through them. What it stored must agree with what the site
// did: every target up, the vehicle cycles and the payments the traffic run read from the site's
// records, and, per gate and route, the fake back office's own record of the requests it received.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/site/fleet.h"
#include "sim/site/traffic.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using support::Scaled;
namespace fs = std::filesystem;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr int kGates = 4;

// A process of the test's own, ended on every way out (and by the kernel if the test dies).
class Child {
 public:
  ~Child() { Stop(); }
  bool Spawn(const std::vector<std::string>& args, const std::string& output) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      FILE* out = std::fopen(output.c_str(), "w");
      if (out != nullptr) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid_ > 0;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const bool ended = support::WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, Scaled(10s), 20ms);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The samples of an instant query (data.result), or null when Prometheus did not answer it.
json Query(httplib::Client& c, const std::string& q) {
  auto r = c.Get(("/api/v1/query?query=" + httplib::detail::encode_query_param(q)).c_str());
  if (!r || r->status != 200) return nullptr;
  json j = json::parse(r->body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return nullptr;
  return j["data"]["result"];
}

// An instant query's samples by the values of `labels`, joined by " ".
std::map<std::string, double> ByLabels(httplib::Client& c, const std::string& q,
                                       const std::vector<std::string>& labels) {
  std::map<std::string, double> out;
  json result = Query(c, q);
  if (!result.is_array()) return out;
  for (const auto& s : result) {
    std::string key;
    for (const auto& l : labels) key += (key.empty() ? "" : " ") + s["metric"].value(l, std::string());
    out[key] = std::stod(s["value"][1].get<std::string>());
  }
  return out;
}

// The route label of a back-office path: the main engine's path carries the gate id.
std::string Route(const std::string& path) {
  static const std::regex gateId("/location-package/[^/]+/");
  return std::regex_replace(path, gateId, "/location-package/:gate/");
}

std::string Text(const std::map<std::string, double>& m) {
  std::string t;
  for (const auto& [k, v] : m) t += "  " + k + " = " + std::to_string(static_cast<long>(v)) + "\n";
  return t.empty() ? "  (none)\n" : t;
}

class FleetPrometheus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed (Debian package prometheus)";
    char tmpl[] = "/tmp/manless-fleetXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    prometheus_.Stop();
    if (fleet_) fleet_->Stop();
    if (!HasFailure() && !dir_.empty()) fs::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<sim::Fleet> fleet_;
  Child prometheus_;
};

TEST_F(FleetPrometheus, ScrapesEveryGateAndItsFiguresMatchTheSite) {
  sim::FleetOptions o;
  o.gates = kGates;
  o.dir = dir_ + "/site";
  o.manless = MANLESS_BINARY;
  o.properties["manless_delay_check_xendit"] = "1";  // the QRIS checker polls every second
  fleet_ = std::make_unique<sim::Fleet>(o);
  sim::Fleet& fleet = *fleet_;
  if (auto err = fleet.Prepare()) FAIL() << err.Text();
  if (auto err = fleet.Launch()) FAIL() << err.Text();
  if (auto err = fleet.WaitReady(Scaled(60s))) FAIL() << err.Text();

  // Prometheus scrapes each gate's local server every second, the gate's name as a target label.
  std::ostringstream yml;
  yml << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      << "scrape_configs:\n  - job_name: manless\n    metrics_path: /metrics\n    static_configs:\n";
  std::string exits;
  for (size_t i = 0; i < fleet.Size(); ++i) {
    yml << "      - targets: ['" << fleet.site(i).WebAddress() << "']\n        labels: {gate: '" << fleet.Name(i)
        << "'}\n";
    if (fleet.site(i).Options().gateType == "out") exits += (exits.empty() ? "" : "|") + fleet.Name(i);
  }
  std::ofstream(dir_ + "/prometheus.yml") << yml.str();
  const int port = sim::FreePort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(prometheus_.Spawn(
      {kPrometheus, "--config.file=" + dir_ + "/prometheus.yml", "--storage.tsdb.path=" + dir_ + "/tsdb",
       "--web.listen-address=127.0.0.1:" + std::to_string(port)},
      dir_ + "/prometheus.out"));
  httplib::Client prom("127.0.0.1", port);
  prom.set_connection_timeout(2s);
  prom.set_read_timeout(Scaled(5s));
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        auto r = prom.Get("/-/ready");
        return r && r->status == 200;
      },
      Scaled(60s), 200ms))
      << "Prometheus did not get ready:\n"
      << Slurp(dir_ + "/prometheus.out");

  std::map<std::string, double> up;
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        up = ByLabels(prom, "up", {"gate"});
        if (up.size() != fleet.Size()) return false;
        for (const auto& [gate, v] : up)
          if (v != 1) return false;
        return true;
      },
      Scaled(30s), 250ms))
      << "targets up:\n"
      << Text(up);

  // A few vehicles of every kind through the four gates, without faults.
  sim::TrafficOptions t;
  t.vehicles = 8;
  t.perHour = 3600;
  t.speed = 1;
  t.faultRate = 0;
  t.seed = 5;
  std::mutex mu;
  json last;
  sim::Traffic traffic(fleet.Driven(), fleet.backOffice(), t, [&](const json& state) {
    std::lock_guard<std::mutex> lk(mu);
    last = state;
  });
  traffic.Start();
  const bool ended = support::WaitUntil([&] { return !traffic.Running(); }, Scaled(300s), 100ms);
  traffic.Stop();
  traffic.Wait();
  ASSERT_TRUE(ended) << "the traffic run did not end";
  const json summary = traffic.State()["summary"];
  ASSERT_EQ(summary.value("through", 0), t.vehicles) << last.dump(1);

  // Passed cycles by gate type, as the run drove them.
  std::map<std::string, double> passedWant;
  for (const auto& v : last["vehicles"])
    for (size_t i = 0; i < fleet.Size(); ++i)
      if (fleet.Name(i) == v.value("gate", "")) passedWant[fleet.site(i).Options().gateType] += 1;
  std::map<std::string, double> passed;
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        passed = ByLabels(prom, "sum by (gate_type) (manless_vehicle_cycles_total{outcome=\"passed\"})", {"gate_type"});
        return passed == passedWant;
      },
      Scaled(30s), 250ms))
      << "passed cycles in Prometheus:\n"
      << Text(passed) << "driven:\n"
      << Text(passedWant);

  // Payments at the exit gates, by method, as the back office's gate-outs tell them.
  std::map<std::string, double> paidWant;
  for (const char* m : {"card", "qris", "cash"})
    if (summary["payments"].value(m, 0) > 0) paidWant[m] = summary["payments"].value(m, 0);
  std::map<std::string, double> paid;
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        paid = ByLabels(prom, "sum by (method) (manless_payments_total{result=\"paid\",gate=~\"" + exits + "\"} > 0)",
                        {"method"});
        return paid == paidWant;
      },
      Scaled(30s), 250ms))
      << "payments in Prometheus:\n"
      << Text(paid) << "gate-outs at the back office:\n"
      << Text(paidWant);

  // Back-office requests per gate and route. The gates keep sending their reports, so each sample
  // is held to the back office's own record at the moment it was scraped: at least the requests
  // answered before it, at most those received by then (a second either way for the scrape
  // itself and the client's handling of the answer).
  const auto wallOf = [offset = std::chrono::system_clock::now().time_since_epoch() -
                                std::chrono::steady_clock::now().time_since_epoch()](Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch() + offset).count();
  };
  std::string mismatch;
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        mismatch.clear();
        // The raw samples of the last seconds carry the time of their scrape; the latest of each
        // series, summed over the answer codes.
        json result = Query(prom, "manless_backoffice_requests_total[5s]");
        if (!result.is_array()) {
          mismatch = "no answer from Prometheus";
          return false;
        }
        const auto requests = fleet.backOffice().Requests();
        std::map<std::string, std::pair<double, double>> scraped;  // gate and route: when, how many
        for (const auto& series : result) {
          if (series["values"].empty()) continue;
          const std::string key = series["metric"].value("gate", "") + " " + series["metric"].value("route", "");
          const auto& last = series["values"].back();
          auto& [at, value] = scraped[key];
          at = std::max(at, last[0].get<double>());
          value += std::stod(last[1].get<std::string>());
        }
        std::set<std::string> sampled;
        double oldest = 1e300;
        for (const auto& [key, sample] : scraped) {
          const auto [at, value] = sample;
          sampled.insert(key);
          oldest = std::min(oldest, at);
          int answered = 0, received = 0;
          for (const auto& r : requests) {
            const int g = fleet.GateOf(r);
            if (g < 0 || fleet.Name(static_cast<size_t>(g)) + " " + Route(r.path) != key) continue;
            received += wallOf(r.received) <= at + 1;
            answered += r.answerStatus != 0 && wallOf(r.answered) < at - 1;
          }
          if (value < answered || value > received)
            mismatch += "  " + key + ": " + std::to_string(static_cast<long>(value)) + " scraped, " +
                        std::to_string(answered) + " answered and " + std::to_string(received) + " received by then\n";
        }
        // Every route a gate used before the scrape has its series.
        for (const auto& r : requests) {
          const int g = fleet.GateOf(r);
          if (g < 0 || r.path.rfind("/api/", 0) != 0 || r.answerStatus == 0 || wallOf(r.answered) >= oldest - 1)
            continue;
          const std::string key = fleet.Name(static_cast<size_t>(g)) + " " + Route(r.path);
          if (!sampled.count(key)) mismatch += "  " + key + ": no series\n";
        }
        return mismatch.empty();
      },
      Scaled(30s), 500ms))
      << "back-office requests, Prometheus against the back office:\n"
      << mismatch;
}

}  // namespace
