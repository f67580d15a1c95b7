// The exit flow's card side: the rate check of a tapped card, the amount the card session
// deducts, the deduction's result with its records and gate-out, the zero-fee exit, the
// parking-rate result codes and the payment screens.
#include "control/exit_flow.h"

#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "base/gofmt.h"
#include "base/money.h"
#include "base/timetext.h"
#include "control/exit_texts.h"
#include "control/records.h"
#include "control/result_codes.h"
#include "control/service2.h"
#include "control/startup_api.h"
#include "control/wait_watcher.h"
#include "icons/icons.h"
#include "logger/task.h"
#include "metrics/gate.h"
#include "payment/sti.h"

namespace control {

using namespace std::chrono_literals;

namespace {

// Asks of the reader's last deduction at start-up before the open intents are left for later.
constexpr int kLastDeductionAsks = 3;
// The placeholder takes an amount already formatted by FormatRupiah().
constexpr const char* kLowBalance = "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa %s";
constexpr const char* kPayByQris = "Silahkan melakukan pembayaran menggunakan QRIS";
constexpr const char* kTapAgainPrompt = "./media/v2/tap_kembali_kartu_anda.mp3";
constexpr const char* kLowBalancePrompt = "./media/v2/saldo_anda_tidak_cukup.mp3";

// A record the card session may deduct for: a checked rate with something to pay.
bool PayableRecord(const config::Transaction& t) {
  // Every identifying field must be present along with a fee. A negative sum would pass this test,
  // but AmountOf() refuses it.
  return !t.TransactionId.empty() && !t.InDateLocal.empty() && !t.LicensePlate.empty() && t.LprDetected &&
         t.Price + t.Fine != 0;
}

base::Result<std::uint32_t> AmountOf(const config::Transaction& t) {
  // Held in 64 bits so that the range can be checked before narrowing. A price of 5000 with a fine
  // of 2000 gives 7000; a total of 4294967296 is refused, where the narrowed value would have been
  // 0.
  const std::int64_t total = t.Price + t.Fine;
  // The reader takes an unsigned 32-bit amount: anything else is not a fee it can deduct.
  if (total <= 0 || total > std::numeric_limits<std::uint32_t>::max()) {
    return {0, base::Error("invalid amount " + std::to_string(total))};
  }
  return {static_cast<std::uint32_t>(total), {}};
}

// What a failed deduction shows, by the session's error text.
enum class DeductFailure { Nothing, TapPrevious, TapAgainScreen, LowBalance, QrisFallback, TapAgainPrompt };

// The whole text is compared, not a prefix. Any error not in the table ends as the spoken request
// to tap again, so a new code needs a row only when it wants another reaction.
DeductFailure RouteDeductFailure(const std::string& e) {
  static const std::pair<const char*, DeductFailure> kRows[] = {
      {"011007", DeductFailure::Nothing},
      {"011008", DeductFailure::Nothing},
      {"011009", DeductFailure::Nothing},
      {"011005", DeductFailure::TapPrevious},
      {"011006", DeductFailure::TapPrevious},
      {"011010", DeductFailure::TapPrevious},
      {"011002", DeductFailure::TapAgainScreen},
      {"011004", DeductFailure::LowBalance},
      {"011001", DeductFailure::QrisFallback},
      {"011003", DeductFailure::QrisFallback},
      {"read timeout", DeductFailure::QrisFallback},
      {"no-card", DeductFailure::Nothing},
  };
  for (const auto& [text, route] : kRows)
    if (e == text) return route;
  return DeductFailure::TapAgainPrompt;
}

}  // namespace

ExitFlow::ExitFlow(GateContext& c, std::shared_ptr<printer::Printer> printer)
    : Flow(c, std::move(printer)),
      qrisChecker_(log, QrisChecker::Deps{[this](const std::string& trxId) { return client->CheckXenditStatus(trxId); },
                                          [this] { return flag.GetGatePosition(); },
                                          [this] { return cardSession().GetParkingPaid(); }}) {}

void ExitFlow::Stop() {
  // The card session goes first because its callbacks put work on tasks_, which is therefore
  // stopped last.
  cardSession().Stop();
  qrisChecker_.Stop();
  tasks_.Stop();
}

payment::STI ExitFlow::cardSession() {
  // The lock covers only the copy. Callers then work on the session without holding it, and
  // startCardReader() can replace the member under the same lock.
  std::lock_guard<std::mutex> lk(stiMu_);
  return sti_;
}

bool ExitFlow::startCardReader(const api::Pinout& pinout, ManlessService2& service2,
                               LogCSVService& failedTransactions) {
  // These callbacks keep this for as long as the session runs, so the flow has to outlive the
  // session.
  auto r = payment::STI::Initialize(
      pinout.STIKey, pinout.STIPort, [this](const base::Error& e) { paymentSerialErrorHandler(e); },
      [this] { return record.current().LprDetected; },
      [this](const std::string& m, const std::string& c, const std::string& i) { return ui->Alert(m, c, i); },
      payment::Icons{icons::ScannerTidakTerhubung, icons::PembayaranQRIS});
  if (r.err) {
    // No session could be set up. A result that tests true returns false to the caller and leaves
    // the process running; otherwise the process ends with code 1 after a short pause.
    if (SendStartupHelp(*client, gate, kHelpEmoneyScannerDisconnected, log)) return false;
    std::this_thread::sleep_for(100ms);
    ctx.exitProcess(1);
    return true;
  }
  {
    std::lock_guard<std::mutex> lk(stiMu_);
    sti_ = r.value;
  }
  std::string tid = r.value.GetTID(), mid = r.value.GetMID();
  payment::STI& sti = r.value;
  // All callbacks are set before Start(), so the first round of the session already finds them.
  sti.SetSaveFile(
      [this](const std::vector<std::uint8_t>& data, const std::string& path) { return SaveFileCsv(log, data, path); });
  sti.SetLoop1([this] { return loop1Occupied(); });
  sti.SetReadcardCb([this](const std::string& type, const std::string& number, std::uint32_t balance) {
    stiOut(type, number, balance);
  });
  sti.SetDeductCb([this](const std::string& type, const std::string& number, std::uint32_t balance,
                         const std::string& settlement,
                         const base::Error& err) { stiDeductHandler(type, number, balance, settlement, err); });
  sti.SetTransactionStatus([this] { return flag.GetTransactionStatus(); });
  sti.SetTempTransaction([this] { return GetTemporaryData(); });
  // The reader's ids go into the record that is current at start-up.
  record.update(CycleRecord::Current, [&](config::Transaction& t) {
    t.TID = tid;
    t.MID = mid;
  });
  // The journal has to exist before the session starts: stiDeductHandler() and the intent callback
  // use it without a null test.
  startPaymentJournal(sti, service2, failedTransactions);
  sti.Start();
  metrics::DeviceState(metrics::kCardReader, true);
  return true;
}

void ExitFlow::paymentSerialErrorHandler(const base::Error& err) {
  ui->Indicator(true, true, true, true, true, false, true, true, true, true);
  // Marks the reader as down in the metrics before help is asked, because a successful request
  // ends the process.
  metrics::DeviceState(metrics::kCardReader, false);
  log.Errorf("Payment read serial error: %v", err);
  askHelpAndRestart("emergency_emoneyscannerdisconnected", "Emoney scanner tidak terhubung pada %s %s", Refs{},
                    [this] { ui->Alert("Emoney scanner tidak terhubung", "717", icons::ScannerTidakTerhubung); });
}

// --- payment screens

ExitFlow::PaymentTexts ExitFlow::paymentTexts(const config::Transaction& t) {
  PaymentTexts p;
  p.plate = t.LicensePlate;
  p.in = t.InDate;
  p.out = t.OutDate;
  p.duration = getDuration(t.InDate, t.OutDate);
  p.price = base::FormatRupiah(t.Price);
  p.fine = base::FormatRupiah(t.Fine);
  p.total = base::FormatRupiah(t.Price + t.Fine);
  // Without a code the screen gets placeholders. Callers follow up with needQris(), which is
  // handed these same texts.
  if (t.QRIS.empty()) {
    p.qris = "loading";
    p.qrisMessage = "QRIS dalam proses";
  } else {
    p.qris = t.QRIS;
    p.qrisMessage = kQrisMessage;
  }
  return p;
}

void ExitFlow::showPayment(const std::string& message, const PaymentTexts& p) {
  ui->Payment(message, p.plate, p.in, p.out, p.duration, p.price, p.fine, p.qris, p.qrisMessage, p.total);
}

void ExitFlow::showParkingRate(const std::string& message) {
  // Built anew from the current record on each call, so the help button's progress messages appear
  // over the present amounts.
  const PaymentTexts p = paymentTexts(record.current());
  showPayment(message, p);
  needQris(p, false);
}

// --- the card read

void ExitFlow::stiOut(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance) {
  if (!flag.GetEmoneyScannerState()) {
    log.Warn("STI out detected card, but STI is disabled");
    return;
  }
  const std::uint64_t cycle = record.number();
  const config::Transaction t = record.current();
  auto readAgain = [this] {
    if (!gate.STIDisable) cardSession().SetChecked(false);
  };
  if (!t.LprDetected) {
    log.Error("pre-paid card detected, but LPR not detected");
    readAgain();
    return;
  }
  if (!record.claimRateCheck(cycle)) {
    log.Error("pre-paid card detected, but has already checked parking rate");
    readAgain();
    return;
  }
  // Paid for this very stay and not let out (a reset, a crash): released. A payment of another
  // stay with the same card releases nothing; that stay goes the normal way and the back office,
  // which has the earlier payment, says what it owes.
  PaymentJournal* journal = paymentJournal();
  if (auto paid = journal ? journal->Unreleased(cardNumber, record.stay(cycle)) : std::nullopt) {
    releasePaid(*paid, cycle);
    return;
  }
  WaitWatcher watcher(tasks_, record, cycle, ctx.waitLimit.load(), [this] { showCallForHelp(); });
  ui->Wait(base::Sprintf("Memproses biaya parkir\nNOPOL: %s\nID: %s", t.LicensePlate, cardNumber), "");
  // Plain references, not a structured binding: clang 14 (the fuzz build) cannot capture those.
  const auto rates =
      client->CheckParkingRates(gate.GateID, cardNumber, balance, t.LicensePlate, t.LprData, t.InDateLocal);
  const api::ParkingRates& r = rates.value;
  const base::Error& err = rates.err;
  watcher.Done();
  log.Info("transaction id from check parking rate: " + r.trxId);
  if (!record.same(cycle)) {
    log.Error("check parking rate answer ignored: its cycle has ended");
    return;
  }
  if (!r.trxId.empty()) {
    record.updateIf(cycle, [&](config::Transaction& c) {
      c.TransactionId = r.trxId;
      c.TicketId = cardNumber;
    });
  }
  if (err && !checkParkingRateErrorIdentification(err, r.lp, cycle)) {
    log.Error("check parking rate failed");
    if (!gate.STIDisable) {
      auto sti = cardSession();
      sti.SetChecked(false);
      sti.SetState("readcard");
    }
    record.flagsIf(cycle, [](config::Flag& f) {
      f.SetParkingRateChecked(false);
      f.SetCheckParkingRateState(config::Ready);
    });
    return;
  }
  rateAccepted(cycle, r, err, [&](config::Transaction& c) {
    c.CardNumber = cardNumber;
    c.CardType = cardType;
    c.TicketId = cardNumber;
    c.CardBalance = balance;
    storeRate(c, r);
  });
}

void ExitFlow::rateAccepted(std::uint64_t cycle, const api::ParkingRates& r, const base::Error& err,
                            const std::function<void(config::Transaction&)>& store) {
  if (!record.updateIf(cycle, store) ||
      !record.flagsIf(cycle, [](config::Flag& f) { f.SetCheckParkingRateState(config::Done); })) {
    log.Error("check parking rate answer ignored: its cycle has ended");
    return;
  }
  if (err) {
    log.Error("Check parking rate failed");
    checkParkingRateErrorHandler(err, cycle);
    return;
  }
  if (r.pr + r.fine == 0) {
    isFreeParking(0, cycle);
    return;
  }
  PaymentTexts p = paymentTexts(record.current());
  p.plate = r.lp;
  showPayment(kTapOrQris, p);
  needQris(p, false);
  tasks_.Spawn("qris-checker-start", [this, trxId = r.trxId, cycle] { StartXenditChecker(trxId, cycle); });
  // The driver may pay by card as well.
  if (!gate.STIDisable) cardSession().SetState("deduct");
}

void ExitFlow::storeRate(config::Transaction& t, const api::ParkingRates& r) {
  // Leaves the card fields, the ticket id and the plate alone, so a caller may set those before or
  // after it.
  t.InDate = base::TimeStr(r.ti);
  t.OutDate = base::TimeStr(r.to);
  t.Price = r.pr;
  t.Fine = r.fine;
  t.TransactionId = r.trxId;
  t.QRIS = r.qris;
  t.LicensePlateImage = r.lpImage;
  t.VehicleImage = r.vehicleImage;
  t.FaceImage = r.faceImage;
  t.EWalletBalance = r.eWalletBalance;
  t.MemberName = r.nameMember;
  t.EWalletType = r.eWalletType;
  t.IPLAmount = r.iplAmount;
}

// --- the amount to deduct; runs inside the session's round

base::Result<std::uint32_t> ExitFlow::GetTemporaryData() {
  // Nothing is deducted once the vehicle has left the loop, whatever the records say.
  if (!loop1Occupied()) return {0, base::Error("loop 1 no vehicle")};
  return record.withCurrentAndTemporary(
      [this](const config::Transaction& current, config::Transaction& temp) -> base::Result<std::uint32_t> {
        // The temporary record is what gets charged; the current one is only its source. Keeping
        // them apart lets a deduction finish on stable data when the current record is cleared
        // during the session's round.
        const bool currentOk = PayableRecord(current), tempOk = PayableRecord(temp);
        if (!currentOk && !tempOk) {
          log.Info("both transaction not valid");
          return {0, base::Error("temporary session is invalid")};
        }
        // The current record has nothing to pay, but an earlier payable one was kept: the amount
        // still comes from that.
        if (!currentOk) {
          log.Info("there's no temporary session update. new transaction is invalid");
          return AmountOf(temp);
        }
        // A changed fee is taken over before the amount is returned. With 5000 in the temporary
        // record and 7000 in the current one, the copy is made and 7000 is deducted.
        if (!current.Compare(&temp)) {
          log.Info("update temporary data");
          temp.Copy(current);
        }
        return AmountOf(temp);
      });
}

// --- the deduction's result

void ExitFlow::stiDeductHandler(const std::string& cardType, const std::string& cardNumber, std::uint32_t cardBal,
                                const std::string& settlement, const base::Error& err) {
  if (!flag.GetEmoneyScannerState()) {
    log.Warn("STI deduct handler called, but STI is disabled");
    return;
  }
  // The texts come from the temporary record, since that is what the session deducted for.
  const config::Transaction temp = record.snapshot(CycleRecord::Temporary);
  const PaymentTexts texts = paymentTexts(temp);
  log.Infof("temp QRIS: %s", temp.QRIS);
  log.Infof("transaction QRIS: %s", record.current().QRIS);
  if (err) {
    deductFailed(err.Text(), temp, texts);
    return;
  }
  // The money has left the card: the journal holds it from here on, and the settlement row is
  // written. The rest (service 2, the gate-out) leaves the reader's thread so its rounds keep
  // their period; the session reads no card while its cycle's vehicle has paid.
  const Payment paid = journal_->Charged(cardType, cardNumber, cardBal, settlement);
  metrics::Gate().payments.With({"card", "paid"}).Inc();
  // The payment is copied into the task, as this method's arguments end with the callback.
  tasks_.Spawn("card-payment", [this, paid] { deductSucceeded(paid); });
}

void ExitFlow::deductFailed(const std::string& error, const config::Transaction& temp, const PaymentTexts& texts) {
  const DeductFailure failure = RouteDeductFailure(error);
  // Routes without a reaction, such as "no-card", are not counted as failed payments, which keeps
  // idle rounds out of the metric.
  if (failure != DeductFailure::Nothing) metrics::Gate().payments.With({"card", "failed"}).Inc();
  switch (failure) {
    case DeductFailure::Nothing: break;
    case DeductFailure::TapPrevious:
      ui->Alert("Mohon tap kembali kartu sebelumnya", error, icons::TapKartuKembali);
      break;
    case DeductFailure::TapAgainScreen: {
      // The screen gets the record's code as it stands, while needQris() below receives the
      // untouched texts, in which a missing code reads "loading".
      PaymentTexts p = texts;
      p.qris = temp.QRIS;
      p.qrisMessage = kQrisMessage;
      showPayment(kTapOrQris, p);
      needQris(texts, false);  // no code yet: one is generated for the screen
      playInBackground(kTapAgainPrompt);
      break;
    }
    case DeductFailure::LowBalance:
      needQris(texts, false);
      playInBackground(kLowBalancePrompt);
      ui->Alert("Saldo Anda tidak cukup", "612", icons::SaldoTidakCukup);
      // Keeps the alert visible for a second before the payment screen replaces it. The pause runs
      // on the thread that delivered the deduction's result.
      std::this_thread::sleep_for(1s);
      showPayment(base::Sprintf(kLowBalance, base::FormatRupiah(record.current().CardBalance)), texts);
      break;
    case DeductFailure::QrisFallback:
      needQris(texts, false);
      ui->Alert(kPayByQris, "911", icons::PembayaranQRIS);
      std::this_thread::sleep_for(1s);
      // Returns to the payment screen so that the driver has the amounts and the code to scan.
      showPayment(kPayByQris, texts);
      break;
    case DeductFailure::TapAgainPrompt: playInBackground(kTapAgainPrompt); break;
  }
}

void ExitFlow::deductSucceeded(const Payment& paid) {
  const std::uint64_t cycle = paid.Cycle;
  // Another exit path may hold the gate-out, or the vehicle's cycle may have ended (a reset, a
  // close, the vehicle backing off): the payment is reported all the same, and the vehicle is let
  // out when it comes back for the same stay.
  const bool claimed = record.claimGateOut(cycle);
  if (!claimed) {
    if (record.same(cycle)) {
      log.Error(kGateOutTaken);
    } else {
      log.Errorf("card payment of transaction %s taken after its cycle ended: reported, gate not opened", paid.TrxId);
    }
  }
  if (claimed) {
    record.update(CycleRecord::Temporary, [&](config::Transaction& t) {
      t.CardType = paid.CardType;
      t.CardNumber = paid.CardNumber;
      t.CardBalance = paid.Balance;
      t.TicketId = paid.TicketId;
    });
  }
  // The watcher belongs to the payment's cycle: a reset during the report silences it.
  std::optional<WaitWatcher> watcher;
  if (claimed) watcher.emplace(tasks_, record, cycle, ctx.waitLimit.load(), [this] { showCallForHelp(); });
  log.Info("transaction ID: " + paid.TrxId);
  log.Info("card type: " + paid.CardType);
  log.Info("card number: " + paid.CardNumber);
  log.Info("plate number: " + paid.Plate);
  log.Info("settlement: " + paid.Settlement);
  if (claimed) ui->Wait("Proses transaksi", "");
  const auto out = journal_->Report(paid.Id);
  if (watcher) watcher->Done();
  if (!claimed) return;

  const std::string trxId = out.err ? "" : out.value;
  // The cycle is asked before anything is shown: when it ended during the report, the vehicle at
  // the gate now is another cycle's (or the same car served by its new cycle's own steps), and is
  // told nothing of this payment.
  const bool current = record.updateIf(cycle, [&](config::Transaction& t) {
    t.TransactionId = trxId;
    t.PaymentMethod = "Prepaid Card";
  });
  if (!current) {
    log.Errorf("card payment of transaction %s settled after its cycle ended: gate not opened", paid.TrxId);
    return;
  }
  ui->Alert("Transaksi berhasil", "", icons::TransaksiBerhasil);
  record.update(CycleRecord::Temporary, [&](config::Transaction& t) {
    t.TransactionId = trxId;
    t.PaymentMethod = "Prepaid Card";
  });
  // Released only once the barrier was told to open: a crash before leaves the car its payment.
  transactionSuccess(cycle, [this, id = paid.Id] { journal_->Released(id); });
  record.flagsIf(cycle, [](config::Flag& f) { f.SetGateOutState(config::Done); });
}

void ExitFlow::releasePaid(const Payment& paid, std::uint64_t cycle) {
  log.Warnf("card %s paid transaction %s and was not let out: released without a new deduction", paid.CardNumber,
            paid.TrxId);
  if (!record.claimGateOut(cycle)) {
    log.Error(kGateOutTaken);
    return;
  }
  const std::string trxId = paid.GateOutTrxId.empty() ? paid.TrxId : paid.GateOutTrxId;
  // The goodbye screen and the receipt show the vehicle at the gate as this cycle knows it, with
  // what its earlier payment took.
  const config::Transaction now = record.current();
  record.update(CycleRecord::Temporary, [&](config::Transaction& t) {
    t = now;
    t.TransactionId = trxId;
    t.TicketId = paid.TicketId;
    if (t.OutDate.empty()) t.OutDate = paid.OutDate;
    t.Price = paid.Price;
    t.Fine = paid.Fine;
    t.CardType = paid.CardType;
    t.CardNumber = paid.CardNumber;
    t.CardBalance = paid.Balance;
    t.PaymentMethod = "Prepaid Card";
  });
  record.updateIf(cycle, [&](config::Transaction& t) {
    t.TransactionId = trxId;
    t.PaymentMethod = "Prepaid Card";
  });
  record.flagsIf(cycle, [](config::Flag& f) { f.SetCheckParkingRateState(config::Done); });
  if (!record.same(cycle)) {
    log.Errorf("card payment of transaction %s settled after its cycle ended: gate not opened", paid.TrxId);
    return;
  }
  ui->Alert("Transaksi berhasil", "", icons::TransaksiBerhasil);
  transactionSuccess(cycle, [this, id = paid.Id] { journal_->Released(id); });
  record.flagsIf(cycle, [](config::Flag& f) { f.SetGateOutState(config::Done); });
}

PaymentJournal* ExitFlow::paymentJournal() {
  std::lock_guard<std::mutex> lk(stiMu_);
  return journal_.get();
}

void ExitFlow::stayReleased(const Stay& stay) {
  if (PaymentJournal* j = paymentJournal()) j->ReleasedStay(stay);
}

void ExitFlow::vehiclePassed() {
  stayReleased(record.stay(record.number()));
}

void ExitFlow::startPaymentJournal(payment::STI& sti, ManlessService2& service2, LogCSVService& failedTransactions) {
  JournalContext jc;
  jc.gateId = gate.GateID;
  jc.gateOut = [this](const GateOutData& d) {
    auto r = client->GateOut(d.GateId, d.TrxId, d.Settlement, d.PaymentcardType, d.PaymentcardNumber, d.PlateNumber,
                             d.Date, d.Qr);
    if (r.err) metrics::Gate().gateOutsRefused.With({"card"}).Inc();
    return r;
  };
  jc.shareBegin = [&service2] {
    service2.CsvStateWait();
    service2.SetGetCsvState("busy");
  };
  jc.shareEnd = [&service2] { service2.SetGetCsvState("idle"); };
  auto journal =
      std::make_unique<PaymentJournal>(log, kPaymentJournalFile, kSettlementFolder, failedTransactions, std::move(jc));
  {
    // The inputs already run: the release paths read it from their own threads.
    std::lock_guard<std::mutex> lk(stiMu_);
    journal_ = std::move(journal);
  }
  (void)journal_->Load();
  // The reader's last deduction tells what became of the intents a crash left open. A reader slow
  // to answer (a loaded board at start-up) is asked again; one that never answers leaves them open
  // rather than dropping a payment it may have taken.
  std::optional<LastDeduction> last;
  bool answered = false;
  for (int attempt = 0; attempt < kLastDeductionAsks && !answered; ++attempt) {
    auto t = sti.GetLastTransaction();
    if (!t.err) {
      answered = true;
      if (!t.value.Raw.empty())
        last = LastDeduction{t.value.Raw, paymentreader::String(t.value.CardType), t.value.CardNumber,
                             t.value.DeductAmount, t.value.DateTime};
    } else if (paymentreader::IsReaderRefusal(t.err)) {
      answered = true;  // it answered: no deduction on record
    } else {
      log.Warnf("card reader did not tell its last deduction: %s", t.err.Text());
    }
  }
  const std::vector<std::uint64_t> owed = journal_->Reconcile(last, answered);
  if (!owed.empty()) {
    tasks_.Spawn("payment-reports", [this, owed] {
      for (std::uint64_t id : owed) journal_->Report(id);
    });
  }
  sti.SetDeductIntent([this](const std::string& cardType, const std::string& cardNumber, std::uint32_t amount) {
    // Runs inside the session's round: the temporary record is what the session deducts for.
    const config::Transaction t = record.snapshot(CycleRecord::Temporary);
    Payment p;
    p.Cycle = record.number();
    p.TrxId = t.TransactionId;
    // A card's stay is named by the card that checked the rate; another card paying it (the first
    // one was refused) is the one the payment's rows name.
    p.TicketId = !t.CardNumber.empty() && t.TicketId == t.CardNumber ? cardNumber : t.TicketId;
    p.Plate = t.LicensePlate;
    p.InDateLocal = t.InDateLocal;
    p.OutDate = t.OutDate;
    p.CardType = cardType;
    p.CardNumber = cardNumber;
    p.Price = t.Price;
    p.Fine = t.Fine;
    p.Amount = amount;
    journal_->Intend(p);
  });
}

// --- the zero fee

void ExitFlow::isFreeParking(std::int64_t pr, std::uint64_t cycle) {
  // Guards against a release without payment: any positive amount returns before the gate-out is
  // claimed.
  if (pr > 0) return;
  gateOutAndRelease(cycle, "free", /*withCard=*/false);
}

void ExitFlow::gateOutAndRelease(std::uint64_t cycle, const char* counted, bool withCard, const std::string& qr,
                                 const char* paymentMethod) {
  // Tested and taken in one step: two exit paths racing for one vehicle send one gate-out.
  if (!record.claimGateOut(cycle)) {
    log.Error(kGateOutTaken);
    return;
  }
  const config::Transaction t = record.current();
  const std::string cardType = withCard ? t.CardType : "", cardNumber = withCard ? t.CardNumber : "";
  const auto out =
      client->GateOut(gate.GateID, t.TransactionId, "", cardType, cardNumber, t.LicensePlate, t.InDateLocal, qr);
  metrics::Gate().payments.With({counted, out.err ? "failed" : "paid"}).Inc();
  if (out.err) metrics::Gate().gateOutsRefused.With({counted}).Inc();
  if (out.err) {
    // The vehicle stays; staff can be called.
    record.flagsIf(cycle, [](config::Flag& f) { f.SetGateOutState(config::Ready); });
    return;
  }
  if (!record.updateIf(cycle, [&](config::Transaction& c) {
        c.TransactionId = out.value;
        if (paymentMethod) c.PaymentMethod = paymentMethod;
      })) {
    log.Errorf("gate out answer for transaction %s ignored: its cycle has ended", out.value);
    return;
  }
  if (!transactionSuccess(cycle)) return;
  record.flagsIf(cycle, [](config::Flag& f) { f.SetGateOutState(config::Done); });
}

// --- parking-rate result codes

bool ExitFlow::checkParkingRateErrorIdentification(const base::Error& err, const std::string& licensePlate,
                                                   std::uint64_t cycle) {
  log.Infof("plate number gate in: %s", licensePlate);
  const std::string& code = err.Text();
  // A text of another length is not a result code. False ends the rate check and lets the card be
  // tapped again.
  if (code.size() != 3) return false;
  const ResultRow* row = FindResult(ParkingRateResults(), code, gate.Type);
  if (!row) return false;
  // Recorded before the alert: the help button reads it while the alert is on its way.
  if (row->recordsCode) {
    // Kept as a number for the help button, which compares it: "313" becomes 313 and selects the
    // help type for a differing plate.
    const int n = std::stoi(code);
    record.flagsIf(cycle, [n](config::Flag& f) { f.SetCheckParkingRateErrorCode(n); });
  }
  if (*row->message) {
    std::string message = row->message;
    if (row->withPlate) message += "\n" + licensePlate;
    ui->Alert(message, code, *row->icon);
  }
  // True means that the error does not end the exit: the caller stores the rate and then comes
  // back through checkParkingRateErrorHandler().
  return row->continues;
}

// Second half of the code's handling, run once the answer is in the record. The steps below depend
// on that, since they read the prices and balances from there.
void ExitFlow::checkParkingRateErrorHandler(const base::Error& err, std::uint64_t cycle) {
  const std::string& code = err.Text();
  if (code.size() != 3) return;
  const ResultRow* row = FindResult(ParkingRateResults(), code, gate.Type);
  if (!row || !row->continues) return;
  switch (row->further) {
    case Further::Admit:
    // Uses the same table steps as the entry side, but moves the gate-out state and ties the
    // release to this cycle.
    case Further::IplThenAdmit: applyResult(*row, code, &config::Flag::SetGateOutState, cycle); break;
    case Further::SettledGateOut: settledGateOut(cycle); break;
    case Further::PayLowBalance:
    case Further::PayLowEWallet: lowBalancePayment(row->further == Further::PayLowEWallet); break;
    case Further::None: break;
  }
}

void ExitFlow::settledGateOut(std::uint64_t cycle) {
  const config::Transaction t = record.current();
  log.Infof("Parking price: %s", base::FormatRupiah(t.Price));
  PaymentTexts p = paymentTexts(t);
  p.qris = "qris";
  p.qrisMessage = kQrisMessage;
  tasks_.Spawn("payment-screen", [this, p] { showPayment("Tap Kartu atau Scan QRIS Untuk Melakukan Pembayaran", p); });
  tasks_.Spawn("qris-checker-start", [this, trxId = t.TransactionId, cycle] { StartXenditChecker(trxId, cycle); });
  gateOutAndRelease(cycle, "qris", /*withCard=*/true);
}

void ExitFlow::lowBalancePayment(bool eWallet) {
  playInBackground(kLowBalancePrompt);
  const config::Transaction t = record.current();
  // The two cases name different balances: the e-wallet text adds the wallet's type, the card text
  // uses the balance read at the tap.
  const std::string message = eWallet ? base::Sprintf("Saldo %s Anda tidak cukup\nSaldo Anda tersisa %s", t.EWalletType,
                                                      base::FormatRupiah(t.EWalletBalance))
                                      : base::Sprintf(kLowBalance, base::FormatRupiah(t.CardBalance));
  const PaymentTexts p = paymentTexts(t);
  showPayment(message, p);
  // The flag passes on which balance fell short. The code is requested after the screen is up, so
  // the driver sees the reason without waiting for it.
  needQris(p, eWallet);
  // The session still goes to deducting, so the fee can be paid by card as well as by the code.
  if (!gate.STIDisable) cardSession().SetState("deduct");
}

}  // namespace control
