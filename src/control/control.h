// Gate control: the controller runs the start-up, owns every part it makes and wires them. The
// behaviour is in the parts it wires: the flow of the gate's type (flow.h, exit_flow.h) over the
// gate context (gate_context.h), the gate events (gate_events.h) and the operator commands
// (operator_commands.h); the barrier, the cycle record, the cycle monitor and the result-code
// tables are their pieces.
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
#include "control/exit_flow.h"
#include "control/flow.h"
#include "control/gate_context.h"
#include "control/gate_events.h"
#include "control/operator_commands.h"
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
#include "security/update_keys.h"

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

  // The parts the start-up made, for the tests that drive a controller in-process; set once Setup
  // made them.
  CycleRecord& cycle() { return record_; }
  GateContext& context() { return *context_; }
  Flow& flow() { return *flow_; }
  // The exit flow; null at an entry gate.
  ExitFlow* exitFlow() { return exitFlow_; }
  GateEvents& events() { return *events_; }
  OperatorCommands& commands() { return *commands_; }
  gpio::GpioHandler& pins() { return *gpio_; }
  void setWaitLimit(std::int64_t seconds) { waitLimit_ = seconds; }

 private:
  // --- start-up pieces (control.cpp)
  void initFlag();
  void wireGpio();
  void registerServerCallbacks();
  void makeFlows();
  std::unique_ptr<Supervision> newSupervision();
  std::unique_ptr<Barrier> newBarrier();
  bool loop1Occupied() const { return gpio_ && gpio_->GetLoop1State(); }
  bool loop2Occupied() const { return gpio_ && gpio_->GetLoop2State(); }
  bool networkReachable();

  // --- maintenance (src/maintenance, wired in maintenance.cpp): self-update and rollback, live
  // property updates, the front-end and service-2 installers.
  api::Gate gateNow() const;
  std::string startupUpdateCheck();  // 15
  void startFrontEnd();              // 16
  void writeVersionFile();           // 17
  void startService2();              // 18
  base::Result<api::ManlessVersionInfo> getManlessVersionHandler();
  std::unique_ptr<maintenance::GateProperties> newGateProperties();
  std::unique_ptr<maintenance::Firmware> newFirmware();

  // --- the dependencies, completed by the constructor
  config::Config cfg_;
  std::string configPath_;
  std::shared_ptr<platform::CommandRunner> runner_;
  std::string connectivityUrl_;
  std::function<void(const std::string&)> audioRun_;
  std::function<void(const std::vector<std::string>&)> playIPLAmount_;
  std::function<void(int)> exitProcess_;
  std::string service2Socket_;
  Service2Timing service2Timing_;

  // --- the parts, in start-up order; destroyed in reverse, after the destructor stopped the
  // sources of events and the tasks
  logger::LoggerSync log_{"CONTROL", true};
  std::atomic<std::int64_t> waitLimit_{0};  // seconds; the configuration's timeout (tests shorten it)
  std::unique_ptr<api::ApiServer> server_;
  std::unique_ptr<api::ApiClient> client_;
  // The fields of gate_ and pinout_ that a property update changes are written under gateMu_:
  // read them through gateNow() or under a shared lock. The other fields are fixed once step 7
  // has filled them and are read directly.
  mutable std::shared_mutex gateMu_;
  api::Gate gate_;
  api::Pinout pinout_;
  // The cycle record: flags, transactions and the cycle number (cycle_record.h).
  CycleRecord record_;
  const config::Flag& flag_ = record_.flags();
  GateFlags gateFlags_ = record_.gateFlags();
  std::unique_ptr<api::ApiUI> ui_;
  std::unique_ptr<ModeWatcher> modeWatcher_;
  std::unique_ptr<StandbyRetry> standbyRetry_;
  config::LifeCycleTracking tracking_;
  // The ticket printer, made by the start-up; a print task holds it while it runs.
  std::shared_ptr<printer::Printer> ticketPrinter_;
  // The QR scanner, made by the start-up when it is switched on; its reader task holds it.
  std::shared_ptr<qr::Scanner> qrScanner_;
  std::unique_ptr<gpio::GpioHandler> gpio_;
  std::unique_ptr<Supervision> supervision_;
  // Service 2's socket client and the failed-transaction file it shares with us.
  std::unique_ptr<ManlessService2> service2_;
  std::unique_ptr<LogCSVService> failedTransactions_;
  // The keys releases must be signed with (none: checksum only), read at start-up step 5.
  std::shared_ptr<const security::UpdateKeys> updateKeys_;
  std::unique_ptr<maintenance::Firmware> firmware_;
  std::unique_ptr<maintenance::GateProperties> properties_;
  std::unique_ptr<maintenance::ServiceInstaller> feService_;
  std::unique_ptr<maintenance::ServiceInstaller> service2Installer_;
  std::string otaVersion_;    // offered by the update server at start-up, if read
  std::string feOtaVersion_;  // offered front-end version, if read
  // The intercom: its settings and frame pool from step 8, the engine started in step 26 when the
  // switch is on; the local server's signalling route calls into it.
  std::unique_ptr<intercom::Intercom> intercom_;
  std::unique_ptr<Barrier> barrier_;
  std::unique_ptr<CycleMonitor> cycleMonitor_;
  // The device indicator's network check, on the same HTTP stack as the cloud calls.
  api::HttpClient probe_{std::chrono::milliseconds(3000)};
  // What the flows see, the flow of the gate's type, and the two that call it.
  std::unique_ptr<GateContext> context_;
  std::unique_ptr<Flow> flow_;
  ExitFlow* exitFlow_ = nullptr;  // flow_ at an exit gate
  std::unique_ptr<GateEvents> events_;
  std::unique_ptr<OperatorCommands> commands_;
  // The controller's own start-up tasks; joined before the parts they use are destroyed.
  logger::TaskGroup tasks_;
};

// The program's start-up: builds the controller and runs it.
void NewController(const config::Config& cfg);

}  // namespace control
