/*
 * Does the controller's start-up work against the back office, the main engine and systemd. The
 * gate and pin parameters come first, since the later steps read the gate's id, names and service
 * addresses from them. The feature list then flows from CheckMainEngine into ApplyFeatures, whose
 * returned on/off values ManageNfcService turns into systemctl calls. Of the functions here only
 * LoadGateParameters ends the process on failure; the others log the problem, return it or carry
 * on.
 */
#include "control/startup_api.h"

#include <thread>

#include "base/jitter.h"
#include "logger/exit.h"

namespace control {

// Copies only these settings; any other field of the client configuration keeps its default.
api::ApiClientConfig ClientConfigFrom(const config::Config& cfg) {
  api::ApiClientConfig c;
  c.BaseUrl = cfg.BaseUrl;
  c.Timeout = cfg.Timeout;
  c.Username = cfg.UserName;
  c.Password = cfg.Password;
  c.RenewRate = cfg.RenewRate;
  return c;
}

// Fills gate and pinout through the two reference parameters. A failure ends in ExitProcess rather
// than a return value, so code after this call may take both as loaded. The error is logged before
// the pause, so the reason is visible while the process is still waiting.
void LoadGateParameters(api::ApiClient& client, const config::Config& cfg, api::Gate& gate, api::Pinout& pinout,
                        logger::LoggerSync& log) {
  if (base::Error err = client.GetParameters(cfg.Location, cfg.Gate, gate, pinout)) {
    log.Error(err);
    // The service manager starts the controller again until the back office answers; a random
    // pause keeps the gates of a site from all logging in at the same instant when it does.
    std::this_thread::sleep_for(base::Jitter(std::chrono::seconds(5)));
    logger::ExitProcess(1);
  }
}

// A failed request is logged but does not stop the start-up. The features are optional so that
// ApplyFeatures can tell "no list" from "an empty list".
std::optional<std::vector<api::Feature>> CheckMainEngine(const api::Gate& gate, const std::string& gateId,
                                                         logger::LoggerSync& log) {
  auto engine = api::NewApiMainEngine(gate.MainEngineBaseUrl);
  auto r = engine->MainEnginePackageCheck(gateId);
  if (r.err) log.Error("do not get main engine package check");
  if (r.value.gateIDResp != gateId) log.Error("gate id does not match");
  return r.value.features;
}

// Starts or stops the unit for the running system only: systemctl start and stop do not change
// whether a unit comes up at boot, despite the parameter's name. The command's error goes back to
// the caller and is not logged here.
base::Error ManageSystemService(platform::CommandRunner& runner, logger::LoggerSync& log,
                                const std::string& serviceName, bool enable) {
  const char* action = enable ? "start" : "stop";
  log.Infof("Managing system service %s: %s", serviceName, action);
  // polkit lets the service user start and stop this unit (packaging/polkit); no sudo.
  auto r = runner.Run({"systemctl", action, serviceName}, kSystemCommandLimit);
  return r.err;
}

// Sets one hardware flag per known feature code and returns the on/off value of each "NFC" entry
// in list order. With NFC enabled and PRINTER disabled, it calls SetNFCScannerState(true) and
// SetPrinterState(false) and returns {true}. The result is empty when there is no list or no NFC
// entry, and the NFC service is then left as it is.
std::vector<bool> ApplyFeatures(GateFlags flag, const std::optional<std::vector<api::Feature>>& features,
                                logger::LoggerSync& log) {
  std::vector<bool> nfc;
  // Must run before anything else touches the flags: it provides the values that remain when no
  // features came, and running it after the loop could overwrite what the loop had set.
  flag.InitHardwareState();
  if (!features) {
    log.Error("do not get features, using default value");
    return nfc;
  }
  // Codes without a branch are skipped without a log line, so the main engine may list features
  // this controller does not know. If a code appears twice, the later entry is applied last.
  for (const auto& f : *features) {
    bool on = f.IsEnabled();
    if (f.Code == "NFC") {
      flag.SetNFCScannerState(on);
      nfc.push_back(on);
    } else if (f.Code == "STI") {
      flag.SetEmoneyScannerState(on);
    } else if (f.Code == "MONITOR") {
      flag.SetMonitorState(on);
    } else if (f.Code == "PRINTER") {
      flag.SetPrinterState(on);
    } else if (f.Code == "SPEAKER") {
      flag.SetSpeakerState(on);
    } else if (f.Code == "HELP_BTN") {
      flag.SetEmergencyButtonState(on);
    } else if (f.Code == "INTERCOM") {
      flag.SetIntercomState(on);
    } else if (f.Code == "QR_SCANNER") {
      flag.SetQRScannerState(on);
    } else if (f.Code == "TICKET_BTN") {
      flag.SetTicketButtonState(on);
    }
  }
  return nfc;
}

// Runs one systemctl call per value, in order, so {true, false} starts the service and then stops
// it. Errors are dropped on purpose, which keeps a failing NFC service from holding up the
// start-up.
void ManageNfcService(platform::CommandRunner& runner, logger::LoggerSync& log, const std::vector<bool>& actions) {
  for (bool on : actions) (void)ManageSystemService(runner, log, "nfc.service", on);
}

// Only reports the two modes; it changes nothing, and both warnings can appear together.
void LogGateModes(logger::LoggerSync& log, const api::Gate& gate) {
  if (gate.HO) log.Warn("RUNNING HO GATE MODE");
  if (gate.STIDisable) log.Warn("STI PAYMENT DISABLED!");
}

// Leaves a record of the settings this run was given. Units stand in the text only and nothing is
// converted, so a label must change together with the meaning of its field.
void LogGateParameters(logger::LoggerSync& log, const api::Gate& gate, const api::Pinout& pinout) {
  log.Info("Gate Location: ", gate.LocationName);
  log.Info("Gate Name: ", gate.Name);
  log.Info("Gate ID: ", gate.GateID);
  log.Info("Gate Type: ", gate.Type);
  log.Info("Gate Vehicle Type: ", gate.VehicleType);
  log.Info("Bridge URL: ", gate.BridgeBaseUrl);
  log.Infof("UI Service Base URL: %s", gate.UiBaseUrl);
  log.Infof("Internal Web Server Base URL: %s | %s", gate.WebserverBaseUrl, gate.BaseUrl);
  log.Infof("Gate Lock State: %s", gate.GateLockState);
  log.Infof("Max Gate Opened Duration: %d s", gate.MaxOpenedGateDuration);
  log.Infof("Max Life Cycle Duration: %d s", gate.MaxLifeCycleDuration);
  log.Infof("Check LPR delay: %d ms", gate.CheckLprDelay);
  log.Infof("Manless Check Xendit Delay: %d s", gate.ManlessDelayCheckXendit);
  log.Infof("Main Engine Check Delay: %d minutes", gate.MainEngineCheckDelay);
  log.Infof("Loop 2 debouncing time: %d ms", pinout.Loop2DebouncingTime);
  log.Infof("Dark mode time: %s", gate.DarkModeTime);
  // The %t verb prints a bool, which C's printf does not offer; this logger's format also takes a
  // std::string directly for %s.
  log.Infof("Show ads status: %t", gate.ShowAds);
  log.Infof("Ads width: %d", gate.AdsWidth);
  log.Infof("Ads height: %d", gate.AdsHeight);
  log.Infof("Ads start date: %s", gate.AdsStartDate);
  log.Infof("Ads stop date: %s", gate.AdsStopDate);
  log.Infof("Pin Loop1: %d", pinout.Loop1);
  log.Infof("Pin Loop2: %d", pinout.Loop2);
  log.Infof("Pin Limit Up: %d", pinout.LimitUp);
  log.Infof("Pin Limit Down: %d", pinout.LimitDown);
  log.Infof("Pin Ticket: %d", pinout.Ticket);
  log.Infof("Pin Emergency: %d", pinout.Emergency);
  log.Infof("Pin Relay 1: %d", pinout.Relay1);
  log.Infof("Pin Relay 2: %d", pinout.Relay2);
  log.Infof("Pin Relay 3: %d", pinout.Relay3);
  log.Infof("Pin Relay 4: %d", pinout.Relay4);
  log.Infof("Pin Relay 5: %d", pinout.Relay5);
  log.Infof("Relay Open Duration: %d ms", pinout.RelayOpenDuration);
  log.Infof("Relay Close Duration: %d ms", pinout.RelayCloseDuration);
  // USB ids are printed in decimal here, while USB tools usually show hexadecimal: 0x1234 appears
  // as 4660.
  log.Infof("Qr Scanner VID: %d", pinout.QRVID);
  log.Infof("Qr Scanner PID: %d", pinout.QRPID);
  log.Infof("Qr Scanner Endpoint: %d", pinout.QREndpoint);
  log.Infof("Printer VID: %d", pinout.PrinterVID);
  log.Infof("Printer PID: %d", pinout.PrinterPID);
  log.Infof("STI Port: %s", pinout.STIPort);
  log.Infof("Version updater URL: %s", gate.VersioUpdateUrl);
  log.Infof("Main Engine base URL: %s", gate.MainEngineBaseUrl);
  log.Infof("Version FE updater URL: %s", gate.VersionFEUpdateURL);
  log.Infof("FE Binary Downloading Schedule: %d minutes before restart schedule", gate.OTAFEDownload);
  log.Infof("FE Update Version Schedule: %s", gate.OTAFESchedule);
  log.Infof("Restart FE delay: %d seconds", gate.RestartFeDelay);
  log.Info("Frame size: ", gate.FrameSize);
  log.Info("Sample rate: ", gate.SampleRate);
  log.Info("Channels: ", gate.ChannelsIntercom);
  log.Info("Opus write duration: ", gate.OpusWriteDuration);
  log.Info("Input gain: ", gate.InputGain);
  log.Info("Output gain: ", gate.OutputGain);
}

// The returned function holds references to client and log, so both must outlive it and any copy
// of it. It hands back the result of the call, so whoever runs the sender learns of a failure.
config::TrackingSender MakeTrackingSender(api::ApiClient& client, logger::LoggerSync& log) {
  return [&client, &log](const std::string& id, const std::string& gateId, const std::string& code,
                         const std::string& order, const std::string& description) {
    log.Info("sending life cycle tracking, order: ", order);
    return client.LifeCycleTracking(id, gateId, code, order, description);
  };
}

// Needs a gate that is already loaded, because the gate id is taken from it. Reset comes first so
// that it cannot undo the ids and handlers set below.
void SetUpTracking(config::LifeCycleTracking& tracking, api::ApiClient& client, const api::Gate& gate,
                   std::int64_t location, logger::LoggerSync& log) {
  tracking.Reset();
  tracking.SetGateId(gate.GateID);
  tracking.SetLocationId(std::to_string(location));
  tracking.OnSetSenderHandler(MakeTrackingSender(client, log));
  // Passes the tracking code on to the API client, which is held by reference here as well and
  // must outlive the tracking object.
  tracking.OnSetCodeHandler([&client](const std::string& code) { client.SetTrackingCode(code); });
}

// Asks for staff when a device is missing at start-up. Any type other than
// kHelpSpeakerDisconnected gets the e-money scanner title, so a new type needs its own branch. The
// error is returned as well as logged, which leaves the next step to the caller.
base::Error SendStartupHelp(api::ApiClient& client, const api::Gate& gate, const std::string& type,
                            logger::LoggerSync& log) {
  std::string title;
  if (type == kHelpSpeakerDisconnected) {
    title = base::Sprintf("Speaker tidak terhubung pada %s %s", gate.Name, gate.LocationName);
  } else {
    title = base::Sprintf("Emoney scanner tidak terhubung pada %s %s", gate.Name, gate.LocationName);
  }
  std::string message = base::Sprintf("Segera lakukan pengecekan pada %s %s", gate.Name, gate.LocationName);
  base::Error err = client.AskHelp(gate.GateID, type, title, message, "", "", "", base::GetTimeStr());
  if (err) {
    log.Errorf("Help sent. ask type: %s", type);
  } else {
    log.Infof("Help sent. ask type: %s success", type);
  }
  return err;
}

}  // namespace control
