// The exit flow's card side, driven directly against the simulated site with the card reader
// switched off: the amount the session deducts, the routing of deduction failures, the
// parking-rate result codes and the cycle that a late answer belongs to.
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using harness::WaitUntil;
using nlohmann::json;

// Plays the card reader's part: with the reader disabled, the tests call stiOut() and
// stiDeductHandler() themselves. The helpers prepare what those calls depend on, namely the
// vehicle, its plate and the back office's rate answer, and then read what reached the display.
class ExitFlow : public harness::Site {
 protected:
  // The period is passed as setting text and counts seconds. "1" keeps the tests that wait for
  // several QRIS checks short, and another text can be given to try an unusable value.
  void StartExit(const std::string& qrisPeriod = "1") {
    Start("out", {{"sti_disable", "true"}, {"manless_delay_check_xendit", qrisPeriod}});
    // The position matters beyond the barrier itself: the QRIS checker stops when it reads
    // "opening", so a checker started without this line could end before the test has caused
    // anything.
    c->cycle().gateFlags().SetGatePosition("closed");  // at rest; a gate just started reads "opening"
  }

  // The rate answer for every check: a code, fee and fine, and the member's e-wallet.
  void AnswerRate(int code, std::int64_t rate, std::int64_t fine = 0, std::chrono::milliseconds delay = 0ms) {
    // The amounts travel as decimal strings. The transaction id differs from the TRX-0001 that
    // VehicleWithPlate() stores, so a test can tell whether the answer's id has reached the
    // record.
    json d = {{"in_date", "2026-12-15 08:00:00"},
              {"out_date", "2026-12-15 09:00:00"},
              {"parking_rate", std::to_string(rate)},
              {"amount_fine", std::to_string(fine)},
              {"ewallet_balance", "2000"},
              {"ewallet_name", "OVO"},
              {"qris_value", "QRIS-PAYLOAD"},
              {"transaction_id", "TRX-0009"},
              {"plate_number", "B1234XYZ"},
              {"ipl_amount", json::array()}};
    // Only code 200 gets status 1. The other codes get status 0 but still carry the full data,
    // which is where the payment screens of the continued codes take their fee and QRIS payload
    // from.
    sim::Reply r = sim::JsonReply({{"status", code == 200 ? 1 : 0}, {"code", code}, {"message", "m"}, {"data", d}});
    r.delay = delay;
    backoffice.Answer("POST", "/api/v2/check-parking-rates", r);
  }
  // A vehicle whose plate is known stands on loop 1 (as the camera reports it: no loop event).
  void VehicleWithPlate() {
    c->pins().SetLoop1CvState(true);
    // This update takes no cycle number and writes into whichever cycle is current. A reset
    // empties the transaction again, so a test that resets must call this helper once more before
    // the next tap.
    c->cycle().update(control::CycleRecord::Current, [](config::Transaction& t) {
      t.LprDetected = true;
      t.LicensePlate = "B1234XYZ";
      t.LprData = "LPR-1";
      t.InDateLocal = "2026-12-15 08:00:01";
      t.TransactionId = "TRX-0001";
    });
  }
  std::vector<json> Screens(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : display.RequestsTo(path)) out.push_back(r.json);
    return out;
  }
  // Searches every screen received so far, not just the newest one, so a message shown before the
  // awaited action counts too. Tests that expect the same text twice need display.Clear() in
  // between.
  bool WaitScreen(const std::string& path, const std::string& message, std::chrono::milliseconds limit = 5s) const {
    return WaitUntil(
        [&] {
          for (const auto& s : Screens(path))
            if (s.value("message", "") == message) return true;
          return false;
        },
        limit);
  }
};

// Builds a filled-in exit transaction whose price and id can vary. A price of 0 makes the record
// invalid for a deduction, and a second id marks a different transaction.
config::Transaction Payable(std::int64_t price, const std::string& trx = "TRX-1") {
  config::Transaction t;
  t.TransactionId = trx;
  t.InDateLocal = "2026-12-15 08:00:00";
  t.LicensePlate = "B1234XYZ";
  t.LprDetected = true;
  t.Price = price;
  return t;
}

