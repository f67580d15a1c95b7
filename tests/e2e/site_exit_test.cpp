// An exit gate run by the real manless in a simulated site: vehicles paying by card, the free
// exit, a card with too little money, the back office lost during the gate-out, and rate-check
// result codes. The money records are read back from the gate's own files.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/timetext.h"
#include "site_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using e2e::SiteTest;
using nlohmann::json;

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The rate answer: a code, the fee and fine, one hour five minutes and three seconds parked.
void AnswerRate(sim::Site& s, int code, std::int64_t rate, std::int64_t fine = 0,
                std::chrono::milliseconds delay = 0ms) {
  s.backOffice().Route("POST", "/api/v2/check-parking-rates", [=](const sim::Request&) {
    json d = {{"in_date", "2026-12-15 08:00:00"},
              {"out_date", "2026-12-15 09:05:03"},
              {"parking_rate", std::to_string(rate)},
              {"amount_fine", std::to_string(fine)},
              {"ewallet_balance", "0"},
              {"qris_value", ""},
              {"transaction_id", "TRX-0001"},
              {"plate_number", "B1234XYZ"},
              {"ewallet_name", ""},
              {"ipl_amount", json::array()}};
    sim::Reply r = sim::JsonReply({{"status", code == 200 ? 1 : 0}, {"code", code}, {"message", "rate"}, {"data", d}});
    r.delay = delay;
    return r;
  });
}

class ExitSite : public SiteTest {
 protected:
  void StartExit() {
    auto o = Options("out");
    o.properties["manless_delay_check_xendit"] = "1";  // the QRIS checker polls every second
    StartGate(o);
  }
  // A gate just started reads its barrier as opening, which stops any QRIS checker at once.
  void StartSettledExit() {
    StartExit();
    ASSERT_TRUE(site().SettleBarrier().Ok());
  }
  std::string SettlementFile() const {
    return dir_ + "/log_deduct/" + base::LocalDateText(std::chrono::system_clock::now()) + ":GATE-01.csv";
  }
  std::string FailedFile() const { return dir_ + "/log_failed_transaction.csv"; }
  std::vector<sim::ScreenRequest> Screens(const std::string& path) { return site().display().RequestsTo(path); }
  bool WaitScreen(const std::string& path, const std::string& message,
                  std::chrono::milliseconds limit = support::Scaled(8s)) {
    return site().display().WaitScreen(path, message, limit);
  }
};

TEST_F(ExitSite, PaidByCardWholeCycle) {
  StartExit();
  AnswerRate(site(), 200, 3000, 500);
  ASSERT_TRUE(site().Arrive().Ok());
  auto err = site().PayByCard(20000);
  ASSERT_TRUE(err.Ok()) << err.Text();

  // The rate check names the card and its balance.
  auto rate = site().Requests("/api/v2/check-parking-rates");
  ASSERT_EQ(rate.size(), 1u);
  EXPECT_EQ(rate[0].Form()["ticket_id"], "6032260000000001");
  EXPECT_EQ(rate[0].Form()["card_balance"], "20000");
  // The payment screen: total, fine, duration.
  ASSERT_TRUE(WaitScreen("/payment", "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran"));
  auto pay = Screens("/payment").front().json;
  EXPECT_EQ(pay.value("total_price", ""), "Rp 3.500");
  EXPECT_EQ(pay.value("price", ""), "Rp 3.000");
  EXPECT_EQ(pay.value("fine", ""), "Rp 500");
  EXPECT_EQ(pay.value("duration", ""), "1 jam 5 menit 3.000 detik");
  // Deducted once, the gate-out carries the card and the reader's settlement record.
  EXPECT_EQ(site().cardReader()->Count(sim::CardReaderTwin::Deduct), 1);
  auto out = site().Requests("/api/v2/gate/out");
  ASSERT_EQ(out.size(), 1u);
  auto f = out[0].Form();
  EXPECT_EQ(f["transaction_id"], "TRX-0001");
  EXPECT_EQ(f["paymentcard_number"], "6032260000000001");
  EXPECT_EQ(f["paymentcard_type"], "MANDIRI eMoney Card");
  EXPECT_FALSE(f["transaction_data"].empty());
  ASSERT_TRUE(WaitScreen("/alert", "Transaksi berhasil"));
  ASSERT_TRUE(WaitScreen("/gate_out", "Selamat Jalan"));

  // One settlement row with the amounts; the failed-transaction row was written and taken out.
  auto rows = Lines(SettlementFile());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            "TrxID,TicketId,Date,CardName,CardNumber,AmountRate,AmountFine,AmountTotal,Settlement,CodeIdentifier");
  EXPECT_EQ(rows[1].rfind(
                "TRX-0001,6032260000000001,2026-12-15 09:05:03,MANDIRI eMoney Card,6032260000000001,3000,500,3500,", 0),
            0u)
      << rows[1];
  EXPECT_EQ(Lines(FailedFile()),
            (std::vector<std::string>{
                "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,AmountTotal"}));
  EXPECT_TRUE(site().WaitLog("LogCSVService save data success: "));

  ASSERT_TRUE(site().PassAndClose().Ok());
  // The next vehicle pays with its own card.
  err = site().ExitCycle();
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(site().cardReader()->Count(sim::CardReaderTwin::Deduct), 2);
  EXPECT_EQ(Lines(SettlementFile()).size(), 3u);
}

