// An exit gate's side of the shared steps: the release on the paid record, the receipt, the help
// button's types, the plate set by security and the cycle's end for the card session.
#include "base/money.h"
#include "control/exit_flow.h"
#include "icons/icons.h"
#include "metrics/gate.h"

namespace control {

// Nothing to store here: checkLPR has already written the stamp to InDateLocal, and InDate is
// filled when the answer to the check carries a date.
void ExitFlow::stampPlateCheck(config::Transaction& /*t*/, const std::string& /*stamp*/) {
  // The entry time of an exit comes with its rate.
}

void ExitFlow::ticketPressed() {
  const std::uint64_t cycle = record.number();
  // A receipt exists only after transactionSuccess has set this status, so an earlier press does
  // nothing.
  if (!flag.GetTransactionStatus()) return;
  if (flag.GetPrintedStatus()) {
    log.Error("ticket already been printed");
    return;
  }
  // Set before the print starts, because printTicket can wait up to two seconds and a second press
  // in that time has to find the flag already set.
  record.flagsIf(cycle, [](config::Flag& f) { f.SetPrintedStatus(true); });
  printTicket(cycle);
}

// The first match wins, so the order matters. A running plate check hides all other states, and
// code 313 comes before the checked rate. With the rate checked and no 313 the answer is
// "payment_cash", the one value emergencyButtonHandler compares against to stay on the payment
// screen.
std::string ExitFlow::helpType(const config::Transaction& t) {
  if (flag.GetCheckLprState() == config::Processing) return "help";
  if (flag.GetCheckParkingRateErrorCode() == 313) return "plate_not_similiar";
  if (flag.GetParkingRateChecked()) return "payment_cash";
  if (!t.TicketId.empty()) return "help";
  if (!t.LprDetected) return "lpr_out";
  return "help";
}

void ExitFlow::showPaymentStatus(const std::string& message) {
  // Replaces the base class's alert, so the help progress appears on the rate screen and the
  // driver keeps the payment details.
  showParkingRate(message);
}

void ExitFlow::plateSetBySecurity() {
  // With STIDisable set there is no session to put back to reading, but the driver still gets the
  // prompt below, since a ticket can be scanned instead.
  if (!gate.STIDisable) {
    auto sti = cardSession();
    sti.SetChecked(false);
    sti.SetState("readcard");
  }
  ui->Alert("Silakan tempelkan kartu atau scan tiket", "111", icons::TempelKartuAtauScanTiket);
  playInBackground("./media/v2/silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3");
}

void ExitFlow::operatorOpened(const api::GateStateCommand& c, const std::string& price, const std::string& total,
                              const std::string& duration) {
  metrics::Gate().payments.With({"operator", "paid"}).Inc();
  // The barrier opens for the vehicle at the gate: the stay this cycle named, else the plate staff
  // gave. A payment of that stay that was not let out is settled by it.
  Stay stay = record.stay(record.number());
  if (stay.Empty()) stay.Plate = c.plateNumber;
  stayReleased(stay);
  ui->GateOut("Selamat jalan", c.memberName, "", c.plateNumber, c.inDate, c.outDate, price, total, duration,
              c.plateImage, c.vehicleImage, c.faceImage);
  playInBackground("./media/v2/selamat_jalan.mp3");
  record.clear(CycleRecord::Temporary);
}

// Puts back what the ended cycle may have left: the QRIS checker is stopped first, then the card
// session returns to reading with no payment marked and no deduct correction pending.
void ExitFlow::cycleEnded() {
  qrisChecker_.Stop();
  auto sti = cardSession();
  sti.SetChecked(false);
  sti.SetState("readcard");
  sti.SetParkingPaid(false);
  sti.CancelDeductCorrection();
}

config::Transaction ExitFlow::releasedTransaction(std::string& cardBalance) {
  // An exit paid by card succeeds on the temporary record, which the receipt then uses.
  if (record.snapshot(CycleRecord::Temporary).CardType.empty()) {
    const config::Transaction src = record.current();
    log.Info("transaction success " + src.TransactionId);
    return src;
  }
  const config::Transaction src = record.promoteTemporary();
  log.Info("temp transaction success " + src.TransactionId);
  // Other payment methods leave the text as transactionSuccess passed it, which is empty.
  if (src.PaymentMethod == "Prepaid Card") cardBalance = base::FormatRupiah(src.CardBalance);
  return src;
}

void ExitFlow::afterRelease() {
  if (gate.STIDisable || !flag.GetEmoneyScannerState()) return;
  // Runs as a task so that the welcome screen does not wait for the card session.
  tasks_.Spawn("sti-checked", [this] {
    auto sti = cardSession();
    sti.SetChecked(true);
    sti.SetState("readcard");
  });
}

void ExitFlow::welcome(const config::Transaction& src, const std::string& cardBalance, const std::string& duration) {
  ui->GateOut("Selamat Jalan", src.MemberName, cardBalance, src.LicensePlate, src.InDate, src.OutDate,
              "Rp " + std::to_string(src.Price), base::FormatRupiah(src.Price + src.Fine), duration,
              src.LicensePlateImage, src.VehicleImage, src.FaceImage);
  playInBackground("./media/v2/selamat_jalan.mp3");
}

config::Transaction ExitFlow::printSource() {
  // A receipt of a card payment prints the paid record; every other one the current record.
  config::Transaction src = record.snapshot(CycleRecord::Ticket);
  if (src.CardType.empty()) src = record.current();
  return src;
}

void ExitFlow::printJob(const config::Transaction& src, std::shared_ptr<const std::atomic<bool>> /*withdrawn*/,
                        std::function<void(base::Error)> done) {
  // A receipt printed late is still the driver's receipt.
  const std::string method = src.PaymentMethod.empty() ? "by system" : src.PaymentMethod;
  const std::string duration = getDuration(src.InDate, src.OutDate);
  log.Info("print time in: " + src.InDate + " | " + "time out:" + src.OutDate);
  tasks_.Spawn("print", [done = std::move(done), p = ticketPrinter, src, method, duration,
                         gateName = gate.Name + " " + gate.Type, vehicleType = gate.VehicleType] {
    done(p->WriteOut(method, src.TicketId, gateName, src.InDate, src.OutDate, duration,
                     base::FormatRupiah(src.Price + src.Fine), vehicleType, src.LicensePlate,
                     base::FormatRupiah(src.CardBalance), src.CardNumber.empty() ? "-" : src.CardNumber,
                     src.CardType.empty() ? "-" : src.CardType, src.TID, src.MID));
  });
}

void ExitFlow::printFailed(std::uint64_t /*cycle*/) {
  // Only the alert is needed, as an exit takes nothing back; printFailure calls the staff
  // afterwards.
  ui->Alert("Struk gagal dicetak\nSedang memanggil petugas", "419", icons::GagalCetakStrukOut);
}

}  // namespace control
