// The exit flow's card side: the rate check of a tapped card, the amount the card session
// deducts, the deduction's result with its records and gate-out, the zero-fee exit, the
// parking-rate result codes and the payment screens.
#include <chrono>
#include <limits>
#include <thread>

#include "base/gofmt.h"
#include "base/money.h"
#include "base/timetext.h"
#include "control/control.h"
#include "control/exit_texts.h"
#include "control/records.h"
#include "control/result_codes.h"
#include "control/service2.h"
#include "control/wait_watcher.h"
#include "icons/icons.h"
#include "logger/task.h"
#include "payment/sti.h"

namespace control {

using namespace std::chrono_literals;

namespace {

constexpr const char* kLowBalance = "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa %s";
constexpr const char* kPayByQris = "Silahkan melakukan pembayaran menggunakan QRIS";
constexpr const char* kTapAgainPrompt = "./media/v2/tap_kembali_kartu_anda.mp3";
constexpr const char* kLowBalancePrompt = "./media/v2/saldo_anda_tidak_cukup.mp3";

// A record the card session may deduct for: a checked rate with something to pay.
bool PayableRecord(const config::Transaction& t) {
  return !t.TransactionId.empty() && !t.InDateLocal.empty() && !t.LicensePlate.empty() && t.LprDetected &&
         t.Price + t.Fine != 0;
}

base::Result<std::uint32_t> AmountOf(const config::Transaction& t) {
  const std::int64_t total = t.Price + t.Fine;
  // The reader takes an unsigned 32-bit amount: anything else is not a fee it can deduct.
  if (total <= 0 || total > std::numeric_limits<std::uint32_t>::max()) {
    return {0, base::Error("invalid amount " + std::to_string(total))};
  }
  return {static_cast<std::uint32_t>(total), {}};
}

// What a failed deduction shows, by the session's error text.
enum class DeductFailure { Nothing, TapPrevious, TapAgainScreen, LowBalance, QrisFallback, TapAgainPrompt };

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

// --- payment screens

Controller::PaymentTexts Controller::paymentTexts(const config::Transaction& t) {
  PaymentTexts p;
  p.plate = t.LicensePlate;
  p.in = t.InDate;
  p.out = t.OutDate;
  p.duration = getDuration(t.InDate, t.OutDate);
  p.price = base::FormatRupiah(t.Price);
  p.fine = base::FormatRupiah(t.Fine);
  p.total = base::FormatRupiah(t.Price + t.Fine);
  if (t.QRIS.empty()) {
    p.qris = "loading";
    p.qrisMessage = "QRIS dalam proses";
  } else {
    p.qris = t.QRIS;
    p.qrisMessage = kQrisMessage;
  }
  return p;
}

void Controller::showPayment(const std::string& message, const PaymentTexts& p) {
  ui->Payment(message, p.plate, p.in, p.out, p.duration, p.price, p.fine, p.qris, p.qrisMessage, p.total);
}

void Controller::showParkingRate(const std::string& message) {
  const PaymentTexts p = paymentTexts(record.current());
  showPayment(message, p);
  needQris(p, false);
}

// --- the card read

void Controller::stiOut(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance) {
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
  WaitWatcher watcher(*this);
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
  if (err && !checkParkingRateErrorIdentification(err, r.lp, cardNumber)) {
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

void Controller::rateAccepted(std::uint64_t cycle, const api::ParkingRates& r, const base::Error& err,
                              const std::function<void(config::Transaction&)>& store) {
  if (!record.updateIf(cycle, store) ||
      !record.flagsIf(cycle, [](config::Flag& f) { f.SetCheckParkingRateState(config::Done); })) {
    log.Error("check parking rate answer ignored: its cycle has ended");
    return;
  }
  if (err) {
    log.Error("Check parking rate failed");
    checkParkingRateErrorHandler(err);
    return;
  }
  if (r.pr + r.fine == 0) {
    isFreeParking(0);
    return;
  }
  PaymentTexts p = paymentTexts(record.current());
  p.plate = r.lp;
  showPayment(kTapOrQris, p);
  needQris(p, false);
  logger::Go("qris-checker-start", [this, trxId = r.trxId] { StartXenditChecker(trxId); });
  // The driver may pay by card as well.
  if (!gate.STIDisable) cardSession().SetState("deduct");
}

void Controller::storeRate(config::Transaction& t, const api::ParkingRates& r) {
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

base::Result<std::uint32_t> Controller::GetTemporaryData() {
  if (!loop1Occupied()) return {0, base::Error("loop 1 no vehicle")};
  return record.withCurrentAndTemporary(
      [this](const config::Transaction& current, config::Transaction& temp) -> base::Result<std::uint32_t> {
        const bool currentOk = PayableRecord(current), tempOk = PayableRecord(temp);
        if (!currentOk && !tempOk) {
          log.Info("both transaction not valid");
          return {0, base::Error("temporary session is invalid")};
        }
        if (!currentOk) {
          log.Info("there's no temporary session update. new transaction is invalid");
          return AmountOf(temp);
        }
        if (!current.Compare(&temp)) {
          log.Info("update temporary data");
          temp.Copy(current);
        }
        return AmountOf(temp);
      });
}

// --- the deduction's result

void Controller::stiDeductHandler(const std::string& cardType, const std::string& cardNumber, std::uint32_t cardBal,
                                  const std::string& settlement, const base::Error& err) {
  if (!flag.GetEmoneyScannerState()) {
    log.Warn("STI deduct handler called, but STI is disabled");
    return;
  }
  const std::uint64_t cycle = record.number();
  const config::Transaction temp = record.snapshot(CycleRecord::Temporary);
  const PaymentTexts texts = paymentTexts(temp);
  log.Infof("temp QRIS: %s", temp.QRIS);
  log.Infof("transaction QRIS: %s", record.current().QRIS);
  if (err) {
    deductFailed(err.Text(), temp, texts);
    return;
  }
  deductSucceeded(cardType, cardNumber, cardBal, settlement, cycle);
}

void Controller::deductFailed(const std::string& error, const config::Transaction& temp, const PaymentTexts& texts) {
  switch (RouteDeductFailure(error)) {
    case DeductFailure::Nothing: break;
    case DeductFailure::TapPrevious:
      ui->Alert("Mohon tap kembali kartu sebelumnya", error, icons::TapKartuKembali);
      break;
    case DeductFailure::TapAgainScreen: {
      PaymentTexts p = texts;
      p.qris = temp.QRIS;
      p.qrisMessage = kQrisMessage;
      showPayment(kTapOrQris, p);
      playInBackground(kTapAgainPrompt);
      break;
    }
    case DeductFailure::LowBalance:
      needQris(texts, false);
      playInBackground(kLowBalancePrompt);
      ui->Alert("Saldo Anda tidak cukup", "612", icons::SaldoTidakCukup);
      std::this_thread::sleep_for(1s);
      showPayment(base::Sprintf(kLowBalance, base::FormatRupiah(record.current().CardBalance)), texts);
      break;
    case DeductFailure::QrisFallback:
      needQris(texts, false);
      ui->Alert(kPayByQris, "911", icons::PembayaranQRIS);
      std::this_thread::sleep_for(1s);
      showPayment(kPayByQris, texts);
      break;
    case DeductFailure::TapAgainPrompt: playInBackground(kTapAgainPrompt); break;
  }
}

void Controller::deductSucceeded(const std::string& cardType, const std::string& cardNumber, std::uint32_t cardBal,
                                 const std::string& settlement, std::uint64_t cycle) {
  // The money has left the card: from here on every step leaves a record of it.
  config::Transaction paid = record.update(CycleRecord::Temporary, [&](config::Transaction& t) {
    t.CardType = cardType;
    t.CardNumber = cardNumber;
    t.CardBalance = cardBal;
    return t;
  });
  const std::string rate = std::to_string(paid.Price), fine = std::to_string(paid.Fine);
  const std::string total = std::to_string(paid.Price + paid.Fine);
  const std::string file = SettlementFileName(gate.GateID, std::chrono::system_clock::now());
  SettlementData row{paid.TransactionId, paid.TicketId, paid.OutDate, cardType, cardNumber, rate, fine, total,
                     settlement,         file};
  saveSettlement(row);

  if (!record.claimGateOut(cycle)) {
    log.Error(kGateOutTaken);
    return;
  }
  WaitWatcher watcher(*this);
  log.Info("transaction ID: " + paid.TransactionId);
  log.Info("card type: " + cardType);
  log.Info("card number: " + cardNumber);
  log.Info("plate number: " + paid.LicensePlate);
  log.Info("settlement: " + settlement);
  ui->Wait("Proses transaksi", "");

  service2->CsvStateWait();
  service2->SetGetCsvState("busy");
  const GateOutData pending{gate.GateID,
                            paid.TransactionId,
                            settlement,
                            cardType,
                            cardNumber,
                            paid.LicensePlate,
                            paid.InDateLocal,
                            "",
                            rate,
                            fine,
                            total};
  // Only a row this exit wrote may be taken out again: never an earlier exit's unsent one.
  const bool written = !failedTransactions->WriteData(pending);
  const auto out = client->GateOut(gate.GateID, paid.TransactionId, settlement, cardType, cardNumber, paid.LicensePlate,
                                   paid.InDateLocal, "");
  const std::string& trxId = out.value;
  const base::Error& gateOutErr = out.err;
  if (!gateOutErr && written) failedTransactions->RemoveLastData(pending);
  service2->SetGetCsvState("idle");
  watcher.Done();

  ui->Alert("Transaksi berhasil", "", icons::TransaksiBerhasil);
  record.update(CycleRecord::Temporary, [&](config::Transaction& t) {
    t.TransactionId = trxId;
    t.PaymentMethod = "Prepaid Card";
  });
  const bool current = record.updateIf(cycle, [&](config::Transaction& t) {
    t.TransactionId = trxId;
    t.PaymentMethod = "Prepaid Card";
  });
  if (!current) {
    // The paying vehicle's cycle was ended (an operator reset): the barrier is not opened for
    // whoever stands there now; the payment is on record either way.
    log.Errorf("card payment of transaction %s settled after its cycle ended: gate not opened", paid.TransactionId);
    return;
  }
  transactionSuccess();
  record.flagsIf(cycle, [](config::Flag& f) { f.SetGateOutState(config::Done); });
}

void Controller::recoverSettlement(payment::STI& sti) {
  auto last = sti.GetLastTransaction();
  if (last.err || last.value.Raw.empty()) return;
  const paymentreader::Transaction& t = last.value;
  const auto now = std::chrono::system_clock::now();
  // Only a recent deduction: an older one's files may have been cleared away since.
  if (t.DateTime > now + 1h || t.DateTime < now - 24h) return;
  const std::vector<std::string> files = {SettlementFileName(gate.GateID, t.DateTime),
                                          SettlementFileName(gate.GateID, t.DateTime + 24h),
                                          SettlementFileName(gate.GateID, now)};
  if (SettlementOnRecord(kSettlementFolder, files, t.Raw)) return;
  const std::string amount = std::to_string(t.DeductAmount);
  SettlementData row{"",
                     "",
                     base::TimeStr(t.DateTime),
                     paymentreader::String(t.CardType),
                     t.CardNumber,
                     amount,
                     "0",
                     amount,
                     t.Raw,
                     files.back()};
  log.Warn("settlement recovered from the card reader's last deduction: " + t.Raw);
  saveSettlement(row);
}

void Controller::saveSettlement(const SettlementData& row) {
  std::lock_guard<std::mutex> lk(settlementMu_);
  unsavedSettlements_.push_back(row);
  size_t saved = 0;
  for (const auto& r : unsavedSettlements_) {
    if (auto e = SaveSettlementData(log, kSettlementFolder, r.CodeIdentifier, r)) {
      log.Errorf("Failed to save settlement data: %s", e.Text());
      break;
    }
    if (&r != &unsavedSettlements_.back())
      log.Warn("settlement row saved after an earlier failed write: " + r.Settlement);
    ++saved;
  }
  unsavedSettlements_.erase(unsavedSettlements_.begin(), unsavedSettlements_.begin() + static_cast<long>(saved));
  if (!unsavedSettlements_.empty())
    log.Errorf("%d settlement rows kept in memory until the disk takes them", unsavedSettlements_.size());
}

// --- the zero fee

void Controller::isFreeParking(std::int64_t pr) {
  if (pr > 0) return;
  const std::uint64_t cycle = record.number();
  if (!record.claimGateOut(cycle)) {
    log.Error(kGateOutTaken);
    return;
  }
  const config::Transaction t = record.current();
  auto [trxId, err] = client->GateOut(gate.GateID, t.TransactionId, "", "", "", t.LicensePlate, t.InDateLocal, "");
  finishGateOut(cycle, trxId, err);
}

void Controller::finishGateOut(std::uint64_t cycle, const std::string& trxId, const base::Error& err) {
  if (err) {
    // The vehicle stays; staff can be called.
    record.flagsIf(cycle, [](config::Flag& f) { f.SetGateOutState(config::Ready); });
    return;
  }
  if (!record.updateIf(cycle, [&](config::Transaction& t) { t.TransactionId = trxId; })) {
    log.Errorf("gate out answer for transaction %s ignored: its cycle has ended", trxId);
    return;
  }
  transactionSuccess();
  record.flagsIf(cycle, [](config::Flag& f) { f.SetGateOutState(config::Done); });
}

// --- parking-rate result codes

bool Controller::checkParkingRateErrorIdentification(const base::Error& err, const std::string& licensePlate,
                                                     const std::string& /*ticketID*/) {
  log.Infof("plate number gate in: %s", licensePlate);
  const std::string& code = err.Text();
  if (code.size() != 3) return false;
  const ResultRow* row = FindResult(ParkingRateResults(), code, gate.Type);
  if (!row) return false;
  // Recorded before the alert: the help button reads it while the alert is on its way.
  if (row->recordsCode) flag.SetCheckParkingRateErrorCode(std::stoi(code));
  if (*row->message) {
    std::string message = row->message;
    if (row->withPlate) message += "\n" + licensePlate;
    ui->Alert(message, code, *row->icon);
  }
  return row->continues;
}

void Controller::checkParkingRateErrorHandler(const base::Error& err) {
  const std::string& code = err.Text();
  if (code.size() != 3) return;
  const ResultRow* row = FindResult(ParkingRateResults(), code, gate.Type);
  if (!row || !row->continues) return;
  switch (row->further) {
    case Further::Admit:
    case Further::IplThenAdmit: applyResult(*row, code, &config::Flag::SetGateOutState); break;
    case Further::SettledGateOut: settledGateOut(); break;
    case Further::PayLowBalance:
    case Further::PayLowEWallet: lowBalancePayment(row->further == Further::PayLowEWallet); break;
    case Further::None: break;
  }
}

void Controller::settledGateOut() {
  const std::uint64_t cycle = record.number();
  const config::Transaction t = record.current();
  log.Infof("Parking price: %s", base::FormatRupiah(t.Price));
  PaymentTexts p = paymentTexts(t);
  p.qris = "qris";
  p.qrisMessage = kQrisMessage;
  logger::Go("payment-screen", [this, p] { showPayment("Tap Kartu atau Scan QRIS Untuk Melakukan Pembayaran", p); });
  if (!record.claimGateOut(cycle)) {
    log.Error(kGateOutTaken);
    return;
  }
  auto [trxId, err] =
      client->GateOut(gate.GateID, t.TransactionId, "", t.CardType, t.CardNumber, t.LicensePlate, t.InDateLocal, "");
  finishGateOut(cycle, trxId, err);
}

void Controller::lowBalancePayment(bool eWallet) {
  playInBackground(kLowBalancePrompt);
  const config::Transaction t = record.current();
  const std::string message = eWallet ? base::Sprintf("Saldo %s Anda tidak cukup\nSaldo Anda tersisa %s", t.EWalletType,
                                                      base::FormatRupiah(t.EWalletBalance))
                                      : base::Sprintf(kLowBalance, base::FormatRupiah(t.CardBalance));
  const PaymentTexts p = paymentTexts(t);
  showPayment(message, p);
  needQris(p, eWallet);
  if (!gate.STIDisable) cardSession().SetState("deduct");
}

}  // namespace control