TEST_F(ExitSite, ZeroFeeLeavesWithoutPayment) {
  StartExit();
  AnswerRate(site(), 200, 0);
  ASSERT_TRUE(site().Arrive().Ok());
  site().cardReader()->PlaceCard(site().NextCard(10000));
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/out", 1, support::Scaled(8s)));
  ASSERT_TRUE(site().WaitRises("relay1", 1, support::Scaled(5s)));
  auto f = site().Requests("/api/v2/gate/out")[0].Form();
  EXPECT_EQ(f.count("paymentcard_type"), 0u);
  EXPECT_EQ(f.count("transaction_data"), 0u);
  EXPECT_EQ(site().cardReader()->Count(sim::CardReaderTwin::Deduct), 0);
  EXPECT_FALSE(std::filesystem::exists(SettlementFile()));
}

TEST_F(ExitSite, LowBalanceThenAnotherCardPays) {
  StartExit();
  AnswerRate(site(), 200, 5000);
  ASSERT_TRUE(site().Arrive().Ok());
  site().cardReader()->PlaceCard(site().NextCard(1000));
  ASSERT_TRUE(site().WaitRequest("/api/v2/check-parking-rates", 1, support::Scaled(8s)));
  ASSERT_TRUE(WaitScreen("/alert", "Saldo Anda tidak cukup"));
  ASSERT_TRUE(
      WaitScreen("/payment", "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 1.000"));
  EXPECT_EQ(site().Rises("relay1"), 0);
  EXPECT_TRUE(site().Requests("/api/v2/gate/out").empty());
  // A second card with enough money pays on the reader's next round.
  site().cardReader()->RemoveCard();
  site().cardReader()->PlaceCard(site().NextCard(9000));
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/out", 1, support::Scaled(8s)));
  ASSERT_TRUE(site().WaitRises("relay1", 1, support::Scaled(5s)));
  EXPECT_EQ(site().Requests("/api/v2/gate/out")[0].Form()["paymentcard_number"], "6032260000000002");
  EXPECT_EQ(site().cardReader()->CurrentCard()->Balance, 4000u);
}

TEST_F(ExitSite, BackOfficeLostDuringGateOutStillReleasesAndKeepsTheRow) {
  StartExit();
  AnswerRate(site(), 200, 3000);
  site().backOffice().Answer("POST", "/api/v2/gate/out", sim::JsonReply({{"code", 500}, {"message", "down"}}, 500));
  ASSERT_TRUE(site().Arrive().Ok());
  auto err = site().PayByCard(20000);
  ASSERT_TRUE(err.Ok()) << err.Text();
  ASSERT_TRUE(WaitScreen("/alert", "Transaksi berhasil"));
  auto failed = Lines(FailedFile());
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].rfind("GATE-01,TRX-0001,", 0), 0u) << failed[1];
  EXPECT_NE(failed[1].find(",MANDIRI eMoney Card,6032260000000001,B1234XYZ,"), std::string::npos) << failed[1];
  EXPECT_TRUE(failed[1].ends_with(",,3000,0,3000")) << failed[1];
  EXPECT_EQ(Lines(SettlementFile()).size(), 2u);

  // The next exit's gate-out goes through: its own row comes and goes, the earlier one stays.
  site().backOffice().Route("POST", "/api/v2/gate/out", [](const sim::Request&) {
    return sim::JsonReply(
        {{"status", 1}, {"code", 200}, {"message", "ok"}, {"data", {{"transaction_id", "TRX-0002"}}}});
  });
  ASSERT_TRUE(site().PassAndClose().Ok());
  err = site().ExitCycle();
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(Lines(FailedFile()), failed);
  EXPECT_EQ(Lines(SettlementFile()).size(), 3u);
}