TEST_F(ExitFlow, AmountToDeductComesFromTheRightRecord) {
  StartExit();
  using Slot = control::CycleRecord::Slot;
  struct Case {
    const char* name;
    bool vehicle;
    config::Transaction current, temp;
    std::uint32_t amount;  // 0: an error
    const char* error;
    std::int64_t tempPriceAfter;
  };
  // The current record wins when it is valid: TRX-2 at 5000 against a temporary TRX-1 at 3000
  // gives 5000, and the temporary price becomes 5000 as well. If a reset has emptied the current
  // record, the temporary 4000 is still deducted. If neither is usable, the result is an error and
  // the amount stays 0.
  const Case cases[] = {
      {"no vehicle", false, Payable(3000), Payable(3000), 0, "loop 1 no vehicle", 3000},
      {"neither valid", true, config::Transaction{}, Payable(0), 0, "temporary session is invalid", 0},
      {"current cleared by a reset", true, config::Transaction{}, Payable(4000), 4000, "", 4000},
      {"current equals temporary", true, Payable(3000), Payable(3000), 3000, "", 3000},
      {"current changed", true, Payable(5000, "TRX-2"), Payable(3000), 5000, "", 5000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The loop and both slots are set again for each case, because the call under test may itself
    // rewrite the temporary record.
    c->pins().SetLoop1CvState(k.vehicle);
    c->cycle().update(Slot::Current, [&](config::Transaction& t) { t = k.current; });
    c->cycle().update(Slot::Temporary, [&](config::Transaction& t) { t = k.temp; });
    auto r = c->exitFlow()->GetTemporaryData();
    EXPECT_EQ(r.err.Text(), k.error);
    EXPECT_EQ(r.value, k.amount);
    EXPECT_EQ(c->cycle().snapshot(Slot::Temporary).Price, k.tempPriceAfter);
  }
}

TEST_F(ExitFlow, DeductionFailuresPointTheDriverOn) {
  StartExit();
  // This balance is what the 011004 case must print: 1500 appears as "Rp 1.500", with a point
  // between the thousands.
  c->cycle().update(control::CycleRecord::Current, [](config::Transaction& t) { t.CardBalance = 1500; });
  struct Case {
    const char* error;
    const char* alertCode;  // "" for no alert
    const char* alertMessage;
    const char* paymentMessage;  // "" for no payment screen
    const char* prompt;          // "" for none
  };
  // Failures differ in how much the driver is told. 011004 is shown under another code, 612, and a
  // read timeout under 911, which sends the driver to QRIS. An unknown error only plays the
  // tap-again prompt, while 011008 and no-card must stay silent.
  const Case cases[] = {
      {"011005", "011005", "Mohon tap kembali kartu sebelumnya", "", ""},
      {"011004", "612", "Saldo Anda tidak cukup",
       "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 1.500", "saldo_anda_tidak_cukup"},
      {"read timeout", "911", "Silahkan melakukan pembayaran menggunakan QRIS",
       "Silahkan melakukan pembayaran menggunakan QRIS", ""},
      {"011002", "", "", "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran", "tap_kembali_kartu_anda"},
      {"something else", "", "", "", "tap_kembali_kartu_anda"},
      {"011008", "", "", "", ""},
      {"no-card", "", "", "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    // Screens and prompts of the previous case are dropped first, since two cases expect the same
    // prompt and the second could otherwise pass on the first one's.
    display.Clear();
    {
      std::lock_guard<std::mutex> lk(record->mu);
      record->prompts.clear();
    }
    // The failure travels in the last argument, so the card fields before it are left empty or
    // zero.
    c->exitFlow()->stiDeductHandler("", "", 0, "", base::Error(k.error));
    // Looks at the first character: an empty string starts with its terminating zero, which reads
    // as false and skips the check.
    if (*k.alertCode) {
      ASSERT_TRUE(WaitAlert(k.alertCode));
      EXPECT_EQ(AlertsWithCode(k.alertCode)[0], k.alertMessage);
    }
    if (*k.paymentMessage) {
      EXPECT_TRUE(WaitScreen("/payment", k.paymentMessage));
    }
    if (*k.prompt) {
      EXPECT_TRUE(WaitUntil([&] { return Played(k.prompt); }));
    }
    // Nothing can be awaited when no screen is expected, so a short pause gives a wrong one time
    // to arrive. The case with only a voice prompt passes through here too.
    if (!*k.alertCode && !*k.paymentMessage) {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(display.RequestsTo("/alert").empty());
      EXPECT_TRUE(display.RequestsTo("/payment").empty());
    }
  }
  // Holds over all the cases together: a failed deduction must never lead to a gate-out.
  EXPECT_TRUE(Requests("/api/v2/gate/out").empty());
}

// A card refused with "011002" before any QRIS code was made: the screen asks for one.
TEST_F(ExitFlow, TapAgainScreenWithoutACodeGeneratesOne) {
  StartExit();
  VehicleWithPlate();
  // Unlike in the table above, the record now holds a plate and a transaction id, while its QRIS
  // field is still empty.
  c->exitFlow()->stiDeductHandler("", "", 0, "", base::Error("011002"));
  EXPECT_TRUE(WaitScreen("/payment", "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran"));
  EXPECT_TRUE(WaitRequest("/api/v2/gate/generate-qris", 1));
}

TEST_F(ExitFlow, CardWithoutPlateOrAfterTheRateIsNotUsed) {
  StartExit();
  // Two taps are turned away for different reasons, the first because no plate is known and the
  // second because the rate has already been checked. Both must stop before the back office is
  // asked, which the last line of the test confirms for the pair.
  c->exitFlow()->stiOut("MANDIRI eMoney Card", "6032000000000001", 9000);
  EXPECT_TRUE(WaitLog("pre-paid card detected, but LPR not detected"));
  VehicleWithPlate();
  c->cycle().flagsIf(c->cycle().number(), [](config::Flag& f) { f.SetParkingRateChecked(true); });
  c->exitFlow()->stiOut("MANDIRI eMoney Card", "6032000000000001", 9000);
  EXPECT_TRUE(WaitLog("pre-paid card detected, but has already checked parking rate"));
  EXPECT_TRUE(Requests("/api/v2/check-parking-rates").empty());
}

TEST_F(ExitFlow, RefusedRateCodesRecordAndReArm) {
  StartExit();
  VehicleWithPlate();
  AnswerRate(313, 3000);
  c->exitFlow()->stiOut("MANDIRI eMoney Card", "6032000000000001", 9000);
  // Read without waiting, so this relies on stiOut() having handled the rate answer, alert
  // included, before it returns.
  EXPECT_EQ(AlertsWithCode("313"),
            std::vector<std::string>{
                "Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil petugas"});
  EXPECT_EQ(c->cycle().flags().GetCheckParkingRateErrorCode(), 313);
  // A cleared flag and the Ready state allow another check in the same cycle. The second tap
  // further down depends on it, as a flag left set would turn that tap away.
  EXPECT_FALSE(c->cycle().flags().GetParkingRateChecked());
  EXPECT_EQ(c->cycle().flags().GetCheckParkingRateState(), config::Ready);
  // The card's trx id is kept even on refusal; the rate itself is not.
  EXPECT_EQ(c->cycle().current().TransactionId, "TRX-0009");
  EXPECT_EQ(c->cycle().current().Price, 0);
  // The help button now says what went wrong.
  c->events().emergencyButtonHandler();
  ASSERT_TRUE(WaitRequest("/api/v2/gate/ask-help"));
  // The help type follows from the stored error code 313, which is why the code has to survive the
  // refusal.
  EXPECT_EQ(HelpTypes().back(), "plate_not_similiar");

  // A transport failure is refused without an alert of its own.
  backoffice.Answer("POST", "/api/v2/check-parking-rates", sim::Reply{200, "not json", "text/plain"});
  c->exitFlow()->stiOut("MANDIRI eMoney Card", "6032000000000001", 9000);
  // Still the 313 of the first tap: a body that can't be parsed brings no code of its own and
  // doesn't overwrite the stored one.
  EXPECT_EQ(c->cycle().flags().GetCheckParkingRateErrorCode(), 313);
  EXPECT_FALSE(c->cycle().flags().GetParkingRateChecked());
  EXPECT_TRUE(WaitLog("check parking rate failed"));
}

TEST_F(ExitFlow, ContinuedRateCodes) {
  StartExit();
  VehicleWithPlate();
  // 612: another card may pay; the payment screen shows the card's balance.
  AnswerRate(612, 3000);
  // The last argument is the card's balance. 1500 doesn't cover the fee of 3000, and it is this
  // figure that the screen shows as "Rp 1.500".
  c->exitFlow()->stiOut("MANDIRI eMoney Card", "6032000000000001", 1500);
  EXPECT_TRUE(
      WaitScreen("/payment", "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 1.500"));
  EXPECT_TRUE(WaitUntil([&] { return Played("saldo_anda_tidak_cukup"); }));
  // In contrast to a refused code, 612 completes the check and keeps the price, so a later payment
  // has an amount to work with.
  EXPECT_EQ(c->cycle().flags().GetCheckParkingRateState(), config::Done);
  EXPECT_EQ(c->cycle().current().Price, 3000);
  EXPECT_EQ(Screens("/payment").back().value("qris", ""), "QRIS-PAYLOAD");

  // 615: the member's e-wallet.
  c->events().resetControl("reset");
  VehicleWithPlate();
  AnswerRate(615, 3000);
  c->exitFlow()->stiOut("MANDIRI eMoney Card", "6032000000000001", 1500);
  // The amount is the ewallet_balance of 2000 from the answer and not the 1500 on the card, so
  // mixing up the two balances would show here.
  EXPECT_TRUE(WaitScreen("/payment", "Saldo OVO Anda tidak cukup\nSaldo Anda tersisa Rp 2.000"));

  // 611 while another gate-out is under way: the screen, but no second gate-out.
  c->events().resetControl("reset");
  VehicleWithPlate();
  AnswerRate(611, 3000);
  // Claims the gate-out step in advance, as a parallel payment would, so that the 611 path finds
  // it taken.
  c->cycle().flagsIf(c->cycle().number(), [](config::Flag& f) { f.SetGateOutState(config::Processing); });
  c->exitFlow()->stiOut("MANDIRI eMoney Card", "6032000000000001", 1500);
  EXPECT_TRUE(WaitScreen("/payment", "Tap Kartu atau Scan QRIS Untuk Melakukan Pembayaran"));
  EXPECT_TRUE(WaitLog("gate out has taken by another process"));
  EXPECT_TRUE(Requests("/api/v2/gate/out").empty());
  // The driver may still pay the QRIS on the screen: its checker runs.
  EXPECT_TRUE(WaitRequest("/api/v2/gate/check-xendit-status", 1, 5s));

  // 611 otherwise: gate-out without a deduction, then the release.
  c->cycle().flagsIf(c->cycle().number(), [](config::Flag& f) { f.SetGateOutState(config::Ready); });
  // The previous tap left the rate marked as checked, and a card is refused in that state, so the
  // flag must be cleared before the next tap.
  c->cycle().flagsIf(c->cycle().number(), [](config::Flag& f) { f.SetParkingRateChecked(false); });
  c->exitFlow()->stiOut("MANDIRI eMoney Card", "6032000000000001", 1500);
  ASSERT_TRUE(WaitRequest("/api/v2/gate/out"));
  // The count comes first because indexing a missing key also yields an empty string; together the
  // two checks prove that the field was sent and was empty.
  EXPECT_EQ(Requests("/api/v2/gate/out")[0].Form().count("transaction_data"), 1u);
  EXPECT_EQ(Requests("/api/v2/gate/out")[0].Form()["transaction_data"], "");
  EXPECT_TRUE(WaitRises(harness::Pins::kRelayOpen, 1));
  EXPECT_EQ(c->cycle().flags().GetGateOutState(), config::Done);
}

TEST_F(ExitFlow, LateRateAnswerDoesNotReachTheNextCycle) {
  StartExit();
  VehicleWithPlate();
  AnswerRate(200, 3000, 0, 800ms);
  // stiOut() waits for the delayed answer, so it runs on its own thread and leaves this one free
  // to end the cycle meanwhile.
  std::thread tap([&] { c->exitFlow()->stiOut("MANDIRI eMoney Card", "6032000000000001", 9000); });
  // The reset must come after the request has gone out and within the 800 ms before its answer. A
  // reset before the request would let the tap belong to the new cycle.
  ASSERT_TRUE(WaitRequest("/api/v2/check-parking-rates"));
  c->events().resetControl("reset");
  tap.join();
  EXPECT_TRUE(WaitLog("check parking rate answer ignored: its cycle has ended"));
  const config::Transaction t = c->cycle().current();
  // A leaked answer would leave 3000 here and TRX-0009 as the transaction id.
  EXPECT_EQ(t.Price, 0);
  EXPECT_TRUE(t.TransactionId.empty());
  EXPECT_FALSE(c->cycle().flags().GetParkingRateChecked());
  EXPECT_EQ(c->cycle().flags().GetCheckParkingRateState(), config::Ready);
}

// --- QRIS checker, cash code, generation, the rate from outside

TEST_F(ExitFlow, QrisCheckerStops) {
  StartExit();
  struct Case {
    const char* name;
    std::function<void()> cause;
    const char* line;
  };
  // Each row pairs an event that must end the checker with the log line that names the reason, so
  // stopping for a wrong reason fails as well.
  const Case cases[] = {
      {"paid (200)", [this] { backoffice.SetQrisPaid(true); }, "Xendit status PAID, stopping checker"},
      {"settled by the webhook (404)",
       [this] {
         backoffice.Answer("POST", "/api/v2/gate/check-xendit-status",
                           sim::JsonReply({{"code", 404}, {"message", "settled"}}));
       },
       "Status PAID from Webhook, stopping checker"},
      {"barrier opening", [this] { c->cycle().gateFlags().SetGatePosition("opening"); },
       "Stop checker, condition met: gate=opening, stiPaid=false"},
      {"cycle reset", [this] { c->events().resetControl("reset"); }, "Xendit checker stopped"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Starts every case from an unpaid answer and a closed barrier, because the earlier cases
    // leave behind a paid route, a 404 answer or an opening gate that would stop the next checker
    // early.
    backoffice.Route("POST", "/api/v2/gate/check-xendit-status", [](const sim::Request&) {
      return sim::JsonReply({{"code", 402}, {"message", "unpaid"}});
    });
    backoffice.SetQrisPaid(false);
    c->cycle().gateFlags().SetGatePosition("closed");
    backoffice.ClearRequests();
    c->exitFlow()->StartXenditChecker("TRX-Q");
    ASSERT_TRUE(WaitRequest("/api/v2/gate/check-xendit-status", 1, 3s));
    // Waits for one unpaid check to finish, so the cause meets a checker that is running and has a
    // reason to go on.
    EXPECT_TRUE(WaitLog("Xendit check error: 402"));
    k.cause();
    // The 402 route is still installed at this point, so the paid case replaces it with one that
    // answers 200.
    if (std::string(k.name) == "paid (200)") {
      backoffice.Route("POST", "/api/v2/gate/check-xendit-status", [](const sim::Request&) {
        return sim::JsonReply({{"code", 200}, {"message", "PAID"}});
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return !c->exitFlow()->qrisChecker().Running(); }, 4s));
    EXPECT_TRUE(WaitLog(k.line));
    // Stopped means no more requests.
    const size_t asked = Requests("/api/v2/gate/check-xendit-status").size();
    // Longer than the 1 s period, so a checker that was still alive would send at least one more
    // request.
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(Requests("/api/v2/gate/check-xendit-status").size(), asked);
  }
  // A newer checker replaces the running one.
  backoffice.ClearRequests();
  c->exitFlow()->StartXenditChecker("TRX-A");
  c->exitFlow()->StartXenditChecker("TRX-B");
  EXPECT_TRUE(WaitLog("Stopping previous checker"));
  ASSERT_TRUE(WaitRequest("/api/v2/gate/check-xendit-status", 1, 3s));
  std::this_thread::sleep_for(1200ms);
  // Not even one request may name TRX-A, so the first checker has to be replaced before it sends
  // its first.
  for (const auto& r : Requests("/api/v2/gate/check-xendit-status")) EXPECT_EQ(r.Form()["transaction_id"], "TRX-B");
  c->exitFlow()->qrisChecker().Stop();
}

TEST_F(ExitFlow, UnusableQrisPeriodFallsBackToTheDefault) {
  StartExit("abc");
  c->exitFlow()->StartXenditChecker("TRX-Q");
  // The second start is there for the log check below: the warning about the period must not be
  // repeated with every checker.
  c->exitFlow()->StartXenditChecker("TRX-Q");
  EXPECT_TRUE(WaitLog("QRIS check period 0 s is unusable, checking every 30 s"));
  EXPECT_TRUE(c->exitFlow()->qrisChecker().Running());
  const std::string log = Log();
  // The first and last positions agree when the text occurs once. They would also agree if it were
  // absent, but the wait above has already proved that it is there.
  EXPECT_EQ(log.find("is unusable"), log.rfind("is unusable"));  // said once
}

TEST_F(ExitFlow, CashCodeTakesTheGateOutOnce) {
  StartExit();
  VehicleWithPlate();
  c->cycle().flagsIf(c->cycle().number(), [](config::Flag& f) { f.SetParkingRateChecked(true); });
  c->cycle().flagsIf(c->cycle().number(), [](config::Flag& f) {
    f.SetGateOutState(config::Processing);
  });  // a card deduction's gate-out is under way
  // The same code is presented twice. The first scan finds the gate-out step in Processing and
  // sends nothing; the second, once the step is Ready again, makes the request and leaves the step
  // Done. A refused scan therefore doesn't use up the code.
  c->flow().qrHandler("QRCASH123456");
  EXPECT_TRUE(WaitLog("gate out has taken by another process"));
  EXPECT_TRUE(Requests("/api/v2/gate/out").empty());
  c->cycle().flagsIf(c->cycle().number(), [](config::Flag& f) { f.SetGateOutState(config::Ready); });
  c->flow().qrHandler("QRCASH123456");
  ASSERT_TRUE(WaitRequest("/api/v2/gate/out"));
  EXPECT_EQ(Requests("/api/v2/gate/out")[0].Form()["qrcash"], "QRCASH123456");
  EXPECT_EQ(c->cycle().current().PaymentMethod, "Cash");
  EXPECT_TRUE(WaitRises(harness::Pins::kRelayOpen, 1));
  EXPECT_EQ(c->cycle().flags().GetGateOutState(), config::Done);
}

TEST_F(ExitFlow, QrisGenerationNeverWritesIntoTheNextCycle) {
  StartExit();
  VehicleWithPlate();
  // Two failures ensure that the first attempt needs a retry, and the reset falls into the pause
  // before that retry.
  backoffice.FailQrisGenerations(2);
  c->exitFlow()->showParkingRate("Tap");
  ASSERT_TRUE(WaitRequest("/api/v2/gate/generate-qris", 1));
  c->events().resetControl("reset");  // the vehicle's cycle ends between two attempts
  VehicleWithPlate();
  std::this_thread::sleep_for(1500ms);
  // The count still being 1 shows that the old cycle's retry was dropped before it was sent, not
  // merely that its result was discarded.
  EXPECT_EQ(Requests("/api/v2/gate/generate-qris").size(), 1u);
  EXPECT_TRUE(c->cycle().current().QRIS.empty());
  // The next cycle's own screen gets its own code.
  c->exitFlow()->showParkingRate("Tap");
  // Only one of the two failures has been used up, so this cycle's first attempt fails too and the
  // code comes from a later one, hence the generous limit.
  ASSERT_TRUE(WaitUntil([&] { return !c->cycle().current().QRIS.empty(); }, 5s));
  EXPECT_EQ(c->cycle().snapshot(control::CycleRecord::Temporary).QRIS, c->cycle().current().QRIS);
}

TEST_F(ExitFlow, RateFromOutside) {
  StartExit();
  api::ParkingRateCommand cmd;
  cmd.parkingRate = 5000;
  cmd.transactionId = "TRX-OP";
  cmd.plateNumber = "B1234XYZ";
  cmd.inDate = "2026-12-15 08:00:00";
  cmd.outDate = "2026-12-15 09:00:00";
  // The refusals come in a fixed order, first the vehicle and then the plate. The same command is
  // sent each time while the missing conditions are added one by one.
  EXPECT_EQ(c->flow().serverSetParkingRateHandler(cmd).Text(), "there is no vehicle detected");
  c->pins().SetLoop1CvState(true);
  EXPECT_EQ(c->flow().serverSetParkingRateHandler(cmd).Text(), "there is no LPR data, please set LPR first");
  VehicleWithPlate();

  // While the help button's cash call is pending: no QRIS prompt, and the call is answered.
  c->cycle().flagsIf(c->cycle().number(), [](config::Flag& f) { f.SetAskHelpType("payment_cash"); });
  EXPECT_TRUE(c->flow().serverSetParkingRateHandler(cmd).Ok());
  EXPECT_TRUE(WaitScreen("/payment", "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran"));
  // An emptied help type is the sign that the pending cash call has been answered.
  EXPECT_TRUE(WaitUntil([&] { return c->cycle().flags().GetAskHelpType().empty(); }));
  EXPECT_TRUE(c->cycle().flags().GetParkingRateChecked());
  EXPECT_EQ(c->cycle().current().Price, 5000);
  EXPECT_TRUE(WaitRequest("/api/v2/gate/generate-qris"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(Played("silahkan_gunakan_qris"));

  // Paid: released with a gate-out of no payment data.
  cmd.parkingRate = 0;
  // A rate of 0 means that nothing is left to pay. The command is accepted although the rate is
  // already marked as checked in this cycle, which would stop a card tap.
  EXPECT_TRUE(c->flow().serverSetParkingRateHandler(cmd).Ok());
  EXPECT_TRUE(WaitScreen("/payment", "Transaksi sudah dibayar"));
  ASSERT_TRUE(WaitRequest("/api/v2/gate/out"));
  EXPECT_EQ(Requests("/api/v2/gate/out")[0].Form()["transaction_id"], "TRX-OP");
  EXPECT_TRUE(WaitRises(harness::Pins::kRelayOpen, 1));
}

TEST_F(ExitFlow, RateFromOutsideRefusedAtAnEntryGate) {
  Start("in");
  api::ParkingRateCommand cmd;
  cmd.parkingRate = 5000;
  // No vehicle has been set up, yet the error names the gate type, so that check comes before the
  // one for a vehicle.
  EXPECT_EQ(c->flow().serverSetParkingRateHandler(cmd).Text(), "can not set parking rate in manless in");
  EXPECT_TRUE(WaitLog("security try to set parking rate in gate in"));
}

}  // namespace
