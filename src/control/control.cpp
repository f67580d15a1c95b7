#include "control/control.h"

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
#include "payment/sti.h"
#include "platform/sdnotify.h"
#include "platform/seam.h"
#include "printer/printer.h"
#include "qr/qr.h"

namespace control {

using namespace std::chrono_literals;

Controller::Controller(config::Config c, ControllerDeps d)
    : cfg(std::move(c)),
      configPath(std::move(d.configPath)),
      runner(d.runner ? std::move(d.runner) : platform::NewProcessRunner()),
      connectivityUrl(std::move(d.connectivityUrl)),
      audioRun(d.audioRun ? std::move(d.audioRun) : [](const std::string& file) { audio::Run(file); }),
      playIPLAmount(d.playIPLAmount
                        ? std::move(d.playIPLAmount)
                        : [this](const std::vector<std::string>& amounts) { audio::PlayIPLAmount(amounts, log); }),
      exitProcess(d.exitProcess ? std::move(d.exitProcess) : [](int status) { logger::ExitProcess(status); }),
      service2Socket(std::move(d.service2Socket)),
      service2Timing(d.service2Timing) {}

Controller::~Controller() {
  // The sources of events first, so that no new task starts; then the tasks, joined while every
  // part they use is still there; each part ends its own tasks as its member is destroyed.
  if (server) server->Stop();
  if (gpio) gpio->Stop();
  waitTicketButton();
  if (qrScanner) qrScanner->Stop();
  cardSession().Stop();
  if (qrisChecker) qrisChecker->Stop();
  if (standbyRetry) standbyRetry->Stop();
  if (modeWatcher) modeWatcher->Stop();
  tasks_.Stop();
}

void Controller::initFlag() {
  flag.SetParkingRateChecked(false);
  flag.SetTransactionStatus(false);
  flag.SetLPRCheckedStatus(false);
  flag.SetGatePosition("opening");
}

base::Error Controller::sendTrackingHandler(const std::string& id, const std::string& gateId, const std::string& code,
                                            const std::string& order, const std::string& description) {
  log.Info("sending life cycle tracking, order: " + order);
  return client->LifeCycleTracking(id, gateId, code, order, description);
}

void Controller::wireGpio() {
  gpio->OnLimitDownFallState([this] { limitDownFallHandler(); });
  gpio->OnLimitDownRiseState([this] { limitDownRiseHandler(); });
  gpio->OnLimitTopFallState([this] { limitTopFallHandler(); });
  gpio->OnLimitTopRiseState([this] { limitTopRiseHandler(); });
  gpio->OnLoop1FallState([this] { loop1FallHandler(); });
  gpio->OnLoop1RiseState([this] { loop1RiseHandler(); });
  gpio->OnLoop2FallState([this] { loop2FallHandler(); });
  gpio->OnLoop2RiseState([this] { loop2RiseHandler(); });
  gpio->OnIndiactorState([this](bool loop1, bool loop2, bool emergency, bool ticket, bool limitUp, bool limitDown) {
    indicatorHandler(loop1, loop2, emergency, ticket, limitUp, limitDown);
  });
  if (flag.GetEmergencyButtonState()) gpio->OnEmergencyButtonState([this] { emergencyButtonHandler(); });
  if (flag.GetTicketButtonState()) gpio->OnTicketButtonState([this] { ticketButtonHandler(); });
}

void Controller::registerServerCallbacks() {
  server->OnSetLprState([this](const api::LprStateCommand& c) {
    return serverSetLprHandler(c.transactionId, c.plateNumber, c.lprData, c.lprDetected, c.isMember, c.isMembership);
  });
  server->OnSetGateState([this](const api::GateStateCommand& c) { return serverSetGateState(c); });
  server->OnSetParkingRateState([this](const api::ParkingRateCommand& c) { return serverSetParkingRateHandler(c); });
  server->OnSetNFCState(
      [this](const api::NfcCommand& c) { return serverNfcInHandler(c.status, c.raw, c.cardType, c.cardNumber); });
  server->OnResetTransactionHandlerState([this](const std::string& gateId) { return serverResetTransaction(gateId); });
  server->OnUpdateNFCStatusState([this](std::int64_t status) { return serverUpdateNfcStatusHandler(status); });
  server->OnGetLogHandlerState([this](const api::LogQuery& q) {
    return supervision->serverGetLogHandler(q.dateSince, q.hourSince, q.dateUntil, q.hourUntil, q.tag);
  });
  server->OnSetLockGateState([this](const std::string& state) { return serverSetGateLockState(state); });
  server->OnSetRestartServiceState([this] { return supervision->serverRestartServiceHandler(); });
  server->OnGetGateStateState([this] { return serverGetGateStateHandler(); });
  server->OnCVLoopEvent(
      [this](const std::string& status, const std::string& type) { return cvasLoopEventhandler(status, type); });
  server->OnCVLoopState([this](bool loop1, bool loop2) { return cvasLoopStateHandler(loop1, loop2); });
  server->OnVehicleLockCheck([this](bool locked) { return vehicleLockCheckHandler(locked); });
  if (!firmware) firmware = newFirmware();
  server->OnFirmwareUpdateState([this](const std::string& url) { return firmware->firmwareUpdate(url); });
  server->OnIsRollbackableState([this] { return firmware->isRollbackable(); });
  server->OnRollbackState([this] { return firmware->rollbackFirmware(); });
  properties = newGateProperties();
  server->OnUpdateProperty([this](std::int64_t locationId, const api::GatePropertyUpdate& u) {
    return properties->updatePropertyHandler(locationId, u);
  });
  server->OnGetManlessVersion([this] { return getManlessVersionHandler(); });
  server->OnIntercomEvent([this](const std::string& sdp) { return intercom->intercomEventHandler(sdp); });
}

void Controller::Start() {
  if (!Setup()) return;
  // 32.
  log.Info("Web server listen on " + gate.WebserverBaseUrl);
  if (server->Bind(gate.WebserverBaseUrl)) return;
  if (auto err = platform::Notify("READY=1")) log.Warn("service manager notify: " + err.Text());
  // Alive = the server answers on loopback and the gate flags can be taken (no handler stuck on them).
  std::string host = api::ParseListenAddress(gate.WebserverBaseUrl).value.host;
  ServiceWatchdog watchdog(platform::WatchdogPeriod(), [this, host] {
    if (!LocalServerAnswers(host, server->Port(), std::chrono::seconds(2))) return false;
    flag.GetGatePosition();  // blocks while a handler holds the flags forever
    return true;
  });
  server->Serve();
}

bool Controller::Setup() {
  // 1. control logger
  log.SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  log.SetDefaultStyle();
  // 2. the API package's loggers and the icons
  for (auto* l : {&api::logUi(), &api::logClient(), &api::logServer()}) {
    l->SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
    l->SetDefaultStyle();
  }
  icons::InitIcons(cfg);
  // The simulated site answers the connectivity check itself: never probe the outside from it.
  if (connectivityUrl.empty())
    connectivityUrl = platform::SimDir().empty() ? kDefaultConnectivityUrl : cfg.BaseUrl + "/generate_204";
  // 3. client settings and the flows' wait limit
  api::ApiClientConfig clientConfig = ClientConfigFrom(cfg);
  waitLimit = cfg.Timeout;
  // 4.
  initFlag();
  // 5.
  server = api::NewApiServer();
  // 6.
  client = api::NewApiClient(clientConfig);
  // 7.
  LoadGateParameters(*client, cfg, gate, pinout, log);
  // 8.
  intercom = std::make_unique<intercom::Intercom>(intercom::IntercomConfigFrom(gate),
                                                  [this] { return flag.GetIntercomState(); });
  // 9, 10.
  auto features = CheckMainEngine(gate, cfg.Gate, log);
  // The unit is asked at once; its start is not awaited, so the local server is not held up.
  if (auto nfc = ApplyFeatures(flag, features, log); !nfc.empty())
    tasks_.Spawn("nfc-service", [r = runner, &l = log, nfc] { ManageNfcService(*r, l, nfc); });
  // 11, 12.
  LogGateModes(log, gate);
  LogGateParameters(log, gate, pinout);
  // 13.
  ui = std::make_unique<api::ApiUI>(gate.UiBaseUrl, kVersion, [this] { return flag.GetMonitorState(); });
  if (flag.GetMonitorState()) {
    // Ads first, so the watcher's first replay already carries them.
    RefreshAdsConfig(*ui, gate, log);
    ui->SetAdsConfig(gate.ShowAds, gate.AdsWidth, gate.AdsHeight);
    modeWatcher = StartModeWatcher(
        *ui, [this] { return gateNow().DarkModeTime; }, log);
  }
  // 14.
  standbyRetry = StartStandbyRetry(*ui, log);
  // The socket client of service 2: the failed-transaction file's agreement and the installer's ping.
  service2 = std::make_unique<ManlessService2>(log, service2Socket, service2Timing);
  qrisChecker = std::make_unique<QrisChecker>(
      log,
      QrisChecker::Deps{[this](const std::string& trxId) { return client->CheckXenditStatus(trxId); },
                        [this] { return flag.GetGatePosition(); }, [this] { return cardSession().GetParkingPaid(); }});
  // 15. May end the process.
  otaVersion = startupUpdateCheck();
  // 16.
  startFrontEnd();
  // 17.
  writeVersionFile();
  // 18.
  startService2();
  // 19.
  log.Info(std::string("LogCSVService initialized with file path: ") + kFailedTransactionFile);
  failedTransactions = std::make_unique<LogCSVService>(log, kFailedTransactionFile);
  // 20.
  client->SetBrideBaseUrl(gate.BridgeBaseUrl);
  // 21.
  SetUpTracking(tracking, *client, gate, cfg.Location, log);
  // 22.
  ticketPrinter = std::make_shared<printer::Printer>(platform::PrinterUsb());
  ticketPrinter->SetPID(pinout.PrinterPID);
  ticketPrinter->SetVID(pinout.PrinterVID);
  // Supervision pieces used by the cycle reset and the indicator.
  supervision = newSupervision();
  // 23.
  gpio = gpio::NewGpioHandler(pinout);
  barrier_ = newBarrier();
  wireGpio();
  gpio->Start();
  // 24.
  cycleMonitor = std::make_unique<CycleMonitor>(
      gate.MaxLifeCycleDuration, log, [this] { return loop1Occupied(); }, [this] { cycleAlarm(); });
  // 25.
  if (flag.GetSpeakerState()) {
    auto err = audio::Initialize([this](const std::string& m, const std::string& code, const std::string& icon) {
      return ui->Alert(m, code, icon);
    });
    if (err) {
      if (SendStartupHelp(*client, gate, kHelpSpeakerDisconnected, log)) return false;
    }
  }
  // 26.
  if (flag.GetIntercomState()) intercom->Start();
  // 27.
  if (flag.GetQRScannerState()) {
    api::Pinout copy = pinout;
    qr::Callbacks cb;
    cb.onCode = [this](const std::string& d) { qrHandler(d); };
    cb.onLost = [this] { qrScannerLost(); };
    qrScanner = std::make_shared<qr::Scanner>(platform::ScannerUsb());
    // The reader holds the scanner until Stop ends it.
    tasks_.Spawn("qr-scanner", [s = qrScanner, copy, cb] { s->Initialize(copy, cb); });
  }
  // 28.
  if (gate.Type == "out" && !gate.STIDisable && flag.GetEmoneyScannerState()) {
    startCardReader();
    if (startupEnded) return false;
  }
  // 29.
  registerServerCallbacks();
  // 30.
  std::string lockState = gateNow().GateLockState;
  log.Info("Gate Lock State: " + lockState);
  flag.SetGateLockState(lockState);
  if (flag.GetGateLockState() == "lock") {
    flag.SetGatePosition("opening");
    gpio->OpenGate();
  }
  // 31.
  supervision->loggerHandlerRoutine();
  return true;
}

std::unique_ptr<Barrier> Controller::newBarrier() {
  BarrierDeps d;
  d.openRelay = [this] { gpio->OpenGate(); };
  d.closeRelay = [this] { gpio->CloseGate(); };
  d.limitUp = [this] { return gpio->GetLimitUpState(); };
  d.limitDown = [this] { return gpio->GetLimitDownState(); };
  d.loop2 = [this] { return loop2Occupied(); };
  d.setPosition = [this](const std::string& p) { flag.SetGatePosition(p); };
  d.late = [this](const std::string& type, const std::string& titleFmt) { askHelpNow(type, titleFmt, currentRefs()); };
  return std::make_unique<Barrier>(log, std::move(d));
}

std::unique_ptr<Supervision> Controller::newSupervision() {
  SupervisionDeps d;
  d.sendLog = [this](const std::string& tag, const std::string& ts, const std::string& msg) {
    return client->SendLog(gate.GateID, {api::LogRecord{tag, ts, msg}});
  };
  d.restartUiService = [this] { return ui->RestartUIService(); };
  d.standby = [this] { return ui->Standby(); };
  d.loop1Occupied = [this] { return loop1Occupied(); };
  d.internetReachable = [this] { return networkReachable(); };
  d.runCommand = [this](const std::vector<std::string>& argv, size_t maxOutput) {
    return runner->RunBounded(argv, std::chrono::seconds(30), maxOutput);
  };
  d.exitProcess = [this](int status) { exitProcess(status); };
  d.restartFeDelay = [this] { return gate.RestartFeDelay; };
  // A simulated board has the memory its site gives it, not the memory of the machine running it.
  if (!platform::SimDir().empty()) d.procMeminfoPath = platform::SimDir() + "/meminfo";
  return std::make_unique<Supervision>(log, std::move(d));
}

void Controller::startCardReader() {
  auto r = payment::STI::Initialize(
      pinout.STIKey, pinout.STIPort, [this](const base::Error& e) { paymentSerialErrorHandler(e); },
      [this] { return record.current().LprDetected; },
      [this](const std::string& m, const std::string& c, const std::string& i) { return ui->Alert(m, c, i); },
      payment::Icons{icons::ScannerTidakTerhubung, icons::PembayaranQRIS});
  if (r.err) {
    if (SendStartupHelp(*client, gate, kHelpEmoneyScannerDisconnected, log)) {
      startupEnded = true;
      return;
    }
    std::this_thread::sleep_for(100ms);
    exitProcess(1);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(stiMu_);
    sti_ = r.value;
  }
  std::string tid = r.value.GetTID(), mid = r.value.GetMID();
  payment::STI& sti = r.value;
  sti.SetSaveFile(
      [this](const std::vector<std::uint8_t>& data, const std::string& path) { return SaveFileCsv(log, data, path); });
  sti.SetLoop1([this] { return gpio->GetLoop1State(); });
  sti.SetReadcardCb([this](const std::string& type, const std::string& number, std::uint32_t balance) {
    stiOut(type, number, balance);
  });
  sti.SetDeductCb([this](const std::string& type, const std::string& number, std::uint32_t balance,
                         const std::string& settlement,
                         const base::Error& err) { stiDeductHandler(type, number, balance, settlement, err); });
  sti.SetTransactionStatus([this] { return flag.GetTransactionStatus(); });
  sti.SetTempTransaction([this] { return GetTemporaryData(); });
  record.update(CycleRecord::Current, [&](config::Transaction& t) {
    t.TID = tid;
    t.MID = mid;
  });
  startPaymentJournal(sti);
  sti.Start();
}

void NewController(const config::Config& cfg) {
  Controller c(cfg);
  c.Start();
}

}  // namespace control
