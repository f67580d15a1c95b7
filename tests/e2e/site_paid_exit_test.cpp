// The end of a paid exit in a simulated site, run by the real manless: a payment whose release was
// cut off releases only its own stay, nothing of its report reaches the next cycle, a failed entry
// ticket is withdrawn with the right gate-in, a crash during the gate-out leaves one record, every
// field of a settlement row comes from the payment it records, and the QRIS checker asks nothing
// once its vehicle is let out.
#include <filesystem>
#include <fstream>

#include "base/timetext.h"
#include "control/csv.h"
#include "site_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using e2e::SiteTest;
using nlohmann::json;
using support::Scaled;

std::vector<control::csv::Record> Rows(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = control::csv::ReadAll(ss.str());
  if (r.err || r.value.empty()) return {};
  r.value.erase(r.value.begin());  // the header
  return r.value;
}

// The stay the back office names for the vehicle on loop 1.
void AnswerPlate(sim::Site& s, const std::string& trxId, const std::string& plate) {
  s.backOffice().Route("POST", "/api/v2/gate/out/check-lpr", [=](const sim::Request&) {
    json d = {{"transaction_id", trxId}, {"plate_number", plate}, {"lpr_data", "LPR-" + trxId}, {"lpr_detected", 1}};
    return sim::JsonReply({{"status", 1}, {"code", 200}, {"message", "ok"}, {"data", d}});
  });
}

void AnswerRate(sim::Site& s, const std::string& trxId, const std::string& plate, std::int64_t rate) {
  s.backOffice().Route("POST", "/api/v2/check-parking-rates", [=](const sim::Request&) {
    json d = {{"in_date", "2026-12-15 08:00:00"},
              {"out_date", "2026-12-15 09:05:03"},
              {"parking_rate", std::to_string(rate)},
              {"amount_fine", "0"},
              {"qris_value", ""},
              {"transaction_id", trxId},
              {"plate_number", plate},
              {"ipl_amount", json::array()}};
    return sim::JsonReply({{"status", 1}, {"code", 200}, {"message", "rate"}, {"data", d}});
  });
}

// Every gate-out held `delay` before its answer; `accept` says whether the n-th (from 1) is taken.
void AnswerGateOuts(sim::Site& s, std::chrono::milliseconds delay, std::function<bool(int)> accept = {}) {
  auto n = std::make_shared<std::atomic<int>>(0);
  s.backOffice().Route("POST", "/api/v2/gate/out", [=](const sim::Request& r) {
    const int k = ++*n;
    sim::Reply reply = accept && !accept(k)
                           ? sim::JsonReply({{"status", 0}, {"code", 500}, {"message", "refused"}}, 500)
                           : sim::JsonReply({{"status", 1},
                                             {"code", 200},
                                             {"message", "ok"},
                                             {"data", {{"transaction_id", r.Form()["transaction_id"]}}}});
    reply.delay = delay;
    return reply;
  });
}

class PaidExit : public SiteTest {
 protected:
  void StartExit(int requestTimeout = 2, const char* qrisPeriod = "1") {
    auto o = Options("out");
    o.properties["manless_delay_check_xendit"] = qrisPeriod;
    o.requestTimeout = requestTimeout;
    StartGate(o);
    // A gate just started reads its barrier as opening until it settles.
    ASSERT_TRUE(site().SettleBarrier().Ok());
  }
  std::string SettlementFile() const {
    return dir_ + "/log_deduct/" + base::LocalDateText(std::chrono::system_clock::now()) + ":GATE-01.csv";
  }
  std::string FailedFile() const { return dir_ + "/log_failed_transaction.csv"; }
  // The alerts with this message shown since the display's n-th request.
  size_t AlertsSince(size_t from, const std::string& message) {
    const auto all = site().display().Requests();
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].path == "/alert" && all[i].json.value("message", "") == message) ++n;
    return n;
  }
  // Taps the card and waits for its deduction and the gate-out request; the driver then takes the
  // card off the reader.
  void PayAndLift(const sim::CardReaderTwin::Card& card) {
    auto* reader = site().cardReader();
    const int deducted = reader->Count(sim::CardReaderTwin::Deduct);
    const size_t outs = site().Requests("/api/v2/gate/out").size();
    reader->PlaceCard(card);
    ASSERT_TRUE(reader->WaitForCount(sim::CardReaderTwin::Deduct, deducted + 1, Scaled(10s))) << site().Log();
    ASSERT_TRUE(site().WaitRequest("/api/v2/gate/out", outs + 1, Scaled(8s)));
    reader->RemoveCard();
  }
};

