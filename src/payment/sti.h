// The exit gate's card payment session: a polling loop over the card reader that reads a tapped
// card once per vehicle ("readcard") and deducts the pending fee once ("deduct"), talking to the
// gate control only through the callbacks and getters wired at start-up.
//
// STI is a handle: a default-constructed one is an absent session on which every operation does
// nothing (getters return empty values), so callers need not know whether the gate has a reader.
// Copies share one session. Callbacks must not hold an STI copy themselves: that would keep the
// session alive for ever.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "logger/logger.h"
#include "paymentreader/reader.h"

namespace payment {

logger::LoggerSync& logPayment();  // "PAYMENT"

// Icon URLs the session shows with its alerts (from the icon catalogue).
struct Icons {
  std::string ScannerTidakTerhubung;
  std::string PembayaranQRIS;
};

using AlertOp =
    std::function<base::Error(const std::string& message, const std::string& code, const std::string& icon)>;
using FlagGetter = std::function<bool()>;
using ReadcardCallback =
    std::function<void(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance)>;
using DeductCallback =
    std::function<void(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance,
                       const std::string& settlement, const base::Error& err)>;
// Called inside the round just before the reader is asked to deduct `amount` from the card; must
// not call back into the session.
using IntentCallback =
    std::function<void(const std::string& cardType, const std::string& cardNumber, std::uint32_t amount)>;
using SaveFileFn = std::function<base::Error(const std::vector<std::uint8_t>& data, const std::string& path)>;
using AmountSource = std::function<base::Result<std::uint32_t>()>;

class STI {
 public:
  STI() = default;

  // Opens the reader on `port` and initialises it with the merchant key. On failure the 717
  // alert is shown and the error returned with an absent session.
  static base::Result<STI> Initialize(const std::string& key, const std::string& port,
                                      paymentreader::ErrorCallback errorCb, FlagGetter lprDetectorCb, AlertOp ui,
                                      Icons icons = {});

  explicit operator bool() const { return s_ != nullptr; }

  // The polling loop: a round every 500 ms measured from the previous round's start. Returns
  // only after Stop.
  void Run();
  // Run on a task owned by the session; Stop ends and joins it.
  void Start();
  void Stop();

  void SetState(const std::string& st);
  std::string GetState() const;
  void SetChecked(bool c);
  bool GetChecked() const;
  void SetParkingPaid(bool c);
  bool GetParkingPaid() const;
  std::string GetMID();
  std::string GetTID();
  void SetTempTransaction(AmountSource tempAmount);
  void CancelDeductCorrection();
  // The reader's record of its last successful deduction.
  base::Result<paymentreader::Transaction> GetLastTransaction();

  void SetLoop1(FlagGetter loop1);
  void SetReadcardCb(ReadcardCallback cb);
  void SetDeductCb(DeductCallback cb);
  void SetDeductIntent(IntentCallback cb);
  void SetTransactionStatus(FlagGetter transactionStatus);
  void SetSaveFile(SaveFileFn saveFile);

  struct Session;

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace payment
