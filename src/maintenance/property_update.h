// Live updates of the gate parameters and the pin-out pushed through the local control server.
// Readers of the fields an update changes take the record's shared lock (or a copy made under
// it), so none ever sees half an update.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "api/gate.h"
#include "api/server.h"
#include "base/error.h"
#include "logger/logger.h"

namespace maintenance {

// Running components an update reaches at once; each is called after the record has changed,
// outside its lock. Every member must be set.
struct PropertyEffects {
  std::function<void(const std::string&)> bridgeUrl;
  std::function<void(std::int64_t seconds)> cycleTimeout;
  // The flags' lock state; on "lock" the barrier is opened.
  std::function<void(const std::string&)> lockState;
  std::function<void(const std::string&)> uiBaseUrl;
  std::function<void(const std::string&)> apiBaseUrl;
  // The display's advertisement settings, then a refresh of its current screen.
  std::function<void(bool show, std::int64_t width, std::int64_t height)> ads;
  std::function<void(int ms)> loop2Debouncing;
  std::function<void(int ms)> relayOpen;
  std::function<void(int ms)> relayClose;
};

// 1 when the target changed (the change is logged with its label), else 0.
int updateStringField(logger::LoggerSync& log, const std::string& name, std::string& target,
                      const std::optional<std::string>& source);
int updateIntField(logger::LoggerSync& log, const std::string& name, std::int64_t& target,
                   const std::optional<std::string>& source);
int updateIntField(logger::LoggerSync& log, const std::string& name, int& target,
                   const std::optional<std::string>& source);
int updateBoolField(logger::LoggerSync& log, const std::string& name, bool& target,
                    const std::optional<std::string>& source);

// Copies every given value into the records; answers how many changed.
int applyProperties(logger::LoggerSync& log, api::Gate& g, api::Pinout& p, const api::GatePropertyUpdate& update);

class GateProperties {
 public:
  // gate and pinout are the live records guarded by mu; their other fields are fixed after the
  // start-up and read without it.
  GateProperties(logger::LoggerSync& log, api::Gate& gate, api::Pinout& pinout, std::shared_mutex& mu,
                 PropertyEffects effects);

  // Answers the number of changed values; 0 for another location or gate. Never an error.
  base::Result<std::int64_t> updatePropertyHandler(std::int64_t locationId, const api::GatePropertyUpdate& update);

 private:
  logger::LoggerSync& log_;
  api::Gate& gate_;
  api::Pinout& pinout_;
  std::shared_mutex& mu_;
  PropertyEffects fx_;
  std::mutex updateMu_;  // one update at a time, so the effects follow the record in order
};

}  // namespace maintenance