constexpr const char* kHelpAlert = "Silakan tekan tombol bantuan untuk memanggil petugas";

// Vehicle A pays, an operator reset cuts its release off, staff open the barrier and A drives out.
// Vehicle B then taps the same card: B's own stay is checked, charged and reported, and B's
// goodbye screen shows B.
TEST_F(PaidExit, CutOffPaymentReleasesOnlyItsOwnStay) {
  // The gate-out answered after 3 s, within the gate's limit of 4: room for the reset meanwhile.
  StartExit(/*requestTimeout=*/4);
  AnswerPlate(site(), "TRX1", "B1234XYZ");
  AnswerRate(site(), "TRX1", "B1234XYZ", 3000);
  AnswerGateOuts(site(), 3s);
  ASSERT_TRUE(site().Arrive().Ok());
  const auto card = site().NextCard(50000);
  PayAndLift(card);
  ASSERT_TRUE(site().Post("/api/v1/gate/reset_transaction", {{"gate_id", "GATE-01"}}).status == 200);
  ASSERT_TRUE(
      site().WaitLog("card payment of transaction TRX1 settled after its cycle ended: gate not opened", Scaled(10s)))
      << site().Log();
  EXPECT_EQ(site().Rises("relay1"), 0);
  // Staff let A out.
  ASSERT_EQ(site().Post("/api/v1/gate/set_state", {{"state", "open"}, {"reason", "manual"}}).status, 200);
  ASSERT_TRUE(site().WaitRises("relay1", 1, Scaled(5s)));
  ASSERT_TRUE(site().PassAndClose().Ok());

  AnswerPlate(site(), "TRX2", "D9999ZZ");
  AnswerRate(site(), "TRX2", "D9999ZZ", 7000);
  AnswerGateOuts(site(), 0ms);
  ASSERT_TRUE(site().Arrive().Ok());
  const size_t screens = site().display().Requests().size();
  PayAndLift(card);
  ASSERT_TRUE(site().WaitRises("relay1", 2, Scaled(8s))) << site().Log();
  EXPECT_FALSE(site().LogCount("released without a new deduction")) << "A's payment is not B's";
  const auto rates = site().Requests("/api/v2/check-parking-rates");
  ASSERT_EQ(rates.size(), 2u);
  const auto deductions = site().cardReader()->Deductions();
  EXPECT_EQ(deductions.size(), 2u);
  const auto outs = site().Requests("/api/v2/gate/out");
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[1].Form()["transaction_id"], "TRX2");
  ASSERT_TRUE(site().display().WaitScreen("/gate_out", "Selamat Jalan", Scaled(5s)));
  const auto all = site().display().Requests();
  std::string plate;
  for (size_t i = screens; i < all.size(); ++i)
    if (all[i].path == "/gate_out") plate = all[i].json.value("license_plate", "");
  EXPECT_EQ(plate, "D9999ZZ");
  auto rows = Rows(SettlementFile());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "TRX2");
  EXPECT_EQ(rows[1][7], "7000");
}

