// Result codes of the cloud turned into screens, prompts and flag changes; the help button; the
// broken card reader; the plate set by security.
#include <chrono>
#include <thread>

#include "base/gofmt.h"
#include "base/timetext.h"
#include "control/control.h"
#include "control/result_codes.h"
#include "icons/icons.h"
#include "logger/task.h"
#include "payment/sti.h"

namespace control {

using namespace std::chrono_literals;

namespace {
const std::string kMedia = "./media/v2/";
}  // namespace

// Gives false when an announcement is already running, which makes applyResult() drop the whole
// row. The flag stays up around the alert and the amounts, and qrScanned() refuses scans
// meanwhile.
bool Controller::iplStep(const std::string& code) {
  if (flag.GetIPLSoundPlay()) return false;
  flag.SetIPLSoundPlay(true);
  const std::vector<std::string> amounts = record.current().IPLAmount;
  ui->Alert("Mohon melakukan pembayaran IPL", code, icons::MembershipBerakhir);
  playIPLAmount(amounts);
  flag.SetIPLSoundPlay(false);
  return true;
}

// Carries out one row of a result table. The row's order decides the sequence of steps, and
// setState names the flag setter, so the plate check, the gate-in and the gate-out share this code
// while each moves its own state.
void Controller::applyResult(const ResultRow& row, const std::string& code,
                             void (config::Flag::*setState)(config::State), std::uint64_t cycle) {
  if (row.further == Further::IplThenAdmit && !iplStep(code)) return;
  for (Step step : Steps(row.order)) {
    switch (step) {
      case Step::Alert:
        // Tests the first character: an empty text in the table means that the row has no alert.
        // The prompt below works the same way.
        if (*row.message) {
          std::string message = row.message;
          // The plate comes from the current record and goes on a line of its own under the
          // message.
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
              if (row.after != After::Unchanged)
                (f.*setState)(row.after == After::Ready ? config::Ready : config::Done);
              if (row.clearsPlateChecked) f.SetLPRCheckedStatus(false);
            })) {
          log.Errorf("result %s ignored: its cycle has ended", code);
          return;
        }
        break;
      case Step::Release:
        // Only rows with a further action let the vehicle through. If the release does not
        // succeed, the steps after it are dropped too.
        if (row.further != Further::None && !transactionSuccess(cycle)) return;
        break;
    }
  }
}

void Controller::lprErrorHandler(const base::Error& err, std::uint64_t cycle) {
  const std::string& code = err.Text();
  // Result codes have three characters. Other error texts, such as a longer failure message, match
  // no screen and leave the flags alone.
  if (code.size() != 3) return;
  if (const ResultRow* row = FindResult(PlateCheckResults(), code, gate.Type))
    applyResult(*row, code, &config::Flag::SetCheckLprState, cycle);
}

void Controller::gateInErrorHandler(const base::Error& err, std::uint64_t cycle) {
  const std::string& code = err.Text();
  // The gate's type takes part in the lookup, so one code can have different rows at an entry and
  // at an exit. Without a row nothing happens.
  if (const ResultRow* row = FindResult(GateInResults(), code, gate.Type))
    applyResult(*row, code, &config::Flag::SetGateInState, cycle);
}

void Controller::paymentSerialErrorHandler(const base::Error& err) {
  ui->Indicator(true, true, true, true, true, false, true, true, true, true);
  log.Errorf("Payment read serial error: %v", err);
  // The lambda is the last act before the exit: askHelpAndRestart() runs it only after the help
  // request was accepted. If the request fails, the process goes on and this alert is not shown.
  askHelpAndRestart("emergency_emoneyscannerdisconnected", "Emoney scanner tidak terhubung pada %s %s", Refs{},
                    [this] { ui->Alert("Emoney scanner tidak terhubung", "717", icons::ScannerTidakTerhubung); });
}

void Controller::emergencyButtonHandler() {
  if (!flag.GetEmergencyButtonState()) {
    log.Warn("Emergency button disabled, skip");
    return;
  }
  // One copy serves the whole request, so the ids, the plate data and the date belong together
  // even if the record changes meanwhile. The references below point into it.
  const config::Transaction t = record.current();
  const std::string &ticketId = t.TicketId, &trxId = t.TransactionId, &lprData = t.LprData;
  const std::string& inDateLocal = t.InDateLocal;
  const bool lprDetected = t.LprDetected;
  std::string type;
  if (isIn()) {
    type = (lprDetected || flag.GetCheckLprState() == config::Processing || trxId.empty()) ? "help" : "lpr";
  } else if (isOut()) {
    // The first match wins, so the order is the rule. A recorded code 313 gives
    // "plate_not_similiar" even when the rate has been checked, and a checked rate gives
    // "payment_cash" even when there is a ticket id.
    if (flag.GetCheckLprState() == config::Processing) {
      type = "help";
    } else if (flag.GetCheckParkingRateErrorCode() == 313) {
      type = "plate_not_similiar";
    } else if (flag.GetParkingRateChecked()) {
      type = "payment_cash";
    } else if (!ticketId.empty()) {
      type = "help";
    } else if (!lprDetected) {
      type = "lpr_out";
    } else {
      type = "help";
    }
  }
  // A driver waiting to pay keeps the payment screen, with the progress text in its message field.
  // An alert would cover the amount and the QRIS code.
  const bool paymentPath = type == "payment_cash";
  if (paymentPath) {
    showParkingRate("Sedang memanggil petugas. Mohon tunggu...");
    flag.SetAskHelpType("payment_cash");
  } else {
    ui->Alert("Sedang memanggil petugas. Mohon tunggu...", "", icons::ProsesMemanggilPetugas);
  }
  // The call blocks until the cloud answers, hence the "calling" screen before it and the outcome
  // screen after it.
  auto err = client->AskHelp(gate.GateID, type, "", "", lprData, ticketId, trxId, inDateLocal);
  if (!err) {
    log.Infof("Help sent. ask type: %s status: success", type);
    if (paymentPath) {
      showParkingRate("Berhasil memanggil petugas. Mohon tunggu...");
    } else {
      ui->Alert("Berhasil memanggil petugas. Mohon tunggu...", "", icons::BerhasilMemanggilPetugas);
    }
  } else {
    log.Errorf("Help sent. ask type: %s status: failed", type);
    if (paymentPath) {
      showParkingRate("Gagal memanggil Petugas");
    } else {
      ui->Alert("Gagal memanggil Petugas", "913", icons::GagalMemanggilPetugas);
    }
  }
}

