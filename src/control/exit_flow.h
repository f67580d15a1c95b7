// An exit gate's flow: the rate check of a card or a scanned ticket, the card deduction with its
// records and gate-out, QRIS, cash, and the rate an officer or the back office sets. It owns the
// card session, the payment journal and the QRIS status checker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/gate.h"
#include "control/flow.h"
#include "control/payment_journal.h"
#include "control/qris_checker.h"
#include "control/records.h"
#include "control/service2.h"
#include "payment/sti.h"

namespace control {

class ExitFlow final : public Flow {
 public:
  ExitFlow(GateContext& ctx, std::shared_ptr<printer::Printer> printer);
  ~ExitFlow() override { Stop(); }

  // The card session first (no new card), then the QRIS checker, then the flow's tasks.
  void Stop() override;

  // Opens the card reader and the payment journal, completing what the previous run left, and
  // starts the session. False when the start-up ends here (the reader is missing; staff called).
  bool startCardReader(const api::Pinout& pinout, ManlessService2& service2, LogCSVService& failedTransactions);

  base::Error serverSetParkingRateHandler(const api::ParkingRateCommand& c) override;
  void operatorOpened(const api::GateStateCommand& c, const std::string& price, const std::string& total,
                      const std::string& duration) override;
  void cycleEnded() override;
  void vehiclePassed() override;

  // --- the card session's calls
  void stiOut(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance);
  // The amount the card session deducts; runs inside the session's round.
  base::Result<std::uint32_t> GetTemporaryData();
  void stiDeductHandler(const std::string& cardType, const std::string& cardNumber, std::uint32_t cardBal,
                        const std::string& settlement, const base::Error& err);
  // A card reader that stopped answering: staff are called and the process ends for a restart.
  void paymentSerialErrorHandler(const base::Error& err);

  // The payment screen of the current transaction with a status message.
  void showParkingRate(const std::string& message);
  // The QRIS status checker for trxID, bound to the cycle that asked (the current one by default).
  void StartXenditChecker(const std::string& trxID);
  void StartXenditChecker(const std::string& trxID, std::uint64_t cycle);
  // The card session; absent until startCardReader opened it.
  payment::STI cardSession();
  QrisChecker& qrisChecker() { return qrisChecker_; }

 private:
  // The texts of a payment screen for one transaction; no QRIS yet gives the "loading" pair.
  struct PaymentTexts {
    std::string plate, in, out, duration, price, fine, total, qris, qrisMessage;
  };
  PaymentTexts paymentTexts(const config::Transaction& t);
  void showPayment(const std::string& message, const PaymentTexts& p);
  void storeRate(config::Transaction& t, const api::ParkingRates& r);
  // A rate answer a card or ticket may use: stored for `cycle`, then the code's continuation, the
  // zero fee or the payment screen with QRIS and card.
  void rateAccepted(std::uint64_t cycle, const api::ParkingRates& r, const base::Error& err,
                    const std::function<void(config::Transaction&)>& store);
  void deductFailed(const std::string& error, const config::Transaction& temp, const PaymentTexts& texts);
  // A deduction the journal holds: reported to the back office whatever became of its cycle; the
  // vehicle released when its cycle is still the current one.
  void deductSucceeded(const Payment& paid);
  // A card that paid for this stay in an earlier cycle (or before a restart) and whose vehicle was
  // not let out.
  void releasePaid(const Payment& paid, std::uint64_t cycle);
  // The journal once startCardReader made it, else null.
  PaymentJournal* paymentJournal();
  void isFreeParking(std::int64_t pr, std::uint64_t cycle);
  // The one gate-out without a card deduction (zero fee, settled rate, paid rate, cash): claims the
  // step for `cycle`, asks with the current transaction, and releases on success; a refusal
  // re-arms the step so staff can be called. withCard: the transaction's card type and number go
  // along; qr: the cash code; paymentMethod: stored with the answer's transaction id; counted:
  // the payment's method in the metrics ("free", "qris", "cash").
  void gateOutAndRelease(std::uint64_t cycle, const char* counted, bool withCard, const std::string& qr = "",
                         const char* paymentMethod = nullptr);
  bool checkParkingRateErrorIdentification(const base::Error& err, const std::string& licensePlate,
                                           std::uint64_t cycle);
  void checkParkingRateErrorHandler(const base::Error& err, std::uint64_t cycle);
  void settledGateOut(std::uint64_t cycle);
  void lowBalancePayment(bool eWallet);
  void startPaymentJournal(payment::STI& sti, ManlessService2& service2, LogCSVService& failedTransactions);

  // --- without the card reader (exit_qr.cpp)
  void qrHandlerOutCash(const std::string& data);
  // Starts a QRIS generation for the screen just shown when it has no code yet ("loading").
  void needQris(const PaymentTexts& shown, bool eWallet);
  void generateQRIS(bool eWalletState, std::uint64_t cycle);
  void ratePaymentStep(const PaymentTexts& p, const std::string& trxId, std::uint64_t cycle);
  void ratePaidStep(std::uint64_t cycle);

  // --- the exit's hooks of the shared flow
  void stampPlateCheck(config::Transaction& t, const std::string& stamp) override;
  void ticketPressed() override;
  void qrScanned(const std::string& data) override;
  std::string helpType(const config::Transaction& t) override;
  void showPaymentStatus(const std::string& message) override;
  void plateSetBySecurity() override;
  config::Transaction releasedTransaction(std::string& cardBalance) override;
  void afterRelease() override;
  void stayReleased(const Stay& stay) override;
  void welcome(const config::Transaction& src, const std::string& cardBalance, const std::string& duration) override;
  config::Transaction printSource() override;
  void printJob(const config::Transaction& src, std::shared_ptr<const std::atomic<bool>> withdrawn,
                std::function<void(base::Error)> done) override;
  void printFailed(std::uint64_t cycle) override;

  std::mutex stiMu_;  // sti_ and journal_, set once by startCardReader while the inputs already run
  payment::STI sti_;
  // Every card deduction from its intent to its report; made with the card session.
  std::unique_ptr<PaymentJournal> journal_;
  QrisChecker qrisChecker_;
  std::mutex qrisGenMu_;
  bool qrisGenerating_ = false;  // a QRIS generation of cycle qrisGenCycle_ runs
  std::uint64_t qrisGenCycle_ = 0;
  std::atomic<bool> qrisPeriodWarned_{false};
};

}  // namespace control