// The vehicle backs off while the reader is taking its money: the payment still reaches the back
// office and the records, the barrier stays down for whoever is next, and the same car and card
// coming back are let out without a second deduction.
TEST_F(ExitSite, PaidVehicleThatBacksOffIsReportedAndLetOutOnReturn) {
  StartSettledExit();
  AnswerRate(site(), 200, 3000);
  ASSERT_TRUE(site().Arrive().Ok());
  auto* reader = site().cardReader();
  sim::CardReaderTwin::Fault slow;
  slow.Delay = 3s;
  reader->Inject(sim::CardReaderTwin::Deduct, slow);
  const auto card = site().NextCard(20000);
  reader->PlaceCard(card);
  ASSERT_TRUE(reader->WaitForCount(sim::CardReaderTwin::Deduct, 1, support::Scaled(10s)));
  site().Set("loop1", false);
  ASSERT_TRUE(site().WaitLog("reported, gate not opened", support::Scaled(15s))) << site().Log();
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/out", 1, support::Scaled(8s)));
  EXPECT_EQ(site().Requests("/api/v2/gate/out")[0].Form()["transaction_id"], "TRX-0001");
  EXPECT_EQ(site().Rises("relay1"), 0) << "no barrier for whoever is next";
  auto rows = Lines(SettlementFile());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].rfind("TRX-0001,", 0), 0u) << rows[1];
  EXPECT_TRUE(support::WaitUntil([&] { return Lines(FailedFile()).size() == 1u; }, support::Scaled(5s)))
      << "the back office took the gate-out: its row is taken back";

  // Back on loop 1 with the same card: released, not charged again.
  ASSERT_TRUE(site().Arrive().Ok());
  ASSERT_TRUE(site().WaitRises("relay1", 1, support::Scaled(10s))) << site().Log();
  EXPECT_TRUE(site().WaitLog("released without a new deduction"));
  EXPECT_EQ(reader->Deductions().size(), 1u);
  EXPECT_EQ(site().Requests("/api/v2/check-parking-rates").size(), 1u);
  EXPECT_EQ(site().Requests("/api/v2/gate/out").size(), 1u);
}

TEST_F(ExitSite, CardBeforeThePlateIsReadOnceThePlateIsKnown) {
  StartExit();
  AnswerRate(site(), 200, 3000);
  site().backOffice().Route("POST", "/api/v2/gate/out/check-lpr", [](const sim::Request&) {
    json d = {{"transaction_id", "TRX-0001"},  {"plate_number", "B1234XYZ"},
              {"lpr_data", "LPR-0001"},        {"lpr_detected", 1},
              {"in_date", base::GetTimeStr()}, {"out_date", base::GetTimeStr()}};
    sim::Reply r = sim::JsonReply({{"status", 1}, {"code", 200}, {"message", "ok"}, {"data", d}});
    r.delay = 1500ms;
    return r;
  });
  site().cardReader()->PlaceCard(site().NextCard(20000));
  site().Set("loop1", true);
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/out/check-lpr", 1, support::Scaled(5s)));
  // While the plate is unknown the card is not read (the answer is held 1.5 s, within the gate's
  // 2 s request limit; a loaded machine may be late in looking, so the look comes well before it).
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(site().cardReader()->Count(sim::CardReaderTwin::CheckBalance), 0);
  ASSERT_TRUE(site().WaitRequest("/api/v2/check-parking-rates", 1, support::Scaled(15s)));
  ASSERT_TRUE(site().WaitRises("relay1", 1, support::Scaled(15s)));
}

// Rate-check codes: refused ones re-arm the reader for the next card, continued ones go on.
TEST_F(ExitSite, RateCodesRefusedAndContinued) {
  StartExit();
  AnswerRate(site(), 411, 3000);
  ASSERT_TRUE(site().Arrive().Ok());
  site().cardReader()->PlaceCard(site().NextCard(20000));
  ASSERT_TRUE(site().WaitRequest("/api/v2/check-parking-rates", 1, support::Scaled(8s)));
  ASSERT_TRUE(WaitScreen("/alert",
                         "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat "
                         "masuk\nB1234XYZ"));
  ASSERT_TRUE(site().WaitLog("check parking rate failed"));
  // Refused: the card on the reader is read again for a new check, now answered "121" (admit).
  AnswerRate(site(), 121, 3000);
  ASSERT_TRUE(site().WaitRequest("/api/v2/check-parking-rates", 2, support::Scaled(8s)));
  ASSERT_TRUE(site().WaitRises("relay1", 1, support::Scaled(8s)));
  EXPECT_TRUE(site().Requests("/api/v2/gate/out").empty());
  EXPECT_EQ(site().cardReader()->Count(sim::CardReaderTwin::Deduct), 0);
}

// --- tickets, QRIS and cash

