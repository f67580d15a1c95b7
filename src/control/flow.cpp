// The steps both gate types share: plate check, credentials (card, ticket button, QR ticket),
// gate-in, ticket printing, the release, the result codes and the help button.
#include "control/flow.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "base/money.h"
#include "base/timetext.h"
#include "control/wait_watcher.h"
#include "icons/icons.h"

namespace control {

using namespace std::chrono_literals;

namespace {

// Compared character by character with the type the reader reports, so spelling, spaces and case
// matter.
const char* const kAcceptedCards[] = {"BCA Flazz", "BRI Brizzi", "BNI Tapcash", "Mandiri E-Money"};
const std::string kMedia = "./media/v2/";

// A plate check that failed before any result code: no answer, or one that is not readable.
bool NoResultCode(const base::Error& err) {
  const std::string& t = err.Text();
  // These two have the form of result codes but count as no answer. "313" gives false here, while
  // an empty text, "timeout" and "911" give true.
  if (t == "911" || t == "912") return true;
  return t.size() != 3 || !std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

Flow::Flow(GateContext& c, std::shared_ptr<printer::Printer> printer)
    : UsesGate(c), ticketPrinter(std::move(printer)) {}

Flow::GateInData Flow::gateInData() {
  // One snapshot supplies the four values, so they fit together. They are filled by position and
  // must stay in the order of the struct's members.
  const config::Transaction t = record.current();
  return {t.LprData, t.TransactionId, t.LicensePlate, t.InDateLocal};
}

// Returns false when the cycle has ended, which gateIn answers by cancelling the gate-in. A null
// trxId keeps the transaction id already on record.
bool Flow::storeGateIn(const api::GateInResult& r, const std::string* trxId, std::uint64_t cycle) {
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

// Claims the check, asks the server, stores the answer and only then acts on its error code. The
// request blocks, so cycle and vehicle are tested again once it returns.
void Flow::checkLPR() {
  const std::uint64_t cycle = record.number();
  if (!record.claimPlateCheck(cycle)) {
    log.Error("LPR has taken by another process");
    return;
  }
  // One stamp serves the record, the gate type's own hook and the request, so the three cannot
  // differ by a second.
  std::string stamp = base::GetTimeStr();
  std::string plate;
  record.updateIf(cycle, [&](config::Transaction& t) {
    t.InDateLocal = stamp;
    stampPlateCheck(t, stamp);
    plate = t.LicensePlate;
  });
  log.Infof("in date local: %s", stamp);
  WaitWatcher watcher(tasks_, record, cycle, ctx.waitLimit.load(), [this] { showCallForHelp(); });
  ui->Wait("Sedang membaca plat nomor kendaraan, mohon tunggu.", "");
  // References, not a structured binding: the lambdas below capture them (clang 14 cannot).
  const auto check = client->CheckLPR(gate.GateID, gate.Type, gate.VehicleType, plate, stamp);
  const api::LprCheck& r = check.value;
  const base::Error& err = check.err;
  watcher.Done();
  // Tested before the loop: with the cycle over, the flags belong to the next vehicle and must not
  // be reset from here.
  if (!record.same(cycle)) {
    log.Error("check LPR answer ignored: its cycle has ended");
    return;
  }
  if (!loop1Occupied()) {
    log.Error("check LPR not valid because no vehicle detected");
    // The cycle still runs but its vehicle is off the loop. Setting the state back to Ready lets
    // the plate check be claimed again.
    record.flagsIf(cycle, [](config::Flag& f) {
      f.SetLPRCheckedStatus(false);
      f.SetCheckLprState(config::Ready);
    });
    ui->Standby();
    return;
  }
  // Stored before the error is handled, because the result steps read the record: the IPL amounts
  // for the announcement and the plate for the alert text.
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
    // An answer without a date keeps the date already on record instead of blanking it.
    if (!r.inDate.empty()) t.InDate = r.inDate;
    if (!r.outDate.empty()) t.OutDate = r.outDate;
    t.IPLAmount = r.iplAmount;
  });
  // The cycle can also end between the test above and this update.
  if (!stored) {
    log.Error("check LPR answer ignored: its cycle has ended");
    return;
  }
  // transactionSuccess reads this stay back and hands it to stayReleased once the barrier has
  // opened.
  record.setStay(cycle, {r.trxId, r.plateNumber});
  if (r.lprDetected) {
    ctx.tracking.ReachMilestone(config::TRACKING_STEP_1,
                                err ? std::optional<std::string>(err.Text()) : std::optional<std::string>());
  }
  // If the watcher already put up the help screen during the wait, it is not shown a second time.
  if (err && NoResultCode(err)) {
    // The driver would otherwise wait on the reading screen with no word; no state changes.
    if (!watcher.Fired()) showCallForHelp();
    return;
  }
  if (err) lprErrorHandler(err, cycle);
}

void Flow::ticketButton() {
  if (!flag.GetTicketButtonState()) {
    log.Warn("Ticket button disabled, skip");
    return;
  }
  // What a press means depends on the gate type: an exit prints the receipt here, and only after
  // the transaction has succeeded.
  ticketPressed();
}

// Card, button and ticket share this path. It ends in one of three ways: an error step, a
// cancelled gate-in because the vehicle left, or a stored gate-in followed by printing and
// admission.
void Flow::gateIn(const GateInAsk& a, std::uint64_t cycle) {
  // A card tap and a button press can arrive together; the claim lets one of them ask the server.
  if (!record.claimGateIn(cycle)) {
    const char* busy = "gate in process is taken by another process";
    a.busyIsInfo ? log.Info(busy) : log.Error(busy);
    return;
  }
  if (a.waitText) ui->Wait(a.waitText, "");
  const GateInData& d = a.data;
  auto [r, err] =
      client->GateIn(gate.GateID, a.credType, a.credData, gate.VehicleType, d.lprData, d.trxId, d.plate, d.inDateLocal);
  if (a.sentLine) log.Info(a.sentLine);
  // These two codes arrive as errors but stand for a gate-in that was made, which is why they
  // alone lead to a cancel when the cycle has ended.
  const bool admitCode = err && (err.Text() == "120" || err.Text() == "121");
  // With admitCodesKeepRecord set, "120" goes on to be stored like a success. Without it, or with
  // another code, the error branch handles it.
  if (err && !(admitCode && a.admitCodesKeepRecord)) {
    if (!record.same(cycle)) {
      log.Errorf("gate in answer %s ignored: its cycle has ended", err.Text());
      if (admitCode) client->CancelGateIn(d.trxId, gate.GateID);
      return;
    }
    gateInErrorHandler(err, cycle);
    // Comes after the handler, so Ready holds whatever state the result row chose, and the driver
    // can try again.
    record.flagsIf(cycle, [](config::Flag& f) { f.SetGateInState(config::Ready); });
    return;
  }
  if (!storeGateIn(r, a.storeTrxId ? &d.trxId : nullptr, cycle)) {
    // The vehicle that asked is gone: the gate-in made for it is taken back.
    log.Errorf("gate in answer for transaction %s ignored: its cycle has ended", d.trxId);
    client->CancelGateIn(d.trxId, gate.GateID);
    return;
  }
  // Only 120 or 121 can get here. Their result row decides about the release, so the normal
  // printing and admission are left out.
  if (err) {
    gateInErrorHandler(err, cycle);
    return;
  }
  if (a.printsTicket) {
    // A true value is an error: the barrier stays closed and printTicket has already called for
    // help.
    if (printTicket(cycle)) return;
    // Needed for a disabled printer, where printTicket returns without an error and without
    // setting this flag.
    record.flagsIf(cycle, [](config::Flag& f) { f.SetPrintedStatus(true); });
  }
  admit(cycle);
}

// The one-second pause blocks the calling task between the release and the end of the gate-in. A
// refused release skips both.
void Flow::admit(std::uint64_t cycle) {
  if (!transactionSuccess(cycle)) return;
  std::this_thread::sleep_for(1s);
  record.finishGateIn(cycle);
}

base::Error Flow::serverNfcInHandler(std::int64_t status, const std::string& raw, const std::string& cardType,
                                     const std::string& cardNumber) {
  // Status 0 asks the driver to tap again. Here and in the refusals below the sender still gets an
  // empty error, as the problem is told on the screen or in the log.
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
  // This message carries no balance. Flow::stiIn uses that value just for its log line, so 0 does
  // no harm to the gate-in.
  stiIn(cardType, cardNumber, 0);
  return {};
}

base::Error Flow::serverUpdateNfcStatusHandler(std::int64_t status) {
  // A status of 1 or more refreshes the time of the last sign of life; 0 or less is refused and
  // leaves the old time standing.
  if (status > 0) {
    gateFlags.SetNFCLastUpdate(base::GetTimestamp());
    return {};
  }
  return base::Error("status should be 1");
}

void Flow::stiIn(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance) {
  if (!flag.GetNFCScannerState()) {
    log.Warn("NFC detected card, but NFC is disabled");
    return;
  }
  log.Infof("detected card type: %s | number: %s | balance: Rp %d \n", cardType, cardNumber, balance);
  // Taken before the record is read, so that if the vehicle changes in between, the ask carries
  // the old number and not the new vehicle's.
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

// Holds the checks common to both gate types; qrScanned then decides what the text means at this
// gate.
void Flow::qrHandler(const std::string& data) {
  if (!flag.GetQRScannerState()) {
    log.Warn("QR scanner is disabled");
    return;
  }
  if (flag.GetTransactionStatus()) {
    log.Error("QR not executed. transaction already exist");
    return;
  }
  qrScanned(data);
}

// An empty error means printed or printer disabled, so a caller that needs to tell them apart must
// look at the printed flag. Blocks for up to two seconds.
base::Error Flow::printTicket(std::uint64_t cycle) {
  if (!flag.GetPrinterState()) {
    log.Warn("Printer disabled, skip printing");
    return {};
  }
  const config::Transaction src = printSource();
  // The print finishes on its own task even when we stop waiting for it.
  auto result = std::make_shared<std::promise<base::Error>>();
  // The callback shares ownership of the promise, so a job that ends after the wait still has
  // something valid to report to. It must report once: a second set_value would throw.
  auto future = result->get_future();
  auto withdrawn = std::make_shared<std::atomic<bool>>(false);
  printJob(src, withdrawn, [result](base::Error e) { result->set_value(std::move(e)); });
  base::Error err;
  // A print that takes 2.5 s counts as failed here, even if its paper comes out afterwards.
  if (future.wait_for(2s) != std::future_status::ready) {
    // Before the failure step takes the admission back: a job still queued is not printed then.
    withdrawn->store(true);
    log.Error("print operation timed out");
    err = base::Error("print operation timed out");
  } else {
    err = future.get();
    if (err) log.Errorf("print operation error: %v", err);
  }
  if (err) {
    printFailure(cycle);
    return err;
  }
  log.Info("print operation success");
  record.flagsIf(cycle, [](config::Flag& f) { f.SetPrintedStatus(true); });
  // An exit prefers this record as its print source when it names a card, so leaving it would put
  // an old payment on a later receipt.
  record.clear(CycleRecord::Ticket);
  return {};
}

// The common end of a stay: claims the release, opens the barrier on its own task and shows the
// farewell or welcome meanwhile. Returns false, with nothing opened, when the cycle is over.
bool Flow::transactionSuccess(std::uint64_t cycle, std::function<void()> opened) {
  // Claimed first: the release of an ended cycle must not open the barrier for whoever is next.
  if (!record.flagsIf(cycle, [](config::Flag& f) { f.SetTransactionStatus(true); })) {
    log.Error("transaction success ignored: its cycle has ended");
    return false;
  }
  // The stay is taken now and kept by the task, since the record may have moved on by the time the
  // barrier is open. The optional callback runs after the opening and before the stay is settled.
  tasks_.Spawn("open-gate", [this, opened = std::move(opened), stay = record.stay(cycle)] {
    openGate();
    if (opened) opened();
    stayReleased(stay);
  });
  ctx.cycleMonitor.Stop("finish");
  ctx.tracking.ReachMilestone(config::TRACKING_STEP_2);

  std::string cardBalance;
  // At an exit this may promote the temporary record, so it has to come before that record is
  // cleared below. The balance text stays empty unless a prepaid card paid.
  const config::Transaction src = releasedTransaction(cardBalance);
  const std::string plate = src.LicensePlate, in = src.InDate, out = src.OutDate;
  const std::string priceText = "Rp " + std::to_string(src.Price);
  const std::string duration = getDuration(in, out);
  afterRelease();
  log.Info("transaction:  | " + plate + " | " + in + " | " + out + " | " + priceText);
  welcome(src, cardBalance, duration);
  record.clear(CycleRecord::Temporary);
  return true;
}

// False means an announcement is already playing, and the caller then drops the whole result,
// admission included. While the flag is set, an exit also refuses QR scans.
bool Flow::iplStep(const std::string& code) {
  if (flag.GetIPLSoundPlay()) return false;
  gateFlags.SetIPLSoundPlay(true);
  const std::vector<std::string> amounts = record.current().IPLAmount;
  ui->Alert("Mohon melakukan pembayaran IPL", code, icons::MembershipBerakhir);
  ctx.playIPLAmount(amounts);
  gateFlags.SetIPLSoundPlay(false);
  return true;
}

// Carries out one table row for both the plate check and the gate-in; setState selects which of
// the two states the row changes.
void Flow::applyResult(const ResultRow& row, const std::string& code, void (config::Flag::*setState)(config::State),
                       std::uint64_t cycle) {
  if (row.further == Further::IplThenAdmit && !iplStep(code)) return;
  // The row also fixes the sequence, so a prompt may come before or after the state change.
  for (Step step : Steps(row.order)) {
    switch (step) {
      case Step::Alert:
        // An empty message means no alert. With withPlate the plate goes on a second line, as in
        // "message", line break, "B 1 AB".
        if (*row.message) {
          std::string message = row.message;
          if (row.withPlate) message += "\n" + currentRefs().plate;
          ui->Alert(message, code, *row.icon);
        }
        break;
      case Step::Prompt:
        if (*row.prompt) playInBackground(kMedia + row.prompt);
        break;
      case Step::State:
        // The announcement or an alert before can take seconds: the state belongs to the cycle
        // that asked.
        if (!record.flagsIf(cycle, [&](config::Flag& f) {
              // Ready allows another try, Unchanged keeps the current state, and the remaining
              // case closes the step as Done.
              if (row.after != After::Unchanged)
                (f.*setState)(row.after == After::Ready ? config::Ready : config::Done);
              if (row.clearsPlateChecked) f.SetLPRCheckedStatus(false);
            })) {
          // Leaving here also skips a Release step that comes later in the row, so a late result
          // cannot open the barrier.
          log.Errorf("result %s ignored: its cycle has ended", code);
          return;
        }
        break;
      case Step::Release:
        // Rows with the IPL announcement are released here too, since that announcement has
        // already run before the loop.
        if (row.further != Further::None && !transactionSuccess(cycle)) return;
        break;
    }
  }
}

void Flow::lprErrorHandler(const base::Error& err, std::uint64_t cycle) {
  const std::string& code = err.Text();
  // Result codes have three characters. A code without a row for this gate type shows nothing and
  // leaves the state alone.
  if (code.size() != 3) return;
  if (const ResultRow* row = FindResult(PlateCheckResults(), code, gate.Type))
    applyResult(*row, code, &config::Flag::SetCheckLprState, cycle);
}

void Flow::gateInErrorHandler(const base::Error& err, std::uint64_t cycle) {
  const std::string& code = err.Text();
  // Text that is not a known code simply finds no row, so no length test is needed.
  if (const ResultRow* row = FindResult(GateInResults(), code, gate.Type))
    applyResult(*row, code, &config::Flag::SetGateInState, cycle);
}

void Flow::emergencyButtonHandler() {
  if (!flag.GetEmergencyButtonState()) {
    log.Warn("Emergency button disabled, skip");
    return;
  }
  const std::uint64_t cycle = record.number();
  const config::Transaction t = record.current();
  // References into the local copy above, so they stay valid and unchanged while the help request
  // blocks.
  const std::string &ticketId = t.TicketId, &trxId = t.TransactionId, &lprData = t.LprData;
  const std::string& inDateLocal = t.InDateLocal;
  const std::string type = helpType(t);
  // Cash asked for on the payment screen: the progress stays on that screen.
  const bool paymentPath = type == "payment_cash";
  if (paymentPath) {
    showPaymentStatus("Sedang memanggil petugas. Mohon tunggu...");
    // ratePaymentStep reads this type and leaves out its QRIS announcement when cash was asked
    // for.
    record.flagsIf(cycle, [](config::Flag& f) { f.SetAskHelpType("payment_cash"); });
  } else {
    ui->Alert("Sedang memanggil petugas. Mohon tunggu...", "", icons::ProsesMemanggilPetugas);
  }
  // Blocks until the server answers, which is why the calling message goes up first. Success and
  // failure both replace it on the same screen.
  auto err = client->AskHelp(gate.GateID, type, "", "", lprData, ticketId, trxId, inDateLocal);
  if (!err) {
    log.Infof("Help sent. ask type: %s status: success", type);
    if (paymentPath) {
      showPaymentStatus("Berhasil memanggil petugas. Mohon tunggu...");
    } else {
      ui->Alert("Berhasil memanggil petugas. Mohon tunggu...", "", icons::BerhasilMemanggilPetugas);
    }
  } else {
    log.Errorf("Help sent. ask type: %s status: failed", type);
    if (paymentPath) {
      showPaymentStatus("Gagal memanggil Petugas");
    } else {
      ui->Alert("Gagal memanggil Petugas", "913", icons::GagalMemanggilPetugas);
    }
  }
}

base::Error Flow::serverSetLprHandler(const std::string& trxID, const std::string& plNumber, const std::string& lprData,
                                      bool /*lprDetected*/, bool isMember, bool isMembership) {
  log.Info("LPR set from mobile");
  const std::uint64_t cycle = record.number();
  if (!loop1Occupied()) {
    log.Error("security try to set LPR, but there is no vehicle detected");
    return base::Error("there is no vehicle detected");
  }
  // The rate was worked out for the plate then on record, so a new plate afterwards would no
  // longer match the amount shown.
  if (flag.GetParkingRateChecked()) {
    log.Error("security try to set LPR, but parking rate has been checked");
    return base::Error("parking rate has been checked. Please reset gate to retry the transaction");
  }
  // Dates and images from an earlier plate check are kept; just the identity of the vehicle and
  // its transaction change.
  record.updateIf(cycle, [&](config::Transaction& t) {
    // A plate set by security counts as recognised, whatever the request says.
    t.LprDetected = true;
    t.TransactionId = trxID;
    t.LprData = lprData;
    t.IsMember = isMember;
    t.IsMembership = isMembership;
    t.LicensePlate = plNumber;
  });
  // Names the stay as checkLPR does, so the later release settles the transaction security chose.
  record.setStay(cycle, {trxID, plNumber});
  plateSetBySecurity();
  return {};
}

void Flow::printFailure(std::uint64_t cycle) {
  // The gate type's own step comes first and runs even if the printer has been disabled meanwhile;
  // the call for staff is then left out.
  printFailed(cycle);
  if (!flag.GetPrinterState()) {
    log.Warn("Printer disabled, skip AskHelp");
    return;
  }
  askHelpNow("emergency_printer", "Terjadi Error Printer di %s %s", currentRefs());
}

// The default for gates without a payment screen. An exit overrides it to keep the rate in view.
void Flow::showPaymentStatus(const std::string& message) {
  ui->Alert(message, "", icons::ProsesMemanggilPetugas);
}

}  // namespace control
