// The ticket printer: the entry ticket and payment receipt layouts, a presence check, and the lock
// that lets only one of them run at a time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "platform/usb.h"

namespace printer {

inline constexpr const char* kJobWithdrawn = "print job withdrawn";

class Printer {
 public:
  explicit Printer(std::shared_ptr<platform::UsbBus> bus);

  void SetVID(int vid);
  void SetPID(int pid);

  // True when the printer can be opened right now.
  bool CheckConnection();

  // Entry ticket: ticket id, gate name, entry time, plate, location name, QR content. A job whose
  // `withdrawn` is set by the time the printer is free is not sent (kJobWithdrawn): a ticket
  // whose admission was called off must not come out as valid.
  base::Error WriteIn(const std::string& id, const std::string& pintu, const std::string& waktu,
                      const std::string& plat, const std::string& kantor, const std::string& qr,
                      const std::atomic<bool>* withdrawn = nullptr);

  // Payment receipt; the card lines are printed only for "Prepaid Card".
  base::Error WriteOut(const std::string& paymentMethod, const std::string& trxId, const std::string& gateName,
                       const std::string& inDate, const std::string& outDate, const std::string& duration,
                       const std::string& price, const std::string& vehicleType, const std::string& licensePlate,
                       const std::string& balance, const std::string& cardNumber, const std::string& cardType,
                       const std::string& terminalId, const std::string& MerchantId);

 private:
  void Report(const base::Error& err);

  std::shared_ptr<platform::UsbBus> bus_;
  std::mutex mutex_;  // held for a whole check or job
  int vid_ = 0;
  int pid_ = 0;
};

}  // namespace printer
