// The controller's wiring of the maintenance pieces: start-up steps 15-18, the record guard of
// the gate parameters and the local-server callbacks of updates, rollback and versions.
#include <ctime>

#include "control/control.h"
#include "icons/icons.h"
#include "platform/seam.h"

namespace control {

api::Gate Controller::gateNow() const {
  // Shared, so readers do not block one another, while a property update takes the same mutex to
  // write. The whole struct is copied under the lock: the fields a caller gets belong together,
  // and it holds no lock while using them.
  std::shared_lock<std::shared_mutex> lk(gateMu_);
  return gate_;
}

std::unique_ptr<maintenance::Firmware> Controller::newFirmware() {
  maintenance::FirmwareDeps d;
  // A callable and not a value, so the network is probed at the moment the updater asks. It
  // captures this, so the firmware object must not outlive the controller.
  d.internetReachable = [this] { return networkReachable(); };
  d.keys = updateKeys_;
  return std::make_unique<maintenance::Firmware>(log_, std::move(d));
}

std::string Controller::startupUpdateCheck() {
  // Made once and kept. writeVersionFile and getManlessVersionHandler use firmware_->dir() without
  // a null check, so this step has to come before them.
  if (!firmware_) firmware_ = newFirmware();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, where localtime would use a buffer shared between
  // threads. Only the local hour is passed on: 23:40 gives 23.
  localtime_r(&now, &local);
  maintenance::Firmware::StartupHooks h;
  // The screen hooks discard the UI's results, so a screen that does not answer does not hold up
  // the update check.
  h.standby = [this] { (void)ui_->Standby(); };
  h.wait = [this](const std::string& m) { (void)ui_->Wait(m, ""); };
  h.alert = [this](const std::string& m, const std::string& code, const std::string& icon) {
    (void)ui_->Alert(m, code, icon);
  };
  h.exit = [this](int status) { exitProcess_(status); };
  h.failedIcon = icons::UpdateFailed;
  h.successIcon = icons::SystemUpdate;
  return firmware_->startupCheck(gateNow().VersioUpdateUrl, local.tm_hour, h);
}

void Controller::startFrontEnd() {
  const std::string versionUrl = gateNow().VersionFEUpdateURL;
  maintenance::Schedule s;
  s.text = [this] { return gateNow().OTAFESchedule; };
  s.downloadMinutes = [this] { return gateNow().OTAFEDownload; };
  s.restartDelay = [this] { return gate_.RestartFeDelay; };
  s.loop1Occupied = [this] { return loop1Occupied(); };
  s.standby = [this] { return ui_->Standby(); };
  maintenance::ServiceInstallerDeps d;
  d.runner = runner_;
  d.fatal = [this](const std::string& m) { log_.Fatal(m); };
  d.keys = updateKeys_;
  d.spoolDir = platform::Rooted(security::kFrontEndSpool) + "/";
  feService_ = std::make_unique<maintenance::ServiceInstaller>(
      log_,
      maintenance::FrontEndConfig(platform::Rooted("/home/kiv/Programs/kiv-frontend/"),
                                  platform::Rooted("/etc/systemd/system"), maintenance::StartScriptUrl(versionUrl),
                                  std::move(s)),
      std::move(d));
  auto v = feService_->getVersion(versionUrl);
  if (v.err) {
    log_.Info("FE service install: failed to get FE service installation parameters");
  } else {
    feService_->SetOffer(v.value);
    feOtaVersion_ = v.value.version;
  }
  feService_->Install();
  feService_->StartScheduler();
}

void Controller::writeVersionFile() {
  base::Error readErr;
  // Reading and writing fail separately. An unreadable file gives a warning and is written anew; a
  // failed write is logged as an error and does not stop the start-up.
  auto err = maintenance::RewriteVersionManless(
      firmware_->dir(),
      [this](maintenance::VersionManless& v) {
        v.ManlessCurrentVersion = kVersion;
        // An empty version means none was learned in this run, so the stored value stays. With
        // otaVersion_ empty and feOtaVersion_ "1.2", only the front-end entry changes beside the
        // current version.
        if (!otaVersion_.empty()) v.ManlessOtaVersion = otaVersion_;
        if (!feOtaVersion_.empty()) v.FeOtaVersion = feOtaVersion_;
      },
      &readErr);
  if (readErr) log_.Warn("read version_manless.txt, written anew: ", readErr);
  if (err) log_.Error("write version_manless.txt: ", err);
}

void Controller::startService2() {
  maintenance::ServiceInstallerDeps d;
  d.runner = runner_;
  d.fatal = [this](const std::string& m) { log_.Fatal(m); };
  d.keys = updateKeys_;
  // The ping is only defined here and runs when the installer calls it, so service2_ must be set
  // by then and stay alive as long as the installer.
  auto ping = [this]() -> base::Result<UdsResponsePayload> { return service2_->cmd("ping", gate_.Type, 0, 0); };
  service2Installer_ = std::make_unique<maintenance::ServiceInstaller>(
      log_,
      maintenance::Service2Config(platform::Rooted("/home/kiv/Programs/kiv-embedded/"),
                                  platform::Rooted("/home/kiv/.config/systemd/user"), std::move(ping)),
      std::move(d));
  auto v = service2Installer_->getVersion(gateNow().VersionService2UpdateUrl);
  // Unlike the front end, this service is not installed without an offer: the step ends here and
  // start-up goes on.
  if (v.err) {
    log_.Info("Service 2 install: failed to get manless 2 service installation parameters");
    return;
  }
  log_.Info(
      "Service 2 install: success get manless 2 service installation parameters, continue to service installation");
  service2Installer_->SetOffer(v.value);
  service2Installer_->Install();
}

base::Result<api::ManlessVersionInfo> Controller::getManlessVersionHandler() {
  return maintenance::ManlessVersion(log_, firmware_->dir(), gate_.GateID, gate_.LocationName);
}

std::unique_ptr<maintenance::GateProperties> Controller::newGateProperties() {
  maintenance::PropertyEffects fx;
  fx.bridgeUrl = [this](const std::string& url) { client_->SetBrideBaseUrl(url); };
  fx.cycleTimeout = [this](std::int64_t s) { cycleMonitor_->SetTimeout(s); };
  // The position becomes "opening" before the relay is raised, because the closed switch's handler
  // takes any other position for a forced opening. "unlock" only changes the flag and does not
  // move the barrier.
  fx.lockState = [this](const std::string& state) {
    gateFlags_.SetGateLockState(state);
    if (state == "lock") {
      gateFlags_.SetGatePosition("opening");
      gpio_->OpenGate();
    }
  };
  fx.uiBaseUrl = [this](const std::string& url) { ui_->SetBaseUrl(url); };
  fx.apiBaseUrl = [this](const std::string& url) { client_->SetBaseUrl(url); };
  // The settings are stored before the refresh, so the screen now showing is drawn again with the
  // new size and visibility.
  fx.ads = [this](bool show, std::int64_t w, std::int64_t h) {
    ui_->SetAdsConfig(show, w, h);
    ui_->RefreshCurrentUI();
  };
  fx.loop2Debouncing = [this](int ms) { gpio_->SetLoop2DebouncingTime(ms); };
  fx.relayOpen = [this](int ms) { gpio_->SetRelayOpenDuration(ms); };
  fx.relayClose = [this](int ms) { gpio_->SetRelayCloseDuration(ms); };
  // Gets the live gate_ together with the mutex gateNow() reads under, so its writes and the
  // snapshots exclude each other.
  return std::make_unique<maintenance::GateProperties>(log_, gate_, pinout_, gateMu_, std::move(fx));
}

}  // namespace control