TEST_F(ExitSite, TicketPaidByQrisIsReleasedByThePaidRate) {
  StartSettledExit();
  ASSERT_TRUE(site().Arrive().Ok());
  auto err = site().ScanTicket();
  ASSERT_TRUE(err.Ok()) << err.Text();
  auto rate = site().Requests("/api/v2/check-parking-rates");
  ASSERT_EQ(rate.size(), 1u);
  EXPECT_EQ(rate[0].Form()["ticket_id"], "QRT100001");
  EXPECT_EQ(rate[0].Form()["card_balance"], "");
  // The checker polls the provider until the back office says paid.
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/check-xendit-status", 1, support::Scaled(5s)));
  err = site().PayByQris();
  ASSERT_TRUE(err.Ok()) << err.Text();
  ASSERT_TRUE(WaitScreen("/payment", "Transaksi sudah dibayar"));
  auto f = site().Requests("/api/v2/gate/out")[0].Form();
  EXPECT_EQ(f["transaction_id"], "TRX-0001");
  EXPECT_EQ(f.count("qrcash"), 0u);
  EXPECT_EQ(f.count("transaction_data"), 0u);
  ASSERT_TRUE(site().WaitLog("Xendit checker stopped"));
  ASSERT_TRUE(site().PassAndClose().Ok());
  // The next vehicle pays in cash after its ticket's rate check.
  err = site().ExitCycle(sim::Site::ExitPayment::Cash);
  ASSERT_TRUE(err.Ok()) << err.Text();
  auto cash = site().Requests("/api/v2/gate/out").back().Form();
  EXPECT_EQ(cash["qrcash"], "QRCASH200002");
  EXPECT_EQ(cash.count("paymentcard_type"), 0u);
}

TEST_F(ExitSite, TicketThenCardPaysAndStopsTheChecker) {
  StartSettledExit();
  ASSERT_TRUE(site().Arrive().Ok());
  auto err = site().ScanTicket();
  ASSERT_TRUE(err.Ok()) << err.Text();
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/check-xendit-status", 1, support::Scaled(5s)));
  // The session was set to deduct by the ticket's rate: the card pays without a rate check of its own.
  site().cardReader()->PlaceCard(site().NextCard(20000));
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/out", 1, support::Scaled(8s)));
  ASSERT_TRUE(site().WaitRises("relay1", 1, support::Scaled(5s)));
  EXPECT_EQ(site().Requests("/api/v2/check-parking-rates").size(), 1u);
  EXPECT_EQ(site().Requests("/api/v2/gate/out")[0].Form()["paymentcard_number"], "6032260000000002");
  ASSERT_TRUE(site().WaitLog("Stop checker, condition met: gate=", support::Scaled(5s)));
  ASSERT_TRUE(site().WaitLog("Xendit checker stopped"));
}

TEST_F(ExitSite, CashCodeBeforeAnyRateIsATicket) {
  StartExit();
  ASSERT_TRUE(site().Arrive().Ok());
  ASSERT_TRUE(site().scanner().WaitConnected(5s));
  ASSERT_TRUE(site().scanner().Type("QRCASH777777"));
  ASSERT_TRUE(site().WaitRequest("/api/v2/check-parking-rates", 1, support::Scaled(5s)));
  EXPECT_EQ(site().Requests("/api/v2/check-parking-rates")[0].Form()["ticket_id"], "QRCASH777777");
  EXPECT_TRUE(site().Requests("/api/v2/gate/out").empty());
}

TEST_F(ExitSite, QrisUnavailableAfterFiveFailedGenerations) {
  StartExit();
  site().backOffice().FailQrisGenerations(5);
  ASSERT_TRUE(site().Arrive().Ok());
  ASSERT_TRUE(site().scanner().WaitConnected(support::Scaled(5s)));
  ASSERT_TRUE(site().scanner().Type("QRT555555"));
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/generate-qris", 1, support::Scaled(8s)));
  ASSERT_TRUE(site().display().WaitFor(
      [](const std::vector<sim::ScreenRequest>& rs) {
        for (const auto& r : rs)
          if (r.path == "/payment" && r.json.value("qris_message", "") == "QRIS Tidak tersedia") return true;
        return false;
      },
      support::Scaled(15s)));
  // Paced, not at once: the attempts as the back office received them.
  const auto asks = site().Requests("/api/v2/gate/generate-qris");
  ASSERT_EQ(asks.size(), 5u);
  const auto took = asks.back().received - asks.front().received;
  EXPECT_GE(took, 1900ms);  // four pauses of half a second
  EXPECT_LT(took, support::Scaled(10s));
  EXPECT_TRUE(site().WaitLog("failed generate QRIS for 5x attempts"));
}

TEST_F(ExitSite, LostScannerCallsStaffAndEnds) {
  StartExit();
  ASSERT_TRUE(site().scanner().WaitConnected(5s));
  site().scanner().Unplug();
  auto status = site().WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  ASSERT_TRUE(WaitScreen("/alert", "Pemindai QR tidak terhubung\nSilahkan hubungi petugas", support::Scaled(1s)));
  auto help = site().Requests("/api/v2/gate/ask-help");
  ASSERT_FALSE(help.empty());
  EXPECT_EQ(help.back().Form()["type"], "emergency_qrscannerdisconnected");
}

}  // namespace
