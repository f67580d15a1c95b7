// Gate control: the controller object owns every module instance the start-up creates, and its
// member functions are the handlers the devices and the local server call, one file per topic:
// start-up (control.cpp), loop and limit events with the reset (gpio_handler.cpp), barrier alarms
// (barrier_alarms.cpp), flows (flow.cpp), result codes and help (error_handler.cpp), remote
// commands (ws_handler.cpp). Pieces with state of their own are classes it wires: the barrier
// (barrier.h), the cycle record (cycle_record.h), the cycle monitor (cycle_monitor.h) and the
// result-code tables (result_codes.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "api/client.h"
#include "api/gate.h"
#include "api/http.h"
#include "api/main_engine.h"
#include "api/server.h"
#include "api/ui.h"
#include "base/error.h"
#include "config/config.h"
#include "config/flag.h"
#include "config/tracking.h"
#include "control/barrier.h"
#include "control/cycle_monitor.h"
#include "control/cycle_record.h"
#include "control/display_mode.h"
#include "control/payment_journal.h"
#include "control/qris_checker.h"
#include "control/records.h"
#include "control/result_codes.h"
#include "control/service2.h"
#include "control/supervision.h"
#include "gpio/gpio.h"
#include "intercom/intercom.h"
#include "logger/logger.h"
#include "logger/task.h"
#include "maintenance/firmware.h"
#include "maintenance/property_update.h"
#include "maintenance/service_installer.h"
#include "payment/sti.h"
#include "platform/process.h"
#include "platform/usb.h"
#include "printer/printer.h"
#include "qr/qr.h"

