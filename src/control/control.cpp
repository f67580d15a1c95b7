#include "control/control.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/loggers.h"
#include "audio/audio.h"
#include "audio/ipl.h"
#include "config/global.h"
#include "control/display_mode.h"
#include "control/service_watchdog.h"
#include "control/startup_api.h"
#include "control/supervision.h"
#include "icons/icons.h"
#include "logger/exit.h"
#include "logger/task.h"
#include "metrics/files.h"
#include "metrics/gate.h"
#include "payment/sti.h"
#include "platform/clock.h"
#include "platform/sdnotify.h"
#include "platform/seam.h"
#include "printer/printer.h"
#include "qr/qr.h"
#include "security/security_log.h"
#include "security/startup.h"

namespace control {

using namespace std::chrono_literals;

namespace {

// Figures read at each scrape: the failed-transaction rows still waiting (service 2 takes them out
// by itself), the working folder's free disk and the clock's sync.
void WatchWorkingFolder(const std::string& failedTransactions) {
  auto rows = std::make_shared<metrics::CsvRows>(failedTransactions);
  metrics::DefaultRegistry().OnScrape("working-folder", [rows] {
    metrics::Gate().failedTransactionRows.Get().Set(rows->Count());
    metrics::Gate().diskFree.Get().Set(metrics::FreeBytes("."));
    metrics::Gate().clockSynced.Get().Set(platform::ClockSynchronised() ? 1 : 0);
  });
}

}  // namespace

Controller::Controller(config::Config c, ControllerDeps d)
    : cfg_(std::move(c)),
      configPath_(std::move(d.configPath)),
      runner_(d.runner ? std::move(d.runner) : platform::NewProcessRunner()),
      connectivityUrl_(std::move(d.connectivityUrl)),
      audioRun_(d.audioRun ? std::move(d.audioRun) : [](const std::string& file) { audio::Run(file); }),
      playIPLAmount_(d.playIPLAmount
                         ? std::move(d.playIPLAmount)
                         : [this](const std::vector<std::string>& amounts) { audio::PlayIPLAmount(amounts, log_); }),
      exitProcess_(d.exitProcess ? std::move(d.exitProcess) : [](int status) { logger::ExitProcess(status); }),
      service2Socket_(std::move(d.service2Socket)),
      service2Timing_(d.service2Timing) {
  metrics::SetAlertCodes(ScreenCodes());
}

Controller::~Controller() {
  // The sources of events first, so that no new task starts; then the parts that run the gate,
  // each ending its own tasks while what they use is still there: the operator commands, the
  // events, the flow; then the start-up's tasks, and last the watches that call for help through
  // the context.
  if (server_) server_->Stop();
  // Setup may have returned early, so these parts may not exist.
  if (gpio_) gpio_->Stop();
  if (qrScanner_) qrScanner_->Stop();
  // The commands hold references to the events and the flow, and the events to the flow, so they
  // are destroyed in this order.
  commands_.reset();
  events_.reset();
  // A plain pointer to the object flow_ owns, cleared first so that it does not outlive the flow.
  exitFlow_ = nullptr;
  flow_.reset();
  if (standbyRetry_) standbyRetry_->Stop();
  if (modeWatcher_) modeWatcher_->Stop();
  tasks_.Stop();
  cycleMonitor_.reset();
  barrier_.reset();
  context_.reset();
}

void Controller::initFlag() {
  record_.flagsIf(record_.number(), [](config::Flag& f) {
    f.SetParkingRateChecked(false);
    f.SetTransactionStatus(false);
    f.SetLPRCheckedStatus(false);
  });
  gateFlags_.SetGatePosition("opening");
}

// The handlers keep the raw pointer e, so this runs after makeFlows has created events_ and before
// gpio_ is started. For the same reason the destructor stops gpio_ before it resets events_.
void Controller::wireGpio() {
  GateEvents* e = events_.get();
  gpio_->OnLimitDownFallState([e] { e->limitDownFallHandler(); });
  gpio_->OnLimitDownRiseState([e] { e->limitDownRiseHandler(); });
  gpio_->OnLimitTopFallState([e] { e->limitTopFallHandler(); });
  gpio_->OnLimitTopRiseState([e] { e->limitTopRiseHandler(); });
  gpio_->OnLoop1FallState([e] { e->loop1FallHandler(); });
  gpio_->OnLoop1RiseState([e] { e->loop1RiseHandler(); });
  gpio_->OnLoop2FallState([e] { e->loop2FallHandler(); });
  gpio_->OnLoop2RiseState([e] { e->loop2RiseHandler(); });
  gpio_->OnIndiactorState([e](bool loop1, bool loop2, bool emergency, bool ticket, bool limitUp, bool limitDown) {
    e->indicatorHandler(loop1, loop2, emergency, ticket, limitUp, limitDown);
  });
  // Decided once at start-up: turning a button's switch on later does not attach its handler here.
  if (flag_.GetEmergencyButtonState()) gpio_->OnEmergencyButtonState([e] { e->emergencyButtonHandler(); });
  if (flag_.GetTicketButtonState()) gpio_->OnTicketButtonState([e] { e->ticketButtonHandler(); });
}

// Routes each server command to the part that handles it: vehicle, rate and card data to the flow,
// gate and lock commands to the operator commands, logs and restarts to supervision. f and o are
// raw pointers, which is why the destructor stops the server before it resets either.
void Controller::registerServerCallbacks() {
  Flow* f = flow_.get();
  OperatorCommands* o = commands_.get();
  server_->OnSetLprState([f](const api::LprStateCommand& c) {
    return f->serverSetLprHandler(c.transactionId, c.plateNumber, c.lprData, c.lprDetected, c.isMember, c.isMembership);
  });
  server_->OnSetGateState([o](const api::GateStateCommand& c) { return o->serverSetGateState(c); });
  server_->OnSetParkingRateState([f](const api::ParkingRateCommand& c) { return f->serverSetParkingRateHandler(c); });
  server_->OnSetNFCState(
      [f](const api::NfcCommand& c) { return f->serverNfcInHandler(c.status, c.raw, c.cardType, c.cardNumber); });
  server_->OnResetTransactionHandlerState([o](const std::string& gateId) { return o->serverResetTransaction(gateId); });
  server_->OnUpdateNFCStatusState([f](std::int64_t status) { return f->serverUpdateNfcStatusHandler(status); });
  server_->OnGetLogHandlerState([this](const api::LogQuery& q) {
    return supervision_->serverGetLogHandler(q.dateSince, q.hourSince, q.dateUntil, q.hourUntil, q.tag);
  });
  server_->OnSetLockGateState([o](const std::string& state) { return o->serverSetGateLockState(state); });
  server_->OnSetRestartServiceState([this] { return supervision_->serverRestartServiceHandler(); });
  server_->OnGetGateStateState([o] { return o->serverGetGateStateHandler(); });
  server_->OnCVLoopEvent(
      [o](const std::string& status, const std::string& type) { return o->cvasLoopEventhandler(status, type); });
  server_->OnCVLoopState([o](bool loop1, bool loop2) { return o->cvasLoopStateHandler(loop1, loop2); });
  server_->OnVehicleLockCheck([o](bool locked) { return o->vehicleLockCheckHandler(locked); });
  if (!firmware_) firmware_ = newFirmware();
  server_->OnFirmwareUpdateState([this](const std::string& url) { return firmware_->firmwareUpdate(url); });
  server_->OnIsRollbackableState([this] { return firmware_->isRollbackable(); });
  server_->OnRollbackState([this] { return firmware_->rollbackFirmware(); });
  properties_ = newGateProperties();
  server_->OnUpdateProperty([this](std::int64_t locationId, const api::GatePropertyUpdate& u) {
    return properties_->updatePropertyHandler(locationId, u);
  });
  server_->OnGetManlessVersion([this] { return getManlessVersionHandler(); });
  server_->OnIntercomEvent([this](const std::string& sdp) { return intercom_->intercomEventHandler(sdp); });
}

void Controller::Start() {
  if (!Setup()) return;
  // 32.
  log_.Info("Web server listen on " + gate_.WebserverBaseUrl);
  if (server_->Bind(gate_.WebserverBaseUrl)) return;
  // Sent after Bind, so the service manager hears of readiness once the server has its address. A
  // failed notice is just logged and the gate runs on.
  if (auto err = platform::Notify("READY=1")) log_.Warn("service manager notify: " + err.Text());
  // Alive = the server answers on loopback and the gate flags can be taken (no handler stuck on them).
  std::string host = api::ParseListenAddress(gate_.WebserverBaseUrl).value.host;
  ServiceWatchdog watchdog(platform::WatchdogPeriod(), [this, host] {
    if (!LocalServerAnswers(host, server_->Port(), std::chrono::seconds(2))) return false;
    flag_.GetGatePosition();  // blocks while a handler holds the flags forever
    return true;
  });
  server_->Serve();
}

bool Controller::Setup() {
  // 1. control logger
  log_.SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  log_.SetDefaultStyle();
  // 2. the API package's loggers and the icons
  for (auto* l : {&api::logUi(), &api::logClient(), &api::logServer(), &security::Log()}) {
    l->SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
    l->SetDefaultStyle();
  }
  icons::InitIcons(cfg_);
  // The simulated site answers the connectivity check itself: never probe the outside from it.
  if (connectivityUrl_.empty())
    connectivityUrl_ = platform::SimDir().empty() ? kDefaultConnectivityUrl : cfg_.BaseUrl + "/generate_204";
  // 3. client settings and the flows' wait limit
  api::ApiClientConfig clientConfig = ClientConfigFrom(cfg_);
  waitLimit_ = cfg_.Timeout;
  // 4.
  initFlag();
  // 5.
  server_ = api::NewApiServer();
  // Who may command the gate and whose releases it installs (docs/security.md).
  auto sec = security::LoadSettings(platform::Rooted(security::kAccessFile), platform::Rooted(security::kUpdateKeysDir),
                                    api::ApiServer::RouteNames(), ::geteuid());
  if (sec.err) {
    security::Log().Logf(logger::Level::Fatal, "cannot start: %v", sec.err.Text());
    exitProcess_(1);
    return false;
  }
  server_->SetAccess(sec.value.access);
  updateKeys_ = sec.value.keys;
  // 6.
  client_ = api::NewApiClient(clientConfig);
  // 7.
  LoadGateParameters(*client_, cfg_, gate_, pinout_, log_);
  // 8.
  intercom_ = std::make_unique<intercom::Intercom>(intercom::IntercomConfigFrom(gate_),
                                                   [this] { return flag_.GetIntercomState(); });
  // 9, 10.
  auto features = CheckMainEngine(gate_, cfg_.Gate, log_);
  // The unit is asked at once; its start is not awaited, so the local server is not held up.
  if (auto nfc = ApplyFeatures(gateFlags_, features, log_); !nfc.empty())
    tasks_.Spawn("nfc-service", [r = runner_, &l = log_, nfc] { ManageNfcService(*r, l, nfc); });
  // 11, 12.
  LogGateModes(log_, gate_);
  LogGateParameters(log_, gate_, pinout_);
  // 13.
  ui_ = std::make_unique<api::ApiUI>(gate_.UiBaseUrl, kVersion, [this] { return flag_.GetMonitorState(); });
  if (flag_.GetMonitorState()) {
    // Ads first, so the watcher's first replay already carries them.
    RefreshAdsConfig(*ui_, gate_, log_);
    ui_->SetAdsConfig(gate_.ShowAds, gate_.AdsWidth, gate_.AdsHeight);
    modeWatcher_ = StartModeWatcher(
        *ui_, [this] { return gateNow().DarkModeTime; }, log_);
  }
  // 14.
  standbyRetry_ = StartStandbyRetry(*ui_, log_);
  // The socket client of service 2: the failed-transaction file's agreement and the installer's ping.
  service2_ = std::make_unique<ManlessService2>(log_, service2Socket_, service2Timing_);
  // 15. May end the process.
  otaVersion_ = startupUpdateCheck();
  // 16.
  startFrontEnd();
  // 17.
  writeVersionFile();
  // 18.
  startService2();
  // 19.
  log_.Info(std::string("LogCSVService initialized with file path: ") + kFailedTransactionFile);
  failedTransactions_ = std::make_unique<LogCSVService>(log_, kFailedTransactionFile);
  WatchWorkingFolder(kFailedTransactionFile);
  // 20.
  client_->SetBrideBaseUrl(gate_.BridgeBaseUrl);
  // 21.
  SetUpTracking(tracking_, *client_, gate_, cfg_.Location, log_);
  // 22.
  ticketPrinter_ = std::make_shared<printer::Printer>(platform::PrinterUsb());
  ticketPrinter_->SetPID(pinout_.PrinterPID);
  ticketPrinter_->SetVID(pinout_.PrinterVID);
  // Supervision pieces used by the cycle reset and the indicator.
  supervision_ = newSupervision();
  // 23, 24. The pins, the barrier and the cycle monitor, then the flow of the gate's type with the
  // events and commands that call it; the pins are sampled once all of it is there.
  gpio_ = gpio::NewGpioHandler(pinout_);
  barrier_ = newBarrier();
  cycleMonitor_ = std::make_unique<CycleMonitor>(
      gate_.MaxLifeCycleDuration, log_, [this] { return loop1Occupied(); },
      [this] {
        context_->askHelpNow("emergency_cyclemonitor", "Kendaraan berada di %s %s terlalu lama",
                             context_->currentRefs(), true);
      });
  makeFlows();
  wireGpio();
  gpio_->Start();
  // A barrier up or a vehicle waiting at start-up shows from now; their events come later.
  if (!gpio_->GetLimitDownState()) metrics::Gate().barrierOpenFor.Get().Start();
  if (loop1Occupied()) metrics::Gate().loop1Waiting.Get().Start();
  // 25.
  if (flag_.GetSpeakerState()) {
    auto err = audio::Initialize([this](const std::string& m, const std::string& code, const std::string& icon) {
      return ui_->Alert(m, code, icon);
    });
    if (err) {
      if (SendStartupHelp(*client_, gate_, kHelpSpeakerDisconnected, log_)) return false;
    }
  }
  // 26.
  if (flag_.GetIntercomState()) intercom_->Start();
  // 27.
  if (flag_.GetQRScannerState()) {
    api::Pinout copy = pinout_;
    qr::Callbacks cb;
    Flow* f = flow_.get();
    GateEvents* e = events_.get();
    cb.onCode = [f](const std::string& d) {
      metrics::DeviceState(metrics::kScanner, true);
      f->qrHandler(d);
    };
    cb.onLost = [e] { e->qrScannerLost(); };
    cb.onOpened = [] { metrics::DeviceState(metrics::kScanner, true); };
    qrScanner_ = std::make_shared<qr::Scanner>(platform::ScannerUsb());
    // The reader holds the scanner until Stop ends it.
    tasks_.Spawn("qr-scanner", [s = qrScanner_, copy, cb] { s->Initialize(copy, cb); });
  }
  // 28.
  if (exitFlow_ && !gate_.STIDisable && flag_.GetEmoneyScannerState()) {
    if (!exitFlow_->startCardReader(pinout_, *service2_, *failedTransactions_)) return false;
  }
  // 29.
  registerServerCallbacks();
  // 30.
  std::string lockState = gateNow().GateLockState;
  log_.Info("Gate Lock State: " + lockState);
  gateFlags_.SetGateLockState(lockState);
  if (flag_.GetGateLockState() == "lock") {
    gateFlags_.SetGatePosition("opening");
    gpio_->OpenGate();
  }
  // 31.
  supervision_->loggerHandlerRoutine();
  return true;
}

// Builds the parts that depend on each other in the order context, flow, events, commands; each
// takes references to the ones before it. The client, screen, barrier, monitor, supervision and
// pins are passed as plain pointers and must already exist.
void Controller::makeFlows() {
  GateParts p;
  p.log = &log_;
  p.record = &record_;
  p.gate = &gate_;
  // gate_ and its mutex go to the context and to the operator commands alike, so both can lock the
  // same one.
  p.gateMu = &gateMu_;
  p.client = client_.get();
  p.ui = ui_.get();
  p.barrier = barrier_.get();
  p.cycleMonitor = cycleMonitor_.get();
  p.tracking = &tracking_;
  p.waitLimit = &waitLimit_;
  p.loop1 = [this] { return loop1Occupied(); };
  p.loop2 = [this] { return loop2Occupied(); };
  p.audioRun = audioRun_;
  p.playIPLAmount = playIPLAmount_;
  p.exitProcess = exitProcess_;
  context_ = std::make_unique<GateContext>(std::move(p));
  // The gate's type is chosen here, once.
  if (gate_.Type == "out") {
    auto exit = std::make_unique<ExitFlow>(*context_, ticketPrinter_);
    // Taken before the move below, which leaves exit empty; flow_ is the owner.
    exitFlow_ = exit.get();
    flow_ = std::move(exit);
  } else {
    // A type other than "out", an empty one included, becomes an entry gate.
    flow_ = std::make_unique<EntryFlow>(*context_, ticketPrinter_);
  }
  GateEventDeps e;
  e.gpio = gpio_.get();
  e.supervision = supervision_.get();
  e.printer = ticketPrinter_;
  e.networkReachable = [this] { return networkReachable(); };
  events_ = std::make_unique<GateEvents>(*context_, *flow_, std::move(e));
  OperatorDeps o;
  o.gpio = gpio_.get();
  o.gate = &gate_;
  o.gateMu = &gateMu_;
  o.configPath = configPath_;
  commands_ = std::make_unique<OperatorCommands>(*context_, *flow_, *events_, std::move(o));
}

std::unique_ptr<Barrier> Controller::newBarrier() {
  BarrierDeps d;
  d.openRelay = [this] { gpio_->OpenGate(); };
  d.closeRelay = [this] { gpio_->CloseGate(); };
  d.limitUp = [this] { return gpio_->GetLimitUpState(); };
  d.limitDown = [this] { return gpio_->GetLimitDownState(); };
  // The flow gets its loop 2 answer from the same method, so the close guard and the flow judge a
  // vehicle under the arm alike.
  d.loop2 = [this] { return loop2Occupied(); };
  d.setPosition = [this](const std::string& p) { gateFlags_.SetGatePosition(p); };
  // currentRefs is called when the move turns out late, so the request carries the references of
  // that moment and not those of the command.
  d.late = [this](const std::string& type, const std::string& titleFmt) {
    context_->askHelpNow(type, titleFmt, context_->currentRefs());
  };
  return std::make_unique<Barrier>(log_, std::move(d));
}

// Called before gpio_ and the flow exist. The callbacks capture this and read the members when
// they run, so they see later changes of gate_ but must not run before the members they use are
// there.
std::unique_ptr<Supervision> Controller::newSupervision() {
  SupervisionDeps d;
  d.sendLog = [this](const std::string& tag, const std::string& ts, const std::string& msg) {
    return client_->SendLog(gate_.GateID, {api::LogRecord{tag, ts, msg}});
  };
  d.restartUiService = [this] { return ui_->RestartUIService(); };
  d.standby = [this] { return ui_->Standby(); };
  d.loop1Occupied = [this] { return loop1Occupied(); };
  d.internetReachable = [this] { return networkReachable(); };
  // Each command gets two bounds: 30 seconds of run time and the caller's maxOutput.
  d.runCommand = [this](const std::vector<std::string>& argv, size_t maxOutput) {
    return runner_->RunBounded(argv, std::chrono::seconds(30), maxOutput);
  };
  d.exitProcess = [this](int status) { exitProcess_(status); };
  d.restartFeDelay = [this] { return gate_.RestartFeDelay; };
  // A simulated board has the memory its site gives it, not the memory of the machine running it.
  if (!platform::SimDir().empty()) d.procMeminfoPath = platform::SimDir() + "/meminfo";
  return std::make_unique<Supervision>(log_, std::move(d));
}

bool Controller::networkReachable() {
  return probe_.Reachable(connectivityUrl_);
}

// Runs the gate to its end: the call returns when Start does, and c is destroyed on the way out,
// which stops the parts and their tasks.
void NewController(const config::Config& cfg) {
  Controller c(cfg);
  c.Start();
}

}  // namespace control
