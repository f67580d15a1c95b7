// A real Prometheus (Debian's package, started here on loopback) scrapes a fleet of four gates, two
// entry and two exit, while vehicles go through them, its targets written by the package's
// generator and the shipped rules loaded. What it stored must agree with what the site did: every
// target up, the vehicle cycles and the payments the traffic run read from the site's records,
// and, per gate and route, the fake back office's own record of the requests it received. Every
// query of the shipped dashboard answers, and no alert fires on the clean run.
#include <gtest/gtest.h>
#include <httplib.h>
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
#include "tests/e2e/prometheus_support.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using e2e::Child;
using e2e::Query;
using e2e::Slurp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using support::Scaled;
namespace fs = std::filesystem;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr int kGates = 4;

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

  // Prometheus scrapes each gate's local server every second, its targets from the package's
  // generator; the shipped rules with every `for:` cut to 3 s, so a figure that would page staff
  // on a clean run does so within the run.
  std::ofstream(dir_ + "/token") << "unused: the gates have no access file\n";
  const std::string jobs = e2e::FleetScrapeJobs(fleet, dir_, dir_ + "/token");
  ASSERT_FALSE(jobs.empty()) << Slurp(dir_ + "/file-sd.out");
  std::string exits;
  for (size_t i = 0; i < fleet.Size(); ++i)
    if (fleet.site(i).Options().gateType == "out") exits += (exits.empty() ? "" : "|") + fleet.Name(i);
  const int port = e2e::StartPrometheus(prometheus_, dir_, e2e::ShortFor(Slurp(RULES_FILE), "3s"), jobs);
  ASSERT_GT(port, 0) << "Prometheus did not get ready:\n" << Slurp(dir_ + "/prometheus.out");
  httplib::Client prom("127.0.0.1", port);
  prom.set_connection_timeout(2s);
  prom.set_read_timeout(Scaled(5s));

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

  // Every query of the dashboard answers, with Grafana's variables as "all gates"; those over
  // figures every gate has return a series.
  const json dashboard = json::parse(Slurp(DASHBOARD_FILE));
  int queries = 0;
  for (const auto& panel : dashboard["panels"]) {
    for (const auto& target : panel.value("targets", json::array())) {
      std::string q = target["expr"];
      for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
               {"$gate", ".*"}, {"$location", ".*"}, {"$__rate_interval", "10s"}})
        for (size_t at = q.find(from); at != std::string::npos; at = q.find(from)) q.replace(at, from.size(), to);
      ++queries;
      const json result = Query(prom, q);
      EXPECT_TRUE(result.is_array()) << panel["title"] << ": " << q;
      // Alerts, refusals, help and failures are absent on a clean run.
      static const std::regex mayBeEmpty("ALERTS|refused|help_requests|error_ratio");
      if (result.is_array() && !std::regex_search(q, mayBeEmpty)) {
        EXPECT_FALSE(result.empty()) << panel["title"] << ": " << q;
      }
    }
  }
  EXPECT_GT(queries, 15);
  // The gate variable lists every gate.
  auto gates = prom.Get("/api/v1/label/gate/values?match[]=up{job=\"manless\"}");
  ASSERT_TRUE(gates);
  EXPECT_EQ(json::parse(gates->body)["data"].size(), fleet.Size()) << gates->body;

  // The rules are loaded and evaluated: each gate has its recorded rates.
  auto rules = prom.Get("/api/v1/rules");
  ASSERT_TRUE(rules);
  EXPECT_EQ(json::parse(rules->body)["data"]["groups"].size(), 2u) << rules->body.substr(0, 2000);
  EXPECT_EQ(Query(prom, "gate:manless_backoffice_requests:rate5m").size(), fleet.Size());
  // No alert fired on the clean run, nor is one about to.
  const json alerts = Query(prom, "ALERTS");
  ASSERT_TRUE(alerts.is_array());
  EXPECT_TRUE(alerts.empty()) << alerts.dump(1);
}

}  // namespace