namespace control {

inline constexpr const char* kVersion = "1.30.0";

// The endpoint whose empty 204 answer tells the indicator that the network is up.
inline constexpr const char* kDefaultConnectivityUrl = MANLESS_CONNECTIVITY_URL;

// What the controller reaches outside the process through, in one place; empty members take the
// product's own (tests pass recorders and fakes).
struct ControllerDeps {
  std::shared_ptr<platform::CommandRunner> runner;  // system commands; the process runner
  std::string connectivityUrl;                      // the indicator's network check; see Setup
  std::string configPath = "config.yaml";
  std::function<void(const std::string&)> audioRun;                    // one prompt file
  std::function<void(const std::vector<std::string>&)> playIPLAmount;  // the IPL announcement
  std::function<void(int)> exitProcess;                                // where the process ends
  std::string service2Socket;  // service 2's socket; empty: the fixed one (re-rooted when simulated)
  Service2Timing service2Timing;
};

class Controller {
 public:
  explicit Controller(config::Config cfg, ControllerDeps deps = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Runs the start-up in its fixed order; returns when the local server stops or a step ends
  // the start-up early.
  void Start();
  // Every start-up step before serving; false when a step ended the start-up early.
  bool Setup();

  void initFlag();

  // --- barrier cycle (gpio_handler.cpp)
  void loop1FallHandler();
  void loop1RiseHandler();
  void loop2FallHandler();
  void loop2RiseHandler();
  void limitTopFallHandler();
  void limitTopRiseHandler();
  void limitDownFallHandler();
  void limitDownRiseHandler();
  void openGate();
  void closeGate();
  // Ends the vehicle cycle and starts the next: answers that the ended cycle still awaits are
  // recognised by its number (record.number()) and change nothing.
  void resetControl();
  void indicatorHandler(bool loop1, bool loop2, bool emergency, bool ticket, bool limitUp, bool limitDown);
  bool loop1Occupied() const;
  bool loop2Occupied() const;
  // Cycle start for a vehicle already on loop 1: monitor, tracking code, plate check.
  void startCycleForWaitingVehicle();

  // --- barrier alarms (cycle_monitor.cpp)
  void cycleAlarm();
  void closeGateHelp(std::int64_t maxDurationSeconds);

  // --- flows (flow.cpp)
  void checkLPR();
  // Runs the ticket button's step on its own task, so the inputs keep being sampled; a press
  // while the previous one (with the second after an admission) is being handled is ignored.
  void ticketButtonHandler();
  void ticketButton();
  // Waits for the ticket button's step in progress, if any (shutdown and tests).
  void waitTicketButton();
  base::Error serverNfcInHandler(std::int64_t status, const std::string& raw, const std::string& cardType,
                                 const std::string& cardNumber);
  base::Error serverUpdateNfcStatusHandler(std::int64_t status);
  void stiIn(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance);
  void qrHandler(const std::string& data);
  void qrHandlerIn(const std::string& data);
  // The scanner reports itself lost: staff are called and the process ends for a restart.
  void qrScannerLost();
  base::Error printTicket();
  void printFailure();
  // The release of the vehicle of `cycle`: barrier, screen, prompt. False (and nothing done) when
  // that cycle has ended: a late answer must not open the barrier for the next vehicle.
  // `opened` runs once the barrier has been told to open.
  bool transactionSuccess(std::uint64_t cycle, std::function<void()> opened = {});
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
  // The parking duration text of two time texts; an unreadable one is logged and gives "".
  std::string getDuration(const std::string& inDate, const std::string& outDate);

  // --- the exit flow's card side (exit_flow.cpp)
  void stiOut(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance);
  // The amount the card session deducts; runs inside the session's round.
  base::Result<std::uint32_t> GetTemporaryData();
  void stiDeductHandler(const std::string& cardType, const std::string& cardNumber, std::uint32_t cardBal,
                        const std::string& settlement, const base::Error& err);
  void isFreeParking(std::int64_t pr, std::uint64_t cycle);
  // The payment screen of the current transaction with a status message.
  void showParkingRate(const std::string& message);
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
  // A card that paid in an earlier cycle (or before a restart) and whose vehicle was not let out.
  void releasePaid(const Payment& paid, std::uint64_t cycle);
  // The one gate-out without a card deduction (zero fee, settled rate, paid rate, cash): claims the
  // step for `cycle`, asks with the current transaction, and releases on success; a refusal
  // re-arms the step so staff can be called. withCard: the transaction's card type and number go
  // along; qr: the cash code; paymentMethod: stored with the answer's transaction id.
  void gateOutAndRelease(std::uint64_t cycle, bool withCard, const std::string& qr = "",
                         const char* paymentMethod = nullptr);
  bool checkParkingRateErrorIdentification(const base::Error& err, const std::string& licensePlate,
                                           const std::string& ticketID);
  void checkParkingRateErrorHandler(const base::Error& err, std::uint64_t cycle);
  void settledGateOut(std::uint64_t cycle);
  void lowBalancePayment(bool eWallet);

  // --- the exit flow without the card reader (exit_qr.cpp)
  void qrHandlerOut(const std::string& data);
  void qrHandlerOutCash(const std::string& data);
  // Starts a QRIS generation for the screen just shown when it has no code yet ("loading").
  void needQris(const PaymentTexts& shown, bool eWallet);
  void generateQRIS(const std::function<config::State()>& gateOutState, const std::function<bool()>& loop1State,
                    bool eWalletState, std::uint64_t cycle);
  void StartXenditChecker(const std::string& trxID);
  base::Error serverSetParkingRateHandler(const api::ParkingRateCommand& c);
  void ratePaymentStep(const PaymentTexts& p, const std::string& trxId, std::uint64_t cycle);
  void ratePaidStep(std::uint64_t cycle);

  // --- result codes and help (error_handler.cpp)
  void lprErrorHandler(const base::Error& err, std::uint64_t cycle);
  // Shows, plays and sets what one row of a result-code table says; setState is the step the
  // answering request belongs to.
  void applyResult(const ResultRow& row, const std::string& code, void (config::Flag::*setState)(config::State),
                   std::uint64_t cycle);
  // The alert of a request the driver cannot get past without staff.
  void showCallForHelp();
  void gateInErrorHandler(const base::Error& err, std::uint64_t cycle);
  void paymentSerialErrorHandler(const base::Error& err);
  void emergencyButtonHandler();
  base::Error serverSetLprHandler(const std::string& trxID, const std::string& plNumber, const std::string& lprData,
                                  bool lprDetected, bool isMember, bool isMembership);
  // The IPL announcement of code 120; false when one is already playing.
  bool iplStep(const std::string& code);

  // --- remote commands (ws_handler.cpp)
  base::Error serverSetGateState(const api::GateStateCommand& c);
  base::Error serverSetGateLockState(const std::string& state);
  base::Error serverResetTransaction(const std::string& gateId);
  base::Result<api::GateStateAnswer> serverGetGateStateHandler();
  base::Error cvasLoopEventhandler(const std::string& status, const std::string& type);
  base::Error cvasLoopStateHandler(bool loop1, bool loop2);
  base::Error vehicleLockCheckHandler(bool locked);
  void registerServerCallbacks();

  // --- start-up pieces (control.cpp)
  void wireGpio();
  void startCardReader();
  // Opens the payment journal and completes, with the reader's last deduction, what the previous
  // run left: settlement rows at once, the reports to the back office on a task.
  void startPaymentJournal(payment::STI& sti);
  std::unique_ptr<Supervision> newSupervision();
  std::unique_ptr<Barrier> newBarrier();
  bool startupEnded = false;

  // --- shared helpers
  // Plate, ticket id and transaction id of the current transaction, read together.
  struct Refs {
    std::string plate, ticketId, trxId;
  };
  Refs currentRefs();
  // A help request with gate name and location name filled into title and message formats.
  base::Error askHelp(const std::string& type, const std::string& titleFmt, const std::string& messageFmt,
                      const std::string& lpr, const std::string& ticketId, const std::string& trxId,
                      const std::string& date);
  // A help request sending staff to the gate ("Segera menuju ke"), its outcome logged as
  // "Help sent. ask type: <type> status: success|failed" (a failure at error level unless
  // failureAsInfo).
  void askHelpNow(const std::string& type, const std::string& titleFmt, const Refs& refs, bool failureAsInfo = false);
  // A help request about a broken device ("Segera lakukan pengecekan pada"); when it went out,
  // beforeExit runs (by default a short pause for the log) and the process ends for a restart.
  void askHelpAndRestart(const std::string& type, const std::string& titleFmt, const Refs& refs,
                         const std::function<void()>& beforeExit = {});
  void playInBackground(const std::string& file);
  void playPrompt(const std::string& file);
  void generateTrackingCode();
  base::Error sendTrackingHandler(const std::string& id, const std::string& gateId, const std::string& code,
                                  const std::string& order, const std::string& description);
  bool networkReachable();
  bool isIn() const { return gate.Type == "in"; }
  bool isOut() const { return gate.Type == "out"; }

  // --- singletons, in start-up order
  config::Config cfg;
  logger::LoggerSync log{"CONTROL", true};
  std::atomic<std::int64_t> waitLimit{0};  // seconds; the configuration's timeout (tests shorten it)
  std::unique_ptr<api::ApiServer> server;
  std::unique_ptr<api::ApiClient> client;
  api::Gate gate;
  api::Pinout pinout;
  std::unique_ptr<api::ApiMainEngine> mainEngine;
  // The cycle record: flags, transactions and the cycle number (cycle_record.h).
  CycleRecord record;
  config::Flag& flag = record.flags();
  std::unique_ptr<api::ApiUI> ui;
  std::unique_ptr<ModeWatcher> modeWatcher;
  std::unique_ptr<StandbyRetry> standbyRetry;
  config::LifeCycleTracking tracking;
  // The ticket printer, made by the start-up; a print task holds it while it runs.
  std::shared_ptr<printer::Printer> ticketPrinter;
  // The QR scanner, made by the start-up when it is switched on; its reader task holds it.
  std::shared_ptr<qr::Scanner> qrScanner;
  std::unique_ptr<gpio::GpioHandler> gpio;
  std::unique_ptr<CycleMonitor> cycleMonitor;
  // The card session; absent except on exit gates with the card reader on. Set once by the
  // start-up while the inputs already run, so read through cardSession().
  payment::STI cardSession();
  std::unique_ptr<Supervision> supervision;
  // Service 2's socket client and the failed-transaction file it shares with us.
  std::unique_ptr<ManlessService2> service2;
  std::unique_ptr<LogCSVService> failedTransactions;
  // Every card deduction from its intent to its report (exit gates with the card reader).
  std::unique_ptr<PaymentJournal> journal;
  // The QRIS payment-status checker slot.
  std::unique_ptr<QrisChecker> qrisChecker;

  // --- maintenance (src/maintenance, wired in maintenance.cpp): self-update and rollback, live
  // property updates, the front-end and service-2 installers.
  // The fields of `gate` and `pinout` that a property update changes are written under gateMu:
  // read them through gateNow() / pinoutNow() or under a shared lock. The other fields are fixed
  // once step 7 has filled them and are read directly.
  mutable std::shared_mutex gateMu;
  api::Gate gateNow() const;
  api::Pinout pinoutNow() const;
  std::unique_ptr<maintenance::Firmware> firmware;
  std::unique_ptr<maintenance::GateProperties> properties;
  std::unique_ptr<maintenance::ServiceInstaller> feService;
  std::unique_ptr<maintenance::ServiceInstaller> service2Installer;
  std::string otaVersion;            // offered by the update server at start-up, if read
  std::string feOtaVersion;          // offered front-end version, if read
  std::string startupUpdateCheck();  // 15
  void startFrontEnd();              // 16
  void writeVersionFile();           // 17
  void startService2();              // 18
  base::Result<api::ManlessVersionInfo> getManlessVersionHandler();
  std::unique_ptr<maintenance::GateProperties> newGateProperties();
  std::unique_ptr<maintenance::Firmware> newFirmware();

  // --- intercom (intercom/intercom.h): its settings and frame pool from step 8, the engine started in
  // step 26 when the switch is on; the local server's signalling route calls into it.
  std::unique_ptr<intercom::Intercom> intercom;
  // The dependencies, completed by the constructor.
  std::string configPath;
  std::shared_ptr<platform::CommandRunner> runner;
  std::string connectivityUrl;
  std::function<void(const std::string&)> audioRun;
  std::function<void(const std::vector<std::string>&)> playIPLAmount;
  std::function<void(int)> exitProcess;
  std::string service2Socket;
  Service2Timing service2Timing;

 private:
  std::atomic<bool> ticketBusy_{false};
  std::mutex ticketMu_;  // guards ticketTask_
  std::thread ticketTask_;
  std::unique_ptr<Barrier> barrier_;
  // The device indicator's network check, on the same HTTP stack as the cloud calls.
  api::HttpClient probe_{std::chrono::milliseconds(3000)};
  std::mutex stiMu_;
  payment::STI sti_;
  std::mutex qrisGenMu_;
  bool qrisGenerating_ = false;  // a QRIS generation of cycle qrisGenCycle_ runs
  std::uint64_t qrisGenCycle_ = 0;
  std::atomic<bool> qrisPeriodWarned_{false};
  // The controller's own tasks (card payments, start-up reports); joined before the parts they use
  // are destroyed, so it is declared last.
  logger::TaskGroup tasks_;
};

// The program's start-up: builds the controller and runs it.
void NewController(const config::Config& cfg);

}  // namespace control
