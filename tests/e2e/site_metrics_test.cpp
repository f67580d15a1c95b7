// What a Prometheus scraping a real exit gate reads after three vehicles paid three ways: the
// figures match what the site saw, and no plate, card number or token is in the text.
#include <map>
#include <regex>
#include <sstream>

#include "site_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using e2e::SiteTest;

// Every sample of a scrape by its series ("name{labels}"); a malformed line fails the test.
std::map<std::string, double> Samples(const std::string& text) {
  static const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*(\{.*\})?) (-?[0-9.e+Inf-]+|NaN)$)");
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, sample)) << line;
    if (!m.empty()) out[m[1]] = std::stod(m[3]);
  }
  return out;
}

// The sum over every series of a family whose labels contain `with`.
double Sum(const std::map<std::string, double>& s, const std::string& family, const std::string& with = "") {
  double total = 0;
  for (const auto& [series, v] : s) {
    if (series.compare(0, family.size(), family) != 0) continue;
    const std::string rest = series.substr(family.size());
    if (!rest.empty() && rest[0] != '{') continue;
    if (rest.find(with) != std::string::npos) total += v;
  }
  return total;
}

class MetricsSite : public SiteTest {};

TEST_F(MetricsSite, ScrapeMatchesWhatTheExitGateDid) {
  auto o = Options("out");
  o.properties["manless_delay_check_xendit"] = "1";
  StartGate(o);
  for (auto pay : {sim::Site::ExitPayment::Card, sim::Site::ExitPayment::QrisTicket, sim::Site::ExitPayment::Cash}) {
    auto err = site().ExitCycle(pay);
    ASSERT_TRUE(err.Ok()) << err.Text();
  }
  std::map<std::string, double> s;
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        auto a = site().Get("/metrics");
        if (a.status != 200) return false;
        s = Samples(a.body);
        return Sum(s, "manless_vehicle_cycles_total") >= 3;
      },
      support::Scaled(10s)));
  EXPECT_EQ(Sum(s, "manless_vehicle_cycles_total", R"(gate_type="out",outcome="passed")"), 3);
  for (const char* method : {"card", "qris", "cash"})
    EXPECT_EQ(Sum(s, "manless_payments_total", std::string("method=\"") + method + "\",result=\"paid\""), 1) << method;
  EXPECT_EQ(Sum(s, "manless_payments_total", "failed"), 0);
  EXPECT_EQ(Sum(s, "manless_settlement_rows_total"), 1);
  EXPECT_EQ(Sum(s, "manless_failed_transaction_rows_total"), 1);  // the card exit's row, taken out again
  EXPECT_EQ(Sum(s, "manless_barrier_open_seconds_count"), 3);
  // Each back-office route counted as often as the back office saw it, and timed as often.
  for (const char* route : {"/api/v2/gate/out/check-lpr", "/api/v2/check-parking-rates", "/api/v2/gate/out"}) {
    const double seen = static_cast<double>(site().Requests(route).size());
    const std::string label = std::string("route=\"") + route + "\"";
    EXPECT_EQ(Sum(s, "manless_backoffice_requests_total", label + ",code=\"200\""), seen) << route;
    EXPECT_EQ(Sum(s, "manless_backoffice_request_duration_seconds_count", label + "}"), seen) << route;
  }
  EXPECT_GE(Sum(s, "manless_http_requests_total", R"(route="/api/v1/gate/set_parking_rate",status="200")"), 1);
  EXPECT_EQ(Sum(s, "manless_device_up", R"(device="card_reader")"), 1);
  EXPECT_EQ(Sum(s, "manless_device_up", R"(device="display")"), 1);
  EXPECT_GT(Sum(s, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Sum(s, "process_open_fds"), 0);

  const std::string text = site().Get("/metrics").body;
  for (const char* secret : {"6032260000000001", "B1234XYZ", "Bearer", "TRX-0001"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // A scan of made-up paths adds one series, not one per path.
  for (int i = 0; i < 20; ++i) site().Get("/made-up/" + std::to_string(i));
  const auto after = Samples(site().Get("/metrics").body);
  EXPECT_EQ(Sum(after, "manless_http_requests_total", R"(route="other",status="404")"), 20);
  for (const auto& [series, v] : after) EXPECT_EQ(series.find("made-up"), std::string::npos) << series;
}

}  // namespace
