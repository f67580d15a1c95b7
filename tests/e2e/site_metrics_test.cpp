// What a Prometheus scraping a real exit gate reads after three vehicles paid three ways: the
// figures match what the site saw, and no plate, card number or token is in the text.
#include <fstream>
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
  // The card exit's row was written and taken out again: nothing waits for service 2.
  EXPECT_EQ(Sum(s, "manless_failed_transaction_rows"), 0);
  EXPECT_EQ(Sum(s, "manless_gate_outs_refused_total"), 0);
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

// One series' value, or -1 when the scrape does not have it.
double Value(const std::map<std::string, double>& s, const std::string& series) {
  auto it = s.find(series);
  return it == s.end() ? -1 : it->second;
}

// Waits until the gate's scrape satisfies `ok`; the last scrape is left in `s`.
template <class F>
bool WaitScrape(sim::Site& site, std::map<std::string, double>& s, F ok) {
  return support::WaitUntil(
      [&] {
        auto a = site.Get("/metrics");
        if (a.status != 200) return false;
        s = Samples(a.body);
        return ok();
      },
      support::Scaled(10s), 50ms);
}

// The figures an operator acts on show the gate as it is now: from start-up, while a fault lasts,
// and back when it has passed.
TEST_F(MetricsSite, FiguresShowWhatIsGoingOnNow) {
  StartGate("out");
  ASSERT_TRUE(site().SettleBarrier().Ok());
  ASSERT_TRUE(site().scanner().WaitConnected(support::Scaled(5s)));
  std::map<std::string, double> s;
  const auto closed = [&] { return Value(s, R"(manless_barrier_position{position="closed"})") == 1; };
  EXPECT_TRUE(
      WaitScrape(site(), s, [&] { return closed() && Value(s, R"(manless_device_up{device="scanner"})") == 1; }))
      << "scanner " << Value(s, R"(manless_device_up{device="scanner"})");
  EXPECT_EQ(Value(s, R"(manless_barrier_position{position="opened"})"), 0);
  EXPECT_EQ(Value(s, "manless_gate_locked"), 0);
  EXPECT_EQ(Value(s, "manless_barrier_open_for_seconds"), 0);
  EXPECT_EQ(Value(s, "manless_loop1_waiting_seconds"), 0);
  EXPECT_EQ(Value(s, "manless_failed_transaction_rows"), 0);
  EXPECT_EQ(Value(s, "manless_update_pending"), 0);
  EXPECT_EQ(Value(s, "manless_clock_synced"), 1);
  EXPECT_GT(Value(s, "manless_disk_free_bytes"), 1e6);
  EXPECT_GE(Value(s, "manless_backoffice_since_success_seconds"), 0);
  EXPECT_LT(Value(s, "manless_backoffice_since_success_seconds"), support::Scaled(60s).count() / 1000.0);

  // A vehicle on loop 1: its wait shows and grows until it drives off.
  ASSERT_TRUE(site().Arrive().Ok());
  double waited = 0;
  EXPECT_TRUE(WaitScrape(site(), s, [&] { return (waited = Value(s, "manless_loop1_waiting_seconds")) > 0; }));
  EXPECT_TRUE(WaitScrape(site(), s, [&] { return Value(s, "manless_loop1_waiting_seconds") > waited; }));
  // Its cash gate-out refused: counted as refused, and the vehicle stays.
  site().backOffice().RefuseCash(true);
  ASSERT_TRUE(site().ScanTicket().Ok());
  (void)site().PayCash();
  EXPECT_TRUE(
      WaitScrape(site(), s, [&] { return Value(s, R"(manless_gate_outs_refused_total{method="cash"})") == 1; }));
  site().Set("loop1", false);
  EXPECT_TRUE(WaitScrape(site(), s, [&] { return Value(s, "manless_loop1_waiting_seconds") == 0; }));

  // The barrier held up (lifted by hand): open for as long as it stays up, then 0 again.
  ASSERT_TRUE(site().BarrierUp().Ok());
  EXPECT_TRUE(WaitScrape(site(), s, [&] { return Value(s, "manless_barrier_open_for_seconds") > 0.2; }));
  ASSERT_TRUE(site().BarrierDown().Ok());
  EXPECT_TRUE(WaitScrape(site(), s, [&] { return Value(s, "manless_barrier_open_for_seconds") == 0; }));

  // Rows service 2 has not taken yet, counted from the file whoever changed it; a quoted field
  // may hold a line break.
  const std::string file = site().Dir() + "/log_failed_transaction.csv";
  const std::string header =
      "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,AmountTotal\n";
  std::ofstream(file) << header << "G1,T1,AB,x,1,B1,d,,1,0,1\n"
                      << "G1,T2,\"A\nB\",x,1,B2,d,,1,0,1\n";
  EXPECT_TRUE(WaitScrape(site(), s, [&] { return Value(s, "manless_failed_transaction_rows") == 2; }));
  std::ofstream(file) << header;
  EXPECT_TRUE(WaitScrape(site(), s, [&] { return Value(s, "manless_failed_transaction_rows") == 0; }));

  // The clock losing its time service, and the gate locked open.
  std::ofstream(site().Dir() + "/clock.unsynced").close();
  EXPECT_TRUE(WaitScrape(site(), s, [&] { return Value(s, "manless_clock_synced") == 0; }));
  std::remove((site().Dir() + "/clock.unsynced").c_str());
  ASSERT_EQ(site().Post("/api/v1/gate/set_lock_state", {{"state", "lock"}}).status, 200);
  EXPECT_TRUE(WaitScrape(site(), s, [&] { return Value(s, "manless_gate_locked") == 1; }));
}

// A back office answering a code the gate does not know (a 16-digit number, say) puts it on the
// screen, but its alert counts as "other": no series per code.
TEST_F(MetricsSite, AlertCodesFromTheBackOfficeMapToTheGatesOwn) {
  StartGate("in");
  site().backOffice().Answer("POST", "/api/v2/gate/in",
                             sim::JsonReply({{"code", 1234567890123456}, {"message", "no"}, {"data", nullptr}}, 200));
  ASSERT_TRUE(site().Arrive().Ok());
  site().Press("ticket");
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/in", 1, support::Scaled(5s)));
  std::map<std::string, double> s;
  EXPECT_TRUE(WaitScrape(site(), s, [&] { return Value(s, R"(manless_alerts_total{code="other"})") >= 1; }));
  for (const auto& [series, v] : s) EXPECT_EQ(series.find("1234567890123456"), std::string::npos) << series;
}

}  // namespace
