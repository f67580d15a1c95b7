// The controller's wiring of the maintenance pieces: start-up steps 15-18, the record guard of
// the gate parameters and the local-server callbacks of updates, rollback and versions.
#include <ctime>

#include "control/control.h"
#include "icons/icons.h"
#include "platform/seam.h"

namespace control {

api::Gate Controller::gateNow() const {
  std::shared_lock<std::shared_mutex> lk(gateMu);
  return gate;
}

api::Pinout Controller::pinoutNow() const {
  std::shared_lock<std::shared_mutex> lk(gateMu);
  return pinout;
}

std::unique_ptr<maintenance::Firmware> Controller::newFirmware() {
  maintenance::FirmwareDeps d;
  d.internetReachable = [this] { return networkReachable(); };
  return std::make_unique<maintenance::Firmware>(log, std::move(d));
}

std::string Controller::startupUpdateCheck() {
  if (!firmware) firmware = newFirmware();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  maintenance::Firmware::StartupHooks h;
  h.standby = [this] { (void)ui->Standby(); };
  h.wait = [this](const std::string& m) { (void)ui->Wait(m, ""); };
  h.alert = [this](const std::string& m, const std::string& code, const std::string& icon) {
    (void)ui->Alert(m, code, icon);
  };
  h.exit = [this](int status) { exitProcess(status); };
  h.failedIcon = icons::UpdateFailed;
  h.successIcon = icons::SystemUpdate;
  return firmware->startupCheck(gateNow().VersioUpdateUrl, local.tm_hour, h);
}

void Controller::startFrontEnd() {
  const std::string versionUrl = gateNow().VersionFEUpdateURL;
  maintenance::Schedule s;
  s.text = [this] { return gateNow().OTAFESchedule; };
  s.downloadMinutes = [this] { return gateNow().OTAFEDownload; };
  s.restartDelay = [this] { return gate.RestartFeDelay; };
  s.loop1Occupied = [this] { return loop1Occupied(); };
  s.standby = [this] { return ui->Standby(); };
  maintenance::ServiceInstallerDeps d;
  d.runner = runner;
  d.fatal = [this](const std::string& m) { log.Fatal(m); };
  feService = std::make_unique<maintenance::ServiceInstaller>(
      log,
      maintenance::FrontEndConfig(platform::Rooted("/home/kiv/Programs/kiv-frontend/"),
                                  platform::Rooted("/etc/systemd/system"), maintenance::StartScriptUrl(versionUrl),
                                  std::move(s)),
      std::move(d));
  auto v = feService->getVersion(versionUrl);
  if (v.err) {
    log.Info("FE service install: failed to get FE service installation parameters");
  } else {
    feService->SetOffer(v.value);
    feOtaVersion = v.value.version;
  }
  feService->Install();
  feService->StartScheduler();
}

void Controller::writeVersionFile() {
  base::Error readErr;
  auto err = maintenance::RewriteVersionManless(
      firmware->dir(),
      [this](maintenance::VersionManless& v) {
        v.ManlessCurrentVersion = kVersion;
        if (!otaVersion.empty()) v.ManlessOtaVersion = otaVersion;
        if (!feOtaVersion.empty()) v.FeOtaVersion = feOtaVersion;
      },
      &readErr);
  if (readErr) log.Warn("read version_manless.txt, written anew: ", readErr);
  if (err) log.Error("write version_manless.txt: ", err);
}

void Controller::startService2() {
  maintenance::ServiceInstallerDeps d;
  d.runner = runner;
  d.fatal = [this](const std::string& m) { log.Fatal(m); };
  auto ping = [this]() -> base::Result<UdsResponsePayload> { return service2->cmd("ping", gate.Type, 0, 0); };
  service2Installer = std::make_unique<maintenance::ServiceInstaller>(
      log,
      maintenance::Service2Config(platform::Rooted("/home/kiv/Programs/kiv-embedded/"),
                                  platform::Rooted("/home/kiv/.config/systemd/user"), std::move(ping)),
      std::move(d));
  auto v = service2Installer->getVersion(gateNow().VersionService2UpdateUrl);
  if (v.err) {
    log.Info("Service 2 install: failed to get manless 2 service installation parameters");
    return;
  }
  log.Info(
      "Service 2 install: success get manless 2 service installation parameters, continue to service installation");
  service2Installer->SetOffer(v.value);
  service2Installer->Install();
}

base::Result<api::ManlessVersionInfo> Controller::getManlessVersionHandler() {
  return maintenance::ManlessVersion(log, firmware->dir(), gate.GateID, gate.LocationName);
}

std::unique_ptr<maintenance::GateProperties> Controller::newGateProperties() {
  maintenance::PropertyEffects fx;
  fx.bridgeUrl = [this](const std::string& url) { client->SetBrideBaseUrl(url); };
  fx.cycleTimeout = [this](std::int64_t s) { cycleMonitor->SetTimeout(s); };
  fx.lockState = [this](const std::string& state) {
    flag.SetGateLockState(state);
    if (state == "lock") {
      flag.SetGatePosition("opening");
      gpio->OpenGate();
    }
  };
  fx.uiBaseUrl = [this](const std::string& url) { ui->SetBaseUrl(url); };
  fx.apiBaseUrl = [this](const std::string& url) { client->SetBaseUrl(url); };
  fx.ads = [this](bool show, std::int64_t w, std::int64_t h) {
    ui->SetAdsConfig(show, w, h);
    ui->RefreshCurrentUI();
  };
  fx.loop2Debouncing = [this](int ms) { gpio->SetLoop2DebouncingTime(ms); };
  fx.relayOpen = [this](int ms) { gpio->SetRelayOpenDuration(ms); };
  fx.relayClose = [this](int ms) { gpio->SetRelayCloseDuration(ms); };
  return std::make_unique<maintenance::GateProperties>(log, gate, pinout, gateMu, std::move(fx));
}

}  // namespace control
