// The vehicle's flow through the gate: plate check, credentials, the release and the result
// codes. The steps both gate types share are here; an entry (EntryFlow) and an exit (ExitFlow,
// exit_flow.h) differ in the hooks. The controller makes the one flow of its gate type at start-up;
// the gate events and the operator commands call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/server.h"
#include "base/error.h"
#include "control/gate_context.h"
#include "control/result_codes.h"
#include "logger/task.h"
#include "printer/printer.h"

namespace control {

class Flow : protected UsesGate {
 public:
  Flow(GateContext& ctx, std::shared_ptr<printer::Printer> printer);
  virtual ~Flow() = default;
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // Ends every task of the flow (and of the parts it owns); a concrete flow calls it first thing
  // in its destructor, while its members are still there.
  virtual void Stop() { tasks_.Stop(); }

  // --- what the gate events call
  // The plate check of the vehicle on loop 1, for the current cycle.
  void checkLPR();
  void ticketButton();
  void qrHandler(const std::string& data);
  void emergencyButtonHandler();
  // The cycle has just ended (after the record's reset).
  virtual void cycleEnded() {}
  // The vehicle of the current cycle crossed loop 2: it has left through the barrier.
  virtual void vehiclePassed() {}

  // --- what the local server's commands call
  base::Error serverNfcInHandler(std::int64_t status, const std::string& raw, const std::string& cardType,
                                 const std::string& cardNumber);
  base::Error serverUpdateNfcStatusHandler(std::int64_t status);
  base::Error serverSetLprHandler(const std::string& trxID, const std::string& plNumber, const std::string& lprData,
                                  bool lprDetected, bool isMember, bool isMembership);
  virtual base::Error serverSetParkingRateHandler(const api::ParkingRateCommand& c) = 0;
  // The barrier opened by an operator: the screen and prompt of the gate's type.
  virtual void operatorOpened(const api::GateStateCommand& c, const std::string& price, const std::string& total,
                              const std::string& duration) = 0;

  // The release of the vehicle of `cycle`: barrier, screen, prompt. False (and nothing done) when
  // that cycle has ended: a late answer must not open the barrier for the next vehicle.
  // `opened` runs once the barrier has been told to open.
  bool transactionSuccess(std::uint64_t cycle, std::function<void()> opened = {});
  // The ticket (an entry) or the receipt (an exit) of `cycle`.
  base::Error printTicket(std::uint64_t cycle);

 protected:
  // What a gate-in request sends from the current transaction, and what it stores back.
  struct GateInData {
    std::string lprData, trxId, plate, inDateLocal;
  };
  GateInData gateInData();
  // One gate-in with a credential for `cycle`: claims the gate-in step, asks, and admits, prints or
  // shows the result code; an answer for an ended cycle is taken back at the back office.
  struct GateInAsk {
    const char* waitText = nullptr;  // the wait screen while the request runs, if any
    bool busyIsInfo = false;         // a step already taken is logged at info level (QR ticket)
    std::string credType, credData;
    GateInData data;
    bool storeTrxId = false;            // the answer's record keeps data.trxId as transaction id
    bool printsTicket = false;          // the ticket button: a ticket is printed before the admission
    bool admitCodesKeepRecord = false;  // codes 120 and 121 keep the answer's record (QR ticket)
    const char* sentLine = nullptr;     // logged once the request has been answered
  };
  void gateIn(const GateInAsk& a, std::uint64_t cycle);
  // The admission: barrier, welcome, then the second in which the gate-in step stays busy.
  void admit(std::uint64_t cycle);
  bool storeGateIn(const api::GateInResult& r, const std::string* trxId, std::uint64_t cycle);
  void stiIn(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance);

  // Shows, plays and sets what one row of a result-code table says; setState is the step the
  // answering request belongs to.
  void applyResult(const ResultRow& row, const std::string& code, void (config::Flag::*setState)(config::State),
                   std::uint64_t cycle);
  void lprErrorHandler(const base::Error& err, std::uint64_t cycle);
  void gateInErrorHandler(const base::Error& err, std::uint64_t cycle);
  // The IPL announcement of code 120; false when one is already playing.
  bool iplStep(const std::string& code);

  // --- where an entry and an exit differ
  // The plate check's time stamp stored into the record (under its lock).
  virtual void stampPlateCheck(config::Transaction& t, const std::string& stamp) = 0;
  virtual void ticketPressed() = 0;
  virtual void qrScanned(const std::string& data) = 0;
  // The help request's type for the driver's press of the help button.
  virtual std::string helpType(const config::Transaction& t) = 0;
  // The help request's progress on the payment screen (an exit's cash help); other help requests
  // show alerts.
  virtual void showPaymentStatus(const std::string& message);
  // The driver's next step once security set the plate.
  virtual void plateSetBySecurity() = 0;
  // The transaction the release shows, and the card balance text for its screen; logs it.
  virtual config::Transaction releasedTransaction(std::string& cardBalance) = 0;
  // Runs once the release is under way (before the welcome screen).
  virtual void afterRelease() {}
  // The barrier was told to open for this stay (by the release, an operator, or any later cycle).
  virtual void stayReleased(const Stay& /*stay*/) {}
  virtual void welcome(const config::Transaction& src, const std::string& cardBalance, const std::string& duration) = 0;
  // The ticket's record and its print job; the job runs on the flow's tasks and sets `done`. A job
  // still waiting for the printer when `withdrawn` is set is not printed.
  virtual config::Transaction printSource() = 0;
  virtual void printJob(const config::Transaction& src, std::shared_ptr<const std::atomic<bool>> withdrawn,
                        std::function<void(base::Error)> done) = 0;
  // A failed print: the gate's alert (and what it takes back), then staff are called.
  void printFailure(std::uint64_t cycle);
  virtual void printFailed(std::uint64_t cycle) = 0;

  std::shared_ptr<printer::Printer> ticketPrinter;
  // The flow's own tasks (releases, prints, watchers); a concrete flow stops them first.
  logger::TaskGroup tasks_;
};

// An entry gate: the plate check, then a ticket (button or QR) or a card makes the gate-in.
class EntryFlow final : public Flow {
 public:
  using Flow::Flow;
  ~EntryFlow() override { Stop(); }

  base::Error serverSetParkingRateHandler(const api::ParkingRateCommand& c) override;
  void operatorOpened(const api::GateStateCommand& c, const std::string& price, const std::string& total,
                      const std::string& duration) override;

 private:
  void stampPlateCheck(config::Transaction& t, const std::string& stamp) override;
  void ticketPressed() override;
  void qrScanned(const std::string& data) override;
  std::string helpType(const config::Transaction& t) override;
  void plateSetBySecurity() override;
  config::Transaction releasedTransaction(std::string& cardBalance) override;
  void welcome(const config::Transaction& src, const std::string& cardBalance, const std::string& duration) override;
  config::Transaction printSource() override;
  void printJob(const config::Transaction& src, std::shared_ptr<const std::atomic<bool>> withdrawn,
                std::function<void(base::Error)> done) override;
  void printFailed(std::uint64_t cycle) override;
};

}  // namespace control
