// An entry gate's side of the flow: the ticket button's gate-in with its printed ticket, the QR
// ticket, the welcome, and the help request's type.
#include "base/money.h"
#include "control/flow.h"
#include "icons/icons.h"

namespace control {

// InDate is the field that welcome() shows and printJob() prints.
void EntryFlow::stampPlateCheck(config::Transaction& t, const std::string& stamp) {
  t.InDate = stamp;
}

void EntryFlow::ticketPressed() {
  if (flag.GetTransactionStatus()) {
    log.Error("ticket already been printed");
    return;
  }
  // Taken before the record is copied: should the vehicle change in between, the older number goes
  // with the request, and the data is not passed off as the new cycle's.
  const std::uint64_t cycle = record.number();
  GateInAsk a;
  a.credType = "ticket";
  a.storeTrxId = true;
  a.printsTicket = true;
  const config::Transaction t = record.current();
  // The ticket id goes out when the record has one, otherwise the transaction id takes its place.
  a.data = {t.LprData, t.TicketId.empty() ? t.TransactionId : t.TicketId, t.LicensePlate, t.InDateLocal};
  if (!t.LprDetected) {
    log.Error("LPR not detected");
    return;
  }
  a.waitText = "Transaksi sedang diproses. Mohon tunggu...";
  gateIn(a, cycle);
}

void EntryFlow::qrScanned(const std::string& data) {
  if (!loop1Occupied()) return;
  // iplStep() holds this flag up during its announcement, and a scan in that time is dropped.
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

std::string EntryFlow::helpType(const config::Transaction& t) {
  // "lpr" needs all three: a transaction exists, its plate was not recognised and no plate check
  // is still running. Every other case asks for plain "help".
  return (t.LprDetected || flag.GetCheckLprState() == config::Processing || t.TransactionId.empty()) ? "help" : "lpr";
}

void EntryFlow::plateSetBySecurity() {
  ui->Alert("Silakan tempelkan kartu atau tekan tombol tiket", "111", icons::TempelKartuAtauTombolTiket);
  playInBackground("./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3");
}

// An entry gate charges nothing, so the command is refused without touching the record.
base::Error EntryFlow::serverSetParkingRateHandler(const api::ParkingRateCommand& /*c*/) {
  log.Error("security try to set parking rate in gate in");
  return base::Error("can not set parking rate in manless in");
}

void EntryFlow::operatorOpened(const api::GateStateCommand& c, const std::string& /*price*/,
                               const std::string& /*total*/, const std::string& /*duration*/) {
  ui->GateIn("Selamat Datang", c.memberName, c.plateNumber, c.inDate, c.plateImage, c.vehicleImage, c.faceImage);
  playInBackground("./media/v2/selamat_datang.mp3");
}

config::Transaction EntryFlow::releasedTransaction(std::string& /*cardBalance*/) {
  const config::Transaction src = record.current();
  log.Info("transaction success " + src.TransactionId);
  return src;
}

void EntryFlow::welcome(const config::Transaction& src, const std::string& /*cardBalance*/,
                        const std::string& /*duration*/) {
  ui->GateIn("Selamat Datang", src.MemberName, src.LicensePlate, src.InDate, src.LicensePlateImage, src.VehicleImage,
             src.FaceImage);
  playInBackground("./media/v2/selamat_datang.mp3");
}

config::Transaction EntryFlow::printSource() {
  return record.current();
}

void EntryFlow::printJob(const config::Transaction& src, std::shared_ptr<const std::atomic<bool>> withdrawn,
                         std::function<void(base::Error)> done) {
  log.Info("print time in: " + src.InDate);
  tasks_.Spawn("print",
               [this, done = std::move(done), withdrawn, p = ticketPrinter, ticketId = src.TicketId, name = gate.Name,
                inDate = src.InDate, plate = src.LicensePlate, location = gate.LocationName] {
                 base::Error err = p->WriteIn(ticketId, name, inDate, plate, location, ticketId, withdrawn.get());
                 if (err.Text() == printer::kJobWithdrawn)
                   log.Warnf("ticket %s not printed: its gate in was cancelled", ticketId);
                 done(std::move(err));
               });
}

void EntryFlow::printFailed(std::uint64_t cycle) {
  const std::string trxId = record.current().TransactionId;
  client->CancelGateIn(trxId, gate.GateID);
  // The gate-in is taken back, so the prepaid card the alert asks for can make a new one; its
  // ticket is void, and the next gate-in carries the plate check's transaction again.
  record.updateIf(cycle, [](config::Transaction& t) { t.TicketId.clear(); });
  record.flagsIf(cycle, [](config::Flag& f) { f.SetGateInState(config::Ready); });
  ui->Alert("Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!", "419",
            icons::GagalCetakStrukIn);
}

}  // namespace control
