#include "printer/printer.h"

#include "config/global.h"
#include "escpos/escpos.h"
#include "logger/logger.h"

namespace printer {
namespace {

// Settings shared by both layouts. Only the low 16 bits of the ids are used: 70000 would become
// 4464.
escpos::Writer Header(const std::shared_ptr<platform::UsbBus>& bus, int vid, int pid) {
  escpos::Writer w(bus, static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid), 1, 0, 0);
  w.SetUpsideDown(false);
  w.SetLeftMargin(0.23622);
  w.SetAreaWidth(2.75591);
  w.SetCharCode(0);
  return w;
}

}  // namespace

Printer::Printer(std::shared_ptr<platform::UsbBus> bus) : bus_(std::move(bus)) {}

// Waits for a running job or check; the new id counts from the next one.
void Printer::SetVID(int vid) {
  std::lock_guard<std::mutex> lk(mutex_);
  vid_ = vid;
}

void Printer::SetPID(int pid) {
  std::lock_guard<std::mutex> lk(mutex_);
  pid_ = pid;
}

bool Printer::CheckConnection() {
  std::lock_guard<std::mutex> lk(mutex_);
  // Declared after the lock, so the opened device is closed before the mutex is released and the
  // next job can open it.
  auto opened = bus_->Open(static_cast<std::uint16_t>(vid_), static_cast<std::uint16_t>(pid_));
  return !opened.err && opened.value != nullptr;
}

// Called with mutex_ held, which is not recursive, so it must not lock it. The log path and gate
// id are read afresh for each job.
void Printer::Report(const base::Error& err) {
  logger::LoggerSync log("PRINTER", false);
  log.SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  log.SetDefaultStyle();
  if (err) {
    log.Errorf("Print error: %v", err);
  } else {
    log.Info("Write success");
  }
}

// The results of the text operations are deliberately not checked: a line that cannot be encoded
// is left out and the rest of the ticket still prints.
base::Error Printer::WriteIn(const std::string& id, const std::string& pintu, const std::string& waktu,
                             const std::string& plat, const std::string& kantor, const std::string& qr,
                             const std::atomic<bool>* withdrawn) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Checked once the printer is ours: an earlier job may have held it past the caller's wait.
  if (withdrawn && withdrawn->load()) return base::Error(kJobWithdrawn);
  escpos::Writer w = Header(bus_, vid_, pid_);
  w.SetAlign("center");
  w.SetBold(true);
  (void)w.Textln("TIKET MASUK");
  w.NewLine();
  w.SetAlign("left");
  (void)w.Textln(kantor);
  w.SetBold(false);
  (void)w.Textf("ID           : %s\n", id);
  (void)w.Textf("Pintu        : %s\n", pintu);
  (void)w.Textf("Waktu Masuk  : %s\n", waktu);
  (void)w.Textf("Plat Nomor   : %s\n", plat);
  w.NewLine();
  w.SetAlign("center");
  w.Qr(qr, 8);
  w.NewLine();
  (void)w.Textln("JANGAN TINGGALKAN STRUK DAN");
  (void)w.Textln("BARANG BERHARGA DI DALAM KENDARAAN ANDA");
  w.Print(5);
  w.Cut();
  base::Error err = w.Done();
  Report(err);
  return err;
}

// Follows the same sequence as WriteIn under the same lock. The values arrive as finished text and
// are printed as given.
base::Error Printer::WriteOut(const std::string& paymentMethod, const std::string& trxId, const std::string& gateName,
                              const std::string& inDate, const std::string& outDate, const std::string& duration,
                              const std::string& price, const std::string& vehicleType, const std::string& licensePlate,
                              const std::string& balance, const std::string& cardNumber, const std::string& cardType,
                              const std::string& terminalId, const std::string& MerchantId) {
  std::lock_guard<std::mutex> lk(mutex_);
  escpos::Writer w = Header(bus_, vid_, pid_);
  w.SetAlign("center");
  w.SetBold(true);
  (void)w.Textln("BUKTI PEMBAYARAN PARKIR");
  w.NewLine();
  w.NewLine();
  w.NewLine();
  // Here the colon stands in column 16, so labels are padded to 15 characters.
  w.SetAlign("left");
  (void)w.Textf("Kode Transaksi : %s\n", trxId);
  (void)w.Textf("Pintu          : %s\n", gateName);
  (void)w.Textf("Masuk          : %s\n", inDate);
  (void)w.Textf("Keluar         : %s\n", outDate);
  (void)w.Textf("Durasi         : %s\n", duration);
  (void)w.Textf("Biaya Parkir   : %s\n", price);
  (void)w.Textf("Kendaraan      : %s\n", vehicleType);
  (void)w.Textf("Plat Nomor     : %s\n", licensePlate);
  (void)w.Textf("Pembayaran     : %s\n", paymentMethod);
  // The comparison is exact, so "prepaid card" would take the other branch, where three blank
  // lines replace the five card lines.
  if (paymentMethod == "Prepaid Card") {
    (void)w.Textf("Sisa Saldo     : %s\n", balance);
    (void)w.Textf("No Kartu       : %s\n", cardNumber);
    (void)w.Textf("jenis Kartu    : %s\n", cardType);
    (void)w.Textf("Terminal ID    : %s\n", terminalId);
    (void)w.Textf("Merchant ID    : %s\n", MerchantId);
  } else {
    w.NewLine();
    w.NewLine();
    w.NewLine();
  }
  w.NewLine();
  w.SetAlign("center");
  (void)w.Textln("TERIMA KASIH");
  w.Print(4);
  w.Cut();
  base::Error err = w.Done();
  Report(err);
  return err;
}

}  // namespace printer