// The paying vehicle's cycle ends while its gate-out is on its way (slower than the request
// limit): the vehicle backs off and another arrives, or an operator resets with the payer still
// there. Neither the report's help alert nor its "Transaksi berhasil" reaches the gate; the payer
// still there is served by the new cycle: the same card lets it out without a second deduction.
TEST_F(PaidExit, ReportOfAnEndedCycleShowsNothing) {
  for (bool backsOff : {true, false}) {
    SCOPED_TRACE(backsOff ? "backs off, another vehicle arrives" : "operator reset, the payer stays");
    TearDown();
    StartExit(/*requestTimeout=*/4);
    AnswerPlate(site(), "TRX1", "B1234XYZ");
    AnswerRate(site(), "TRX1", "B1234XYZ", 3000);
    // Past the 4 s limit: the watcher's call for help comes while the gate-out is on its way, and
    // the cut has 4 s to reach the gate before the report ends.
    AnswerGateOuts(site(), 5s);
    ASSERT_TRUE(site().Arrive().Ok());
    const auto card = site().NextCard(50000);
    PayAndLift(card);
    const size_t cut = site().display().Requests().size();
    if (backsOff) {
      site().Set("loop1", false);
      AnswerPlate(site(), "TRX2", "D9999ZZ");
      ASSERT_TRUE(site().Arrive().Ok());
    } else {
      ASSERT_EQ(site().Post("/api/v1/gate/reset_transaction", {{"gate_id", "GATE-01"}}).status, 200);
    }
    ASSERT_TRUE(
        site().WaitLog("card payment of transaction TRX1 settled after its cycle ended: gate not opened", Scaled(10s)))
        << site().Log();
    EXPECT_EQ(AlertsSince(cut, kHelpAlert), 0u);
    EXPECT_EQ(AlertsSince(cut, "Transaksi berhasil"), 0u);
    EXPECT_EQ(site().Rises("relay1"), 0);
    if (!backsOff) {
      site().cardReader()->PlaceCard(card);
      ASSERT_TRUE(site().WaitRises("relay1", 1, Scaled(8s))) << site().Log();
      EXPECT_TRUE(site().WaitLog("released without a new deduction"));
      EXPECT_EQ(AlertsSince(cut, "Transaksi berhasil"), 1u);
      EXPECT_EQ(site().cardReader()->Deductions().size(), 1u);
      EXPECT_EQ(site().Requests("/api/v2/gate/out").size(), 1u);
    }
  }
}

// A QRIS exit: once its vehicle is let out, the status checker asks the provider nothing more,
// also when its next look falls while the barrier closes behind the car.
TEST_F(PaidExit, QrisCheckerAsksNothingAfterTheRelease) {
  StartExit(2, "4");
  ASSERT_TRUE(site().Arrive().Ok());
  ASSERT_TRUE(site().ScanTicket().Ok());
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/check-xendit-status", 1, Scaled(8s)));
  ASSERT_TRUE(site().PayByQris().Ok());
  const auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(site().BarrierUp().Ok());
  site().Set("loop2", true);
  site().Set("loop2", false);
  ASSERT_TRUE(site().WaitPosition("closing", Scaled(5s)));
  // A slow arm: the barrier is still closing at the checker's next look.
  site().SetArmTravel(Scaled(5s));
  ASSERT_TRUE(site().BarrierDown().Ok());
  for (const auto& r : site().Requests("/api/v2/gate/check-xendit-status"))
    EXPECT_LT(r.received, released) << "asked after the release";
  const std::string log = site().Log();
  const auto success = log.find("transaction success");
  ASSERT_NE(success, std::string::npos);
  EXPECT_EQ(log.find("Xendit check error", success), std::string::npos) << log.substr(success);
}

