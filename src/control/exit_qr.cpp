// The exit flow without the card reader: the scanned ticket's rate check, the cash code, the
// QRIS code with its status checker, and the rate set by the back office or an officer.
#include <chrono>
#include <thread>

#include "base/gofmt.h"
#include "base/money.h"
#include "base/periods.h"
#include "control/exit_flow.h"
#include "control/exit_texts.h"
#include "control/qris_checker.h"
#include "control/wait_watcher.h"
#include "logger/task.h"
#include "metrics/gate.h"
#include "payment/sti.h"

namespace control {

using namespace std::chrono_literals;

namespace {

// The failure log after the retry loop spells this number out as text, so change both together.
constexpr int kQrisAttempts = 5;
constexpr std::int64_t kDefaultQrisPeriodSeconds = periods::kQrisCheckDefault.count();

// rfind with position 0 tests just the start of the text, so "QRCASH77" matches while "XQRCASH"
// and "qrcash77" do not.
bool IsCashCode(const std::string& data) {
  return data.size() > 5 && data.rfind("QRCASH", 0) == 0;
}

}  // namespace

// Reached from qrHandler, which has already refused a disabled scanner and a released transaction.
// Before the rate is known a scan is taken as a ticket and starts the rate check; afterwards a
// cash code is the one scan that still does something.
void ExitFlow::qrScanned(const std::string& data) {
  if (!loop1Occupied()) {
    log.Error("QR detected, but no vehicle detected");
    return;
  }
  if (flag.GetIPLSoundPlay()) {
    log.Error("QR detected, IPL sound is playing");
    return;
  }
  // Taken before the slow request below. Later writes carry this number, so an answer that arrives
  // after the vehicle has gone cannot land in the next vehicle's record.
  const std::uint64_t cycle = record.number();
  if (flag.GetParkingRateChecked()) {
    log.Error("QR detected, parking rate has checked");
    if (IsCashCode(data)) {
      log.Warn("QRCASH detected. cash payment method is used");
      qrHandlerOutCash(data);
    }
    return;
  }
  // An early way out for the common case. The claim further down is what decides between two scans
  // that both get past this test.
  if (flag.GetCheckParkingRateState() != config::Ready) {
    log.Error("QR detected, check parking rate has been taken by another process");
    return;
  }
  const config::Transaction t = record.current();
  if (!t.LprDetected) {
    log.Error("ticket detected, but LPR not detected");
    return;
  }
  // Two scans (or a scan and a card) racing for the one rate check: the loser stops here.
  if (!record.claimRateCheck(cycle)) {
    log.Error("QR detected, check parking rate has been taken by another process");
    return;
  }
  // Covers the blocking rate request: if the answer takes longer than the limit the driver gets
  // the call-for-help screen. Done() follows directly after the answer, so the handling below does
  // not count as waiting.
  WaitWatcher watcher(tasks_, record, cycle, ctx.waitLimit.load(), [this] { showCallForHelp(); });
  ui->Wait(base::Sprintf("Memproses biaya parkir\nNOPOL: %s\nID: %s", t.LicensePlate, data), "");
  // References, not a structured binding: the lambdas below capture them (clang 14 cannot).
  const auto rates = client->CheckParkingRates(gate.GateID, data, 0, t.LicensePlate, t.LprData, t.InDateLocal);
  const api::ParkingRates& r = rates.value;
  const base::Error& err = rates.err;
  watcher.Done();
  log.Info("QR sent");
  log.Info("transaction id from check parking rate: " + r.trxId);
  // Checked before the answer is used for the record or the flags, because by now they may belong
  // to another vehicle.
  if (!record.same(cycle)) {
    log.Error("check parking rate answer ignored: its cycle has ended");
    return;
  }
  // Stored even when the answer is also an error, and before the error is looked at, so that a
  // later help request can name the transaction.
  if (!r.trxId.empty()) record.updateIf(cycle, [&](config::Transaction& c) { c.TransactionId = r.trxId; });
  // An error does not have to end the scan: when the identification returns true, the flow goes on
  // and err travels along into rateAccepted.
  if (err && !checkParkingRateErrorIdentification(err, r.lp, cycle)) {
    log.Error("check parking rate failed");
    // Puts the state back to Ready, which the test near the top demands. Without this a second
    // scan by the same driver would be refused as taken by another process.
    record.flagsIf(cycle, [](config::Flag& f) {
      f.SetParkingRateChecked(false);
      f.SetCheckParkingRateState(config::Ready);
    });
    return;
  }
  // The ticket is recorded here and not at the scan, so a refused ticket leaves TicketId as it
  // was. With "B 1 AB" on record, an answer of "B 1 AC" replaces it and an empty answer keeps it.
  rateAccepted(cycle, r, err, [&](config::Transaction& c) {
    storeRate(c, r);
    c.TicketId = data;
    // An empty plate in the answer is no plate, not a correction of ours.
    if (!r.lp.empty() && r.lp != c.LicensePlate) c.LicensePlate = r.lp;
  });
}

void ExitFlow::qrHandlerOutCash(const std::string& data) {
  const std::uint64_t cycle = record.number();
  // The whole scanned text, prefix included, goes along with the release.
  gateOutAndRelease(cycle, "cash", /*withCard=*/false, data, "Cash");
}

// --- QRIS

void ExitFlow::needQris(const PaymentTexts& shown, bool eWallet) {
  // The text "loading" is the request for a code. A screen that already holds a code, or says
  // "unavailable", starts nothing.
  if (shown.qris != "loading") return;
  const std::uint64_t cycle = record.number();
  {
    // One generation per cycle at a time: the running one shows its code on the screen up now.
    std::lock_guard<std::mutex> lk(qrisGenMu_);
    // A call for a newer cycle passes this test and takes the mark over; the older task stops by
    // itself once it sees that its cycle has ended.
    if (qrisGenerating_ && qrisGenCycle_ == cycle) return;
    qrisGenerating_ = true;
    qrisGenCycle_ = cycle;
  }
  tasks_.Spawn("qris-generate", [this, cycle, eWallet] {
    generateQRIS(eWallet, cycle);
    std::lock_guard<std::mutex> lk(qrisGenMu_);
    // Clears the mark only if it is still this task's own. If cycle 7 finishes after cycle 8 has
    // started, clearing it would let a second generation run for cycle 8.
    if (qrisGenCycle_ == cycle) qrisGenerating_ = false;
  });
}

// Asks for a code until one arrives, the attempts run out, or the code has lost its use: cycle
// over, gate-out already taken, or no vehicle on loop 1. Those conditions are tested again before
// each attempt.
void ExitFlow::generateQRIS(bool eWalletState, std::uint64_t cycle) {
  // Reads the record afresh at each call, so the screen shows the price and plate of that moment.
  // The e-wallet form keeps the driver informed of the balance that fell short.
  auto show = [&](const std::string& qris, const std::string& qrisMessage) {
    const config::Transaction t = record.current();
    PaymentTexts p = paymentTexts(t);
    p.qris = qris;
    p.qrisMessage = qrisMessage;
    if (eWalletState) {
      showPayment(base::Sprintf("Saldo %s Anda tidak cukup\nSaldo Anda tersisa %s", t.EWalletType,
                                base::FormatRupiah(t.EWalletBalance)),
                  p);
    } else {
      ui->ShowQRIS(kTapOrQris, p.plate, p.in, p.out, p.duration, p.price, p.fine, p.qris, p.qrisMessage, p.total);
    }
  };
  for (int attempt = 0; attempt < kQrisAttempts; ++attempt) {
    if (!record.same(cycle)) return;
    if (flag.GetGateOutState() != config::Ready) {
      log.Warn("generate QRIS stopped. gate out has taken by another process");
      return;
    }
    if (!loop1Occupied()) {
      log.Warn("generate QRIS stopped. loop 1 is not active");
      return;
    }
    const config::Transaction t = record.current();
    const auto generated = client->GenerateQRIS(t.TransactionId, gate.GateID, t.OutDate);
    const std::string& qris = generated.value;
    const base::Error& err = generated.err;
    if (!err) {
      // The cycle is tested inside the update, together with the writes. The temporary record gets
      // the code too, because a card payment releases that record in place of the current one.
      const bool stored = record.withCurrentAndTemporary([&](config::Transaction& c, config::Transaction& temp) {
        if (!record.same(cycle)) return false;
        c.QRIS = qris;
        temp.QRIS = qris;
        return true;
      });
      if (stored) show(qris, kQrisMessage);
      return;
    }
    // Waits up to half a second but leaves early when the cycle ends. Five failures therefore add
    // about 2.5 s of waiting to the time of the requests themselves.
    if (record.waitEnd(cycle, 500ms)) return;
  }
  log.Error("failed generate QRIS for 5x attempts");
  // Replaces the "loading" text, which would otherwise stay up with no task left to fill it.
  if (record.same(cycle)) show("unavailable", "QRIS Tidak tersedia");
}

void ExitFlow::StartXenditChecker(const std::string& trxID) {
  // Binds the checker to the cycle running at this call. A task that was started earlier should
  // pass its own number to the other overload.
  StartXenditChecker(trxID, record.number());
}

void ExitFlow::StartXenditChecker(const std::string& trxID, std::uint64_t cycle) {
  // Read at each start, so a changed setting applies from the next checker on. Zero or a negative
  // value falls back to the default, and exchange makes that warning appear once, not per vehicle.
  std::int64_t seconds = gateNow().ManlessDelayCheckXendit;
  if (seconds <= 0) {
    if (!qrisPeriodWarned_.exchange(true)) {
      log.Warnf("QRIS check period %d s is unusable, checking every %d s", seconds, kDefaultQrisPeriodSeconds);
    }
    seconds = kDefaultQrisPeriodSeconds;
  }
  // Often started on a task of its own: by then its vehicle may be let out or gone, and a checker
  // started for the next cycle would keep asking about a stay that is over.
  auto released = [this, cycle] { return record.same(cycle) && flag.GetTransactionStatus(); };
  if (!record.same(cycle) || released()) return;
  // Both callbacks are needed: released turns false again when the cycle changes, so the first one
  // has to report that end.
  qrisChecker_.Start(
      trxID, std::chrono::seconds(seconds), [this, cycle] { return !record.same(cycle); }, released);
}

// --- the rate set from outside

base::Error ExitFlow::serverSetParkingRateHandler(const api::ParkingRateCommand& c) {
  // Both refusals come before the first write, so a rejected command leaves the record and flags
  // untouched.
  if (!loop1Occupied()) {
    log.Error("security try to set parking rate, but there is no vehicle detected");
    return base::Error("there is no vehicle detected");
  }
  // A rate of 5000 with a fine of 20000 gives 25000 to pay and needs a recognised plate. A sum of
  // 0 skips that condition and leads to the paid step below.
  const std::int64_t amount = c.parkingRate + c.amountFine;
  if (amount > 0 && !record.current().LprDetected) {
    log.Error("security try to set parking rate, but there is no LPR data");
    return base::Error("there is no LPR data, please set LPR first");
  }
  const std::uint64_t cycle = record.number();
  // A leftover 313 would make the help button report a plate mismatch instead of a payment
  // question.
  record.flagsIf(cycle, [](config::Flag& f) { f.SetCheckParkingRateErrorCode(0); });
  PaymentTexts p;
  bool generate = false;
  // Three cases for the code: one supplied by the command is stored and shown, a positive amount
  // without one is marked "loading" and generated here, and with nothing to pay the given value is
  // passed through.
  record.updateIf(cycle, [&](config::Transaction& t) {
    t.TransactionId = c.transactionId;
    t.Price = c.parkingRate;
    t.Fine = c.amountFine;
    if (!c.generateQris && !c.qrisValue.empty()) {
      t.QRIS = c.qrisValue;
      p.qris = c.qrisValue;
      p.qrisMessage = kQrisMessage;
    } else if (amount > 0) {
      generate = true;
      p.qris = "loading";
      p.qrisMessage = "QRIS dalam proses";
    } else {
      p.qris = c.qrisValue;
    }
    t.InDate = c.inDate;
    t.OutDate = c.outDate;
    t.LicensePlate = c.plateNumber;
    t.LprData = c.lprData;
    t.LicensePlateImage = c.plateImage;
    t.VehicleImage = c.vehicleImage;
    t.FaceImage = c.faceImage;
  });
  p.plate = c.plateNumber;
  p.in = c.inDate;
  p.out = c.outDate;
  p.duration = getDuration(c.inDate, c.outDate);
  p.price = base::FormatRupiah(c.parkingRate);
  p.fine = base::FormatRupiah(c.amountFine);
  p.total = base::FormatRupiah(amount);
  // Must follow the update above, since the generation task reads the transaction id from the
  // record.
  if (generate) needQris(p, false);
  if (amount != 0) {
    tasks_.Spawn("set-rate-payment", [this, p, trxId = c.transactionId, cycle] { ratePaymentStep(p, trxId, cycle); });
    // The reply leaves half a second after the payment step was started. It does not report how
    // that step ended.
    std::this_thread::sleep_for(500ms);
    return {};
  }
  tasks_.Spawn("set-rate-paid", [this, cycle] { ratePaidStep(cycle); });
  return {};
}

void ExitFlow::ratePaymentStep(const PaymentTexts& p, const std::string& trxId, std::uint64_t cycle) {
  tasks_.Spawn("payment-screen", [this, p] { showPayment(kTapOrQris, p); });
  // After a press of the help button on the payment screen the driver is waiting to pay cash, so
  // the QRIS announcement is skipped. The type has to be read before it is cleared below.
  if (flag.GetAskHelpType() != "payment_cash")
    playInBackground("./media/v2/silahkan_gunakan_qris_untuk_melakukan_pembayaran.mp3");
  if (!record.same(cycle)) return;
  StartXenditChecker(trxId, cycle);
  record.flagsIf(cycle, [](config::Flag& f) {
    f.SetAskHelpType("");
    // From here on qrScanned accepts a cash code, and the help button asks for a cash payment.
    f.SetParkingRateChecked(true);
  });
  if (!gate.STIDisable) {
    auto sti = cardSession();
    sti.SetParkingPaid(false);
    sti.SetState("deduct");
  }
}

void ExitFlow::ratePaidStep(std::uint64_t cycle) {
  // Doubles as the cycle check: if the vehicle has gone, neither the paid screen nor the release
  // follows.
  if (!record.flagsIf(cycle, [](config::Flag& f) { f.SetParkingRateChecked(true); })) return;
  PaymentTexts p = paymentTexts(record.current());
  p.qris = "unavailable";
  p.qrisMessage = "QRIS Tidak tersedia";
  showPayment("Transaksi sudah dibayar", p);
  gateOutAndRelease(cycle, "qris", /*withCard=*/true);
}

}  // namespace control
