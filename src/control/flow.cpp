// The entry flow and the steps the exit flow shares: plate check, credentials (card, ticket
// button, QR ticket), gate-in, ticket printing and the admission.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "base/money.h"
#include "base/timetext.h"
#include "control/control.h"
#include "control/wait_watcher.h"
#include "icons/icons.h"
#include "logger/task.h"
#include "payment/sti.h"
#include "printer/printer.h"

namespace control {

using namespace std::chrono_literals;

namespace {

const char* const kAcceptedCards[] = {"BCA Flazz", "BRI Brizzi", "BNI Tapcash", "Mandiri E-Money"};

}  // namespace

namespace {

// A plate check that failed before any result code: no answer, or one that is not readable.
bool NoResultCode(const base::Error& err) {
  const std::string& t = err.Text();
  if (t == "911" || t == "912") return true;
  return t.size() != 3 || !std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

Controller::GateInData Controller::gateInData() {
  const config::Transaction t = record.current();
  return {t.LprData, t.TransactionId, t.LicensePlate, t.InDateLocal};
}

bool Controller::storeGateIn(const api::GateInResult& r, const std::string* trxId, std::uint64_t cycle) {
  return record.updateIf(cycle, [&](config::Transaction& t) {
    if (trxId) t.TransactionId = *trxId;
    t.TicketId = r.ticketId;
    t.LicensePlateImage = r.lpImage;
    t.VehicleImage = r.vhImage;
    t.FaceImage = r.fcImage;
    t.LicensePlate = r.plateNumber;
    t.MemberName = r.nameMember;
    t.IPLAmount = r.iplAmount;
  });
}

void Controller::checkLPR() {
  const std::uint64_t cycle = record.number();
  if (!record.claimPlateCheck(cycle)) {
    log.Error("LPR has taken by another process");
    return;
  }
  std::string stamp = base::GetTimeStr();
  std::string plate;
  record.updateIf(cycle, [&](config::Transaction& t) {
    t.InDateLocal = stamp;
    if (isIn()) t.InDate = stamp;
    plate = t.LicensePlate;
  });
  log.Infof("in date local: %s", stamp);
  WaitWatcher watcher(tasks_, waitLimit.load(), [this] { showCallForHelp(); });
  ui->Wait("Sedang membaca plat nomor kendaraan, mohon tunggu.", "");
  // References, not a structured binding: the lambdas below capture them (clang 14 cannot).
  const auto check = client->CheckLPR(gate.GateID, gate.Type, gate.VehicleType, plate, stamp);
  const api::LprCheck& r = check.value;
  const base::Error& err = check.err;
  watcher.Done();
  if (!record.same(cycle)) {
    log.Error("check LPR answer ignored: its cycle has ended");
    return;
  }
  if (!loop1Occupied()) {
    log.Error("check LPR not valid because no vehicle detected");
    flag.SetLPRCheckedStatus(false);
    flag.SetCheckLprState(config::Ready);
    ui->Standby();
    return;
  }
  bool stored = record.updateIf(cycle, [&](config::Transaction& t) {
    t.LprDetected = r.lprDetected;
    t.LprData = r.lprData;
    t.TransactionId = r.trxId;
    t.IsMember = r.isMember;
    t.IsMembership = r.isMembership;
    t.LicensePlate = r.plateNumber;
    t.MemberName = r.nameMember;
    t.LicensePlateImage = r.lpImage;
    t.VehicleImage = r.vehicleImage;
    t.FaceImage = r.faceImage;
    if (!r.inDate.empty()) t.InDate = r.inDate;
    if (!r.outDate.empty()) t.OutDate = r.outDate;
    t.IPLAmount = r.iplAmount;
  });
  if (!stored) {
    log.Error("check LPR answer ignored: its cycle has ended");
    return;
  }
  if (r.lprDetected) {
    tracking.ReachMilestone(config::TRACKING_STEP_1,
                            err ? std::optional<std::string>(err.Text()) : std::optional<std::string>());
  }
  if (err && NoResultCode(err)) {
    // The driver would otherwise wait on the reading screen with no word; no state changes.
    if (!watcher.Fired()) showCallForHelp();
    return;
  }
  if (err) lprErrorHandler(err, cycle);
}

void Controller::showCallForHelp() {
  ui->Alert("Silakan tekan tombol bantuan untuk memanggil petugas", "911", icons::TekanTombolBantuan);
}

void Controller::ticketButtonHandler() {
  std::lock_guard<std::mutex> lk(ticketMu_);
  if (ticketBusy_.exchange(true)) {
    log.Warn("ticket button is being handled, skip");
    return;
  }
  if (ticketTask_.joinable()) ticketTask_.join();  // the previous press, already finished
  ticketTask_ = logger::Spawn("ticket-button", [this] {
    ticketButton();
    ticketBusy_.store(false);
  });
}

void Controller::waitTicketButton() {
  std::lock_guard<std::mutex> lk(ticketMu_);
  if (ticketTask_.joinable() && ticketTask_.get_id() != std::this_thread::get_id()) ticketTask_.join();
}

void Controller::ticketButton() {
  if (!flag.GetTicketButtonState()) {
    log.Warn("Ticket button disabled, skip");
    return;
  }
  if (isOut()) {
    if (!flag.GetTransactionStatus()) return;
    if (flag.GetPrintedStatus()) {
      log.Error("ticket already been printed");
      return;
    }
    flag.SetPrintedStatus(true);
    printTicket();
    return;
  }
  if (!isIn()) return;
  if (flag.GetTransactionStatus()) {
    log.Error("ticket already been printed");
    return;
  }
  const std::uint64_t cycle = record.number();
  GateInAsk a;
  a.credType = "ticket";
  a.storeTrxId = true;
  a.printsTicket = true;
  const config::Transaction t = record.current();
  a.data = {t.LprData, t.TicketId.empty() ? t.TransactionId : t.TicketId, t.LicensePlate, t.InDateLocal};
  if (!t.LprDetected) {
    log.Error("LPR not detected");
    return;
  }
  a.waitText = "Transaksi sedang diproses. Mohon tunggu...";
  gateIn(a, cycle);
}

void Controller::gateIn(const GateInAsk& a, std::uint64_t cycle) {
  if (!flag.ClaimGateIn()) {
    const char* busy = "gate in process is taken by another process";
    a.busyIsInfo ? log.Info(busy) : log.Error(busy);
    return;
  }
  if (a.waitText) ui->Wait(a.waitText, "");
  const GateInData& d = a.data;
  auto [r, err] =
      client->GateIn(gate.GateID, a.credType, a.credData, gate.VehicleType, d.lprData, d.trxId, d.plate, d.inDateLocal);
  if (a.sentLine) log.Info(a.sentLine);
  const bool admitCode = err && (err.Text() == "120" || err.Text() == "121");
  if (err && !(admitCode && a.admitCodesKeepRecord)) {
    if (!record.same(cycle)) {
      log.Errorf("gate in answer %s ignored: its cycle has ended", err.Text());
      if (admitCode) client->CancelGateIn(d.trxId, gate.GateID);
      return;
    }
    gateInErrorHandler(err, cycle);
    record.flagsIf(cycle, [](config::Flag& f) { f.SetGateInState(config::Ready); });
    return;
  }
  if (!storeGateIn(r, a.storeTrxId ? &d.trxId : nullptr, cycle)) {
    // The vehicle that asked is gone: the gate-in made for it is taken back.
    log.Errorf("gate in answer for transaction %s ignored: its cycle has ended", d.trxId);
    client->CancelGateIn(d.trxId, gate.GateID);
    return;
  }
  if (err) {
    gateInErrorHandler(err, cycle);
    return;
  }
  if (a.printsTicket) {
    if (printTicket()) return;
    flag.SetPrintedStatus(true);
  }
  admit(cycle);
}

void Controller::admit(std::uint64_t cycle) {
  if (!transactionSuccess(cycle)) return;
  std::this_thread::sleep_for(1s);
  record.finishGateIn(cycle);
}

base::Error Controller::serverNfcInHandler(std::int64_t status, const std::string& raw, const std::string& cardType,
                                           const std::string& cardNumber) {
  if (status == 0) {
    ui->Alert("Silahkan tempelkan kembali kartu Anda", "", icons::TapKartuKembali);
    playInBackground("./media/v2/tap_kembali_kartu_anda.mp3");
    return {};
  }
  log.Info("Got NFC: " + raw + " | " + cardType + " | " + cardNumber);
  bool accepted = false;
  for (const char* t : kAcceptedCards) accepted = accepted || cardType == t;
  if (!accepted) {
    ui->Alert("Kartu prepaid yang Anda gunakan tidak didukung oleh sistem", "420", icons::KartuTidakDidukung);
    return {};
  }
  log.Info("card type: " + cardType);
  if (!loop1Occupied()) {
    log.Info("detected card number, but no vehicle detected");
    return {};
  }
  if (!record.current().LprDetected) {
    log.Info("detected card number, but LPR not detected");
    return {};
  }
  if (flag.GetTransactionStatus()) {
    log.Info("detected card number, but transaction already created");
    return {};
  }
  stiIn(cardType, cardNumber, 0);
  return {};
}

base::Error Controller::serverUpdateNfcStatusHandler(std::int64_t status) {
  if (status > 0) {
    flag.SetNFCLastUpdate(base::GetTimestamp());
    return {};
  }
  return base::Error("status should be 1");
}

void Controller::stiIn(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance) {
  if (!flag.GetNFCScannerState()) {
    log.Warn("NFC detected card, but NFC is disabled");
    return;
  }
  log.Infof("detected card type: %s | number: %s | balance: Rp %d \n", cardType, cardNumber, balance);
  const std::uint64_t cycle = record.number();
  GateInAsk a;
  a.credType = "paymentcard";
  a.credData = cardNumber;
  a.data = gateInData();
  if (flag.GetTransactionStatus()) {
    log.Error("detected card number, but transaction already created");
    return;
  }
  a.waitText = "Proses transaksi";
  gateIn(a, cycle);
}

void Controller::qrHandler(const std::string& data) {
  if (!flag.GetQRScannerState()) {
    log.Warn("QR scanner is disabled");
    return;
  }
  if (flag.GetTransactionStatus()) {
    log.Error("QR not executed. transaction already exist");
    return;
  }
  if (isIn()) {
    qrHandlerIn(data);
  } else if (isOut()) {
    qrHandlerOut(data);
  }
}

void Controller::qrScannerLost() {
  ui->Indicator(false, false, false, false, false, false, false, false, false, false);
  ui->Alert("Pemindai QR tidak terhubung\nSilahkan hubungi petugas", "715", icons::ScannerTidakTerhubung);
  log.Error("qr disconnected");
  askHelpAndRestart("emergency_qrscannerdisconnected", "Pemindai QR tidak terhubung pada %s %s", currentRefs());
}

void Controller::qrHandlerIn(const std::string& data) {
  if (!loop1Occupied()) return;
  if (flag.GetIPLSoundPlay()) {
    log.Error("QR detected, IPL sound is playing");
    return;
  }
  const std::uint64_t cycle = record.number();
  GateInAsk a;
  a.busyIsInfo = true;
  a.credType = "ticket";
  a.credData = data;
  a.data = gateInData();
  a.storeTrxId = true;
  a.admitCodesKeepRecord = true;
  a.sentLine = "QR sent";
  gateIn(a, cycle);
}

base::Error Controller::printTicket() {
  if (!flag.GetPrinterState()) {
    log.Warn("Printer disabled, skip printing");
    return {};
  }
  // An exit ticket paid by card prints the paid record; every other ticket the current one.
  config::Transaction src;
  if (isOut()) src = record.snapshot(CycleRecord::Ticket);
  if (src.CardType.empty()) src = record.current();
  const std::string ticketId = src.TicketId, inDate = src.InDate, outDate = src.OutDate, plate = src.LicensePlate;
  const std::string price = base::FormatRupiah(src.Price + src.Fine);
  const std::string cardNumber = src.CardNumber, cardType = src.CardType, tid = src.TID, mid = src.MID;
  const std::uint32_t cardBalance = src.CardBalance;
  const std::string method = src.PaymentMethod.empty() ? "by system" : src.PaymentMethod;
  std::string gateName = gate.Name + " " + gate.Type;
  std::string balance = base::FormatRupiah(cardBalance);

  // The print finishes on its own task even when we stop waiting for it.
  auto result = std::make_shared<std::promise<base::Error>>();
  auto future = result->get_future();
  if (isIn()) {
    log.Info("print time in: " + inDate);
    tasks_.Spawn("print",
                 [result, p = ticketPrinter, ticketId, name = gate.Name, inDate, plate, location = gate.LocationName] {
                   result->set_value(p->WriteIn(ticketId, name, inDate, plate, location, ticketId));
                 });
  } else {
    std::string duration = getDuration(inDate, outDate);
    log.Info("print time in: " + inDate + " | " + "time out:" + outDate);
    tasks_.Spawn("print", [=, p = ticketPrinter, vehicleType = gate.VehicleType] {
      result->set_value(p->WriteOut(method, ticketId, gateName, inDate, outDate, duration, price, vehicleType, plate,
                                    balance, cardNumber.empty() ? "-" : cardNumber, cardType.empty() ? "-" : cardType,
                                    tid, mid));
    });
  }
  base::Error err;
  if (future.wait_for(2s) != std::future_status::ready) {
    log.Error("print operation timed out");
    err = base::Error("print operation timed out");
  } else {
    err = future.get();
    if (err) log.Errorf("print operation error: %v", err);
  }
  if (err) {
    printFailure();
    return err;
  }
  log.Info("print operation success");
  flag.SetPrintedStatus(true);
  record.clear(CycleRecord::Ticket);
  return {};
}

void Controller::printFailure() {
  if (isIn()) {
    client->CancelGateIn(record.current().TransactionId, gate.GateID);
    // The gate-in is taken back, so the prepaid card the alert asks for can make a new one.
    flag.SetGateInState(config::Ready);
    ui->Alert("Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!", "419",
              icons::GagalCetakStrukIn);
  } else {
    ui->Alert("Struk gagal dicetak\nSedang memanggil petugas", "419", icons::GagalCetakStrukOut);
  }
  if (!flag.GetPrinterState()) {
    log.Warn("Printer disabled, skip AskHelp");
    return;
  }
  askHelpNow("emergency_printer", "Terjadi Error Printer di %s %s", currentRefs());
}

std::string Controller::getDuration(const std::string& inDate, const std::string& outDate) {
  auto in = base::ParseWallTime(inDate);
  if (in.err) {
    log.Error("Fail to parse time IN");
    return "";
  }
  auto out = base::ParseWallTime(outDate);
  if (out.err) {
    log.Error("Fail to parse time OUT");
    return "";
  }
  return base::ParkingDurationText(out.value - in.value);
}

bool Controller::transactionSuccess(std::uint64_t cycle, std::function<void()> opened) {
  // Claimed first: the release of an ended cycle must not open the barrier for whoever is next.
  if (!record.flagsIf(cycle, [](config::Flag& f) { f.SetTransactionStatus(true); })) {
    log.Error("transaction success ignored: its cycle has ended");
    return false;
  }
  tasks_.Spawn("open-gate", [this, opened = std::move(opened)] {
    openGate();
    if (opened) opened();
  });
  cycleMonitor->Stop("finish");
  tracking.ReachMilestone(config::TRACKING_STEP_2);

  // An exit paid by card succeeds on the temporary record, which the ticket print then uses.
  const bool useTemp = isOut() && !record.snapshot(CycleRecord::Temporary).CardType.empty();
  const config::Transaction src = useTemp ? record.promoteTemporary() : record.current();
  std::string cardBalance;
  if (useTemp) {
    log.Info("temp transaction success " + src.TransactionId);
    if (src.PaymentMethod == "Prepaid Card") cardBalance = base::FormatRupiah(src.CardBalance);
  } else {
    log.Info("transaction success " + src.TransactionId);
  }
  const std::string plate = src.LicensePlate, in = src.InDate, out = src.OutDate;
  const std::string priceText = "Rp " + std::to_string(src.Price);
  const std::string total = base::FormatRupiah(src.Price + src.Fine);
  const std::string lpImg = src.LicensePlateImage, vhImg = src.VehicleImage, fcImg = src.FaceImage;
  const std::string member = src.MemberName;
  std::string duration = getDuration(in, out);
  if (isOut() && !gate.STIDisable && flag.GetEmoneyScannerState()) {
    tasks_.Spawn("sti-checked", [this] {
      auto sti = cardSession();
      sti.SetChecked(true);
      sti.SetState("readcard");
    });
  }
  log.Info("transaction:  | " + plate + " | " + in + " | " + out + " | " + priceText);
  if (isIn()) {
    ui->GateIn("Selamat Datang", member, plate, in, lpImg, vhImg, fcImg);
    playInBackground("./media/v2/selamat_datang.mp3");
  } else if (isOut()) {
    ui->GateOut("Selamat Jalan", member, cardBalance, plate, in, out, priceText, total, duration, lpImg, vhImg, fcImg);
    playInBackground("./media/v2/selamat_jalan.mp3");
  }
  record.clear(CycleRecord::Temporary);
  return true;
}

}  // namespace control