// A crash while the gate-out is on its way: the restarted controller reports the payment again and
// uses the row its first report wrote; the file holds the row only while the back office lacks it.
TEST_F(PaidExit, CrashDuringTheGateOutLeavesOneRow) {
  for (bool secondAccepted : {true, false}) {
    SCOPED_TRACE(secondAccepted ? "the second gate-out accepted" : "the second gate-out refused");
    TearDown();
    StartExit();
    AnswerPlate(site(), "TRX1", "B1234XYZ");
    AnswerRate(site(), "TRX1", "B1234XYZ", 3000);
    AnswerGateOuts(site(), 600ms, [=](int n) { return n == 1 || secondAccepted; });
    ASSERT_TRUE(site().Arrive().Ok());
    PayAndLift(site().NextCard(50000));
    std::this_thread::sleep_for(200ms);
    site().Kill();
    ASSERT_EQ(Rows(FailedFile()).size(), 1u) << "the first report's row";
    // The killed controller's "busy" would hold the next report for service 2's 30 s wait.
    site().service2().SetCsvState("idle");
    ASSERT_TRUE(site().Launch().Ok());
    ASSERT_TRUE(site().WaitLog("payment of transaction TRX1 taken before the restart, to be reported", Scaled(20s)));
    ASSERT_TRUE(site().WaitRequest("/api/v2/gate/out", 2, Scaled(10s)));
    const size_t want = secondAccepted ? 0u : 1u;
    EXPECT_TRUE(support::WaitUntil([&] { return Rows(FailedFile()).size() == want; }, Scaled(5s)))
        << Rows(FailedFile()).size() << " rows";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Rows(FailedFile()).size(), want);
    EXPECT_EQ(Rows(SettlementFile()).size(), 1u);
  }
}

// A card with too little money is refused and another card pays: the settlement row names the
// paying card in both its ticket and its card columns.
TEST_F(PaidExit, SettlementRowNamesThePayingCard) {
  StartExit();
  AnswerRate(site(), "TRX-0001", "B1234XYZ", 5000);
  ASSERT_TRUE(site().Arrive().Ok());
  site().cardReader()->PlaceCard(site().NextCard(1000));
  ASSERT_TRUE(site().display().WaitScreen("/alert", "Saldo Anda tidak cukup", Scaled(8s)));
  site().cardReader()->RemoveCard();
  const auto second = site().NextCard(9000);
  site().cardReader()->PlaceCard(second);
  ASSERT_TRUE(site().WaitRises("relay1", 1, Scaled(10s))) << site().Log();
  auto rows = Rows(SettlementFile());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], second.Number) << "TicketId";
  EXPECT_EQ(rows[0][4], second.Number) << "CardNumber";
}

// --- the entry ticket

// The ticket printer holds the first job well past the print's 2 s: the gate-in is cancelled and the
// driver presses again. The second gate-in carries the plate check's transaction again, its cancel
// names it, and the second ticket, still waiting for the printer when it is cancelled, never comes
// out; the first one comes out late, as a printer that already has a job does.
TEST_F(PaidExit, FailedTicketPrintWithdrawsTheRightGateIn) {
  StartGate("in");
  // Long enough for the second job's own 2 s to run out while the first still holds the printer.
  site().printer().SlowNextJob(8s);
  ASSERT_TRUE(site().Arrive().Ok());
  site().Press("ticket");
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/delete-transaction", 1, Scaled(8s))) << site().Log();
  site().Press("ticket");
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/delete-transaction", 2, Scaled(8s))) << site().Log();
  const auto gateIns = site().Requests("/api/v2/gate/in");
  ASSERT_EQ(gateIns.size(), 2u);
  const auto cancels = site().Requests("/api/v2/gate/delete-transaction");
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gateIns[i].Form()["transaction_id"], "TRX-0001");
    EXPECT_EQ(cancels[i].Form()["transaction_id"], "TRX-0001");
  }
  ASSERT_TRUE(site().printer().WaitJobs(1, Scaled(12s)));
  ASSERT_TRUE(site().WaitLog("not printed: its gate in was cancelled", Scaled(8s))) << site().Log();
  EXPECT_EQ(site().printer().Jobs().size(), 1u);
  EXPECT_EQ(site().Rises("relay1"), 0);
}

}  // namespace
