// Start-up pieces around the cloud API: client settings, gate parameters, the main engine's
// feature switches, the parameter log block, tracking and the start-up help requests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/gate.h"
#include "api/main_engine.h"
#include "config/config.h"
#include "config/flag.h"
#include "config/tracking.h"
#include "control/cycle_record.h"
#include "logger/logger.h"
#include "platform/process.h"

namespace control {

// Time limit of one service-manager command; "systemctl start" waits for the unit to come up.
inline constexpr std::chrono::seconds kSystemCommandLimit{30};

api::ApiClientConfig ClientConfigFrom(const config::Config& cfg);

// Downloads the gate parameters; on error logs it and ends the process with status 1.
void LoadGateParameters(api::ApiClient& client, const config::Config& cfg, api::Gate& gate, api::Pinout& pinout,
                        logger::LoggerSync& log);

// Asks the main engine at gate.MainEngineBaseUrl for the location's package; returns the feature
// list, or nothing when none came back. Failures and a foreign gate id are logged.
std::optional<std::vector<api::Feature>> CheckMainEngine(const api::Gate& gate, const std::string& gateId,
                                                         logger::LoggerSync& log);

// Starts (enable) or stops a system unit through "sudo systemctl"; the result is the command's.
base::Error ManageSystemService(platform::CommandRunner& runner, logger::LoggerSync& log,
                                const std::string& serviceName, bool enable);

// Default switches, then each known feature code in list order. Returns what each "NFC" entry
// asks of "nfc.service", in order (true: start, false: stop), for ManageNfcService.
std::vector<bool> ApplyFeatures(GateFlags flag, const std::optional<std::vector<api::Feature>>& features,
                                logger::LoggerSync& log);

// Starts or stops "nfc.service" as the feature list asked, in order. A unit start may take
// seconds, so the start-up runs this on a task of its own.
void ManageNfcService(platform::CommandRunner& runner, logger::LoggerSync& log, const std::vector<bool>& actions);

// The HO and card-payment warnings.
void LogGateModes(logger::LoggerSync& log, const api::Gate& gate);

// The parameter block of the start-up log. The card-reader key is never written.
void LogGateParameters(logger::LoggerSync& log, const api::Gate& gate, const api::Pinout& pinout);

// The installed tracking sender: logs the order and sends the tracking request.
config::TrackingSender MakeTrackingSender(api::ApiClient& client, logger::LoggerSync& log);

// Resets the record, sets its gate and location, installs the sender and hands new tracking
// codes to the client.
void SetUpTracking(config::LifeCycleTracking& tracking, api::ApiClient& client, const api::Gate& gate,
                   std::int64_t location, logger::LoggerSync& log);

inline constexpr const char* kHelpSpeakerDisconnected = "emergency_speakerdisconnected";
inline constexpr const char* kHelpEmoneyScannerDisconnected = "emergency_emoneyscannerdisconnected";

// Sends one of the two start-up help requests with its title and message and logs the outcome.
base::Error SendStartupHelp(api::ApiClient& client, const api::Gate& gate, const std::string& type,
                            logger::LoggerSync& log);

}  // namespace control