base::Error Controller::serverSetLprHandler(const std::string& trxID, const std::string& plNumber,
                                            const std::string& lprData, bool /*lprDetected*/, bool isMember,
                                            bool isMembership) {
  log.Info("LPR set from mobile");
  // Both refusals come before the record is touched, so a rejected request leaves the transaction
  // as it was.
  if (!loop1Occupied()) {
    log.Error("security try to set LPR, but there is no vehicle detected");
    return base::Error("there is no vehicle detected");
  }
  // A checked rate belongs to the plate it was asked for; changing the plate afterwards would
  // leave the fee of one vehicle on another.
  if (flag.GetParkingRateChecked()) {
    log.Error("security try to set LPR, but parking rate has been checked");
    return base::Error("parking rate has been checked. Please reset gate to retry the transaction");
  }
  record.update(CycleRecord::Current, [&](config::Transaction& t) {
    // A plate set by security counts as recognised, whatever the request says.
    t.LprDetected = true;
    t.TransactionId = trxID;
    t.LprData = lprData;
    t.IsMember = isMember;
    t.IsMembership = isMembership;
    t.LicensePlate = plNumber;
  });
  if (isIn()) {
    ui->Alert("Silakan tempelkan kartu atau tekan tombol tiket", "111", icons::TempelKartuAtauTombolTiket);
    playInBackground(kMedia + "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3");
  } else if (isOut()) {
    // The card session is put back to reading, so that the next tap asks for the rate of the plate
    // just set. Gates with STIDisable skip this.
    if (!gate.STIDisable) {
      auto sti = cardSession();
      sti.SetChecked(false);
      sti.SetState("readcard");
    }
    ui->Alert("Silakan tempelkan kartu atau scan tiket", "111", icons::TempelKartuAtauScanTiket);
    playInBackground(kMedia + "silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3");
  }
  return {};
}

// --- shared helpers

base::Error Controller::askHelp(const std::string& type, const std::string& titleFmt, const std::string& messageFmt,
                                const std::string& lpr, const std::string& ticketId, const std::string& trxId,
                                const std::string& date) {
  // Both formats receive the gate's name and then its location, so each is written with two %s in
  // that order.
  return client->AskHelp(gate.GateID, type, base::Sprintf(titleFmt, gate.Name, gate.LocationName),
                         base::Sprintf(messageFmt, gate.Name, gate.LocationName), lpr, ticketId, trxId, date);
}

void Controller::askHelpNow(const std::string& type, const std::string& titleFmt, const Refs& refs,
                            bool failureAsInfo) {
  auto err =
      askHelp(type, titleFmt, "Segera menuju ke %s %s", refs.plate, refs.ticketId, refs.trxId, base::GetTimeStr());
  if (!err) {
    log.Infof("Help sent. ask type: %s status: %s", type, "success");
  } else if (failureAsInfo) {
    // The flag changes only the log level of a failure; nothing is reported back to the caller.
    log.Infof("Help sent. ask type: %s status: %s", type, "failed");
  } else {
    log.Errorf("Help sent. ask type: %s status: %s", type, "failed");
  }
}

void Controller::askHelpAndRestart(const std::string& type, const std::string& titleFmt, const Refs& refs,
                                   const std::function<void()>& beforeExit) {
  auto err = askHelp(type, titleFmt, "Segera lakukan pengecekan pada %s %s", refs.plate, refs.ticketId, refs.trxId,
                     base::GetTimeStr());
  // A failed request returns here and the process keeps running. Callers must therefore expect
  // this method to come back.
  if (err) {
    log.Errorf("Help sent. ask type: %s", type);
    return;
  }
  log.Infof("Help sent. ask type: %s success", type);
  // A given beforeExit replaces the short pause as well as adding its own work.
  if (beforeExit) {
    beforeExit();
  } else {
    // Lets the log line reach the disk before the process ends.
    std::this_thread::sleep_for(100ms);
  }
  exitProcess(1);
}

Controller::Refs Controller::currentRefs() {
  // Copied once, so that the three values come from the same state of the record.
  const config::Transaction t = record.current();
  return {t.LicensePlate, t.TicketId, t.TransactionId};
}

void Controller::playPrompt(const std::string& file) {
  // Without a configured player the prompts are silently skipped.
  if (audioRun) audioRun(file);
}

void Controller::playInBackground(const std::string& file) {
  // The file name is copied, since the caller's string may be gone when the task runs. The task
  // also uses this, so the controller must outlive it.
  tasks_.Spawn("prompt", [this, file] { playPrompt(file); });
}

}  // namespace control
