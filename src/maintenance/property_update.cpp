/*
 * Applies a pushed set of optional text values to the live gate and pin-out records and passes the
 * changes on to the running components. The handler first checks that the update is meant for this
 * location and gate, then changes both records under the exclusive lock and copies them before and
 * after. With the lock released, it compares the two copies to log changed addresses as security
 * events and to choose which effects to call. The field helpers share one convention: a missing
 * value leaves the target alone, and the answer is 1 for a change and 0 otherwise, so the sum is
 * the number of changed fields.
 */
#include "maintenance/property_update.h"

#include <charconv>
#include <limits>
#include <utility>

#include "security/security_log.h"

namespace maintenance {
namespace {

// A decimal integer as the back office writes it; anything else (out of range included) is 0.
template <class T>
T ParseInt(const std::string& s) {
  // from_chars takes a minus sign but no plus, so one leading plus is stepped over first: "+15"
  // gives 15.
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  T v = 0;
  auto [ptr, ec] = std::from_chars(b, e, v);
  // The whole text must be consumed: "12a" stops at the a and gives 0, not 12. For an int,
  // "3000000000" is out of range and also gives 0.
  if (ec != std::errc() || ptr != e || b == e) return 0;
  return v;
}

// T comes from the target, so the same text can be in range for a 64-bit field and out of range
// for an int.
template <class T>
int UpdateInt(logger::LoggerSync& log, const std::string& name, T& target, const std::optional<std::string>& source) {
  // An empty text counts as not given here, while text that is no number is parsed to 0 and
  // stored: with a target of 30, "" keeps 30 and "abc" sets 0.
  if (!source || source->empty()) return 0;
  T v = ParseInt<T>(*source);
  if (v == target) return 0;
  log.Infof("%s updated from %d to %d", name, target, v);
  target = v;
  return 1;
}

}  // namespace

// Unlike the integer fields, an empty text that is given is a value of its own and clears the
// target.
int updateStringField(logger::LoggerSync& log, const std::string& name, std::string& target,
                      const std::optional<std::string>& source) {
  if (!source || *source == target) return 0;
  log.Infof("%s updated from %s to %s", name, target, *source);
  target = *source;
  return 1;
}

int updateIntField(logger::LoggerSync& log, const std::string& name, std::int64_t& target,
                   const std::optional<std::string>& source) {
  return UpdateInt(log, name, target, source);
}

int updateIntField(logger::LoggerSync& log, const std::string& name, int& target,
                   const std::optional<std::string>& source) {
  return UpdateInt(log, name, target, source);
}

// Exactly "true" and "1" mean true; any other given text, such as "TRUE" or an empty one, means
// false and switches a set flag off.
int updateBoolField(logger::LoggerSync& log, const std::string& name, bool& target,
                    const std::optional<std::string>& source) {
  if (!source) return 0;
  bool v = *source == "true" || *source == "1";
  if (v == target) return 0;
  log.Infof("%s updated from %t to %t", name, target, v);
  target = v;
  return 1;
}

// Takes no lock itself: the caller must hold the records' exclusive lock when they are shared. The
// target's type picks the overload. Values equal to the present ones add nothing: with a width of
// 300 and a height of 200, an update giving "300" and "250" answers 1.
int applyProperties(logger::LoggerSync& log, api::Gate& g, api::Pinout& p, const api::GatePropertyUpdate& u) {
  int n = 0;
  n += updateStringField(log, "Gate bridge base url", g.BridgeBaseUrl, u.BridgeBaseUrl);
  n += updateIntField(log, "Gate max opened gate duration", g.MaxOpenedGateDuration, u.MaxOpenedGateDuration);
  n += updateIntField(log, "Gate max life cycle duration", g.MaxLifeCycleDuration, u.MaxLifeCycleDuration);
  n += updateStringField(log, "Gate lock state", g.GateLockState, u.GateLockState);
  n += updateStringField(log, "Gate ui base url", g.UiBaseUrl, u.UiBaseUrl);
  n += updateStringField(log, "Gate web server base url", g.WebserverBaseUrl, u.WebserverBaseUrl);
  n += updateIntField(log, "Gate check lpr delay", g.CheckLprDelay, u.CheckLprDelay);
  n += updateIntField(log, "Gate Manless delay check xendit", g.ManlessDelayCheckXendit, u.ManlessDelayCheckXendit);
  n += updateBoolField(log, "Gate HO", g.HO, u.HO);
  n += updateStringField(log, "Gate base url", g.BaseUrl, u.BaseUrl);
  n += updateStringField(log, "Gate version update url", g.VersioUpdateUrl, u.VersioUpdateUrl);
  n += updateStringField(log, "Gate version 2 update url", g.VersionService2UpdateUrl, u.VersionService2UpdateUrl);
  n += updateStringField(log, "Gate version FE update url", g.VersionFEUpdateURL, u.VersionFEUpdateURL);
  n += updateStringField(log, "Gate dark mode time", g.DarkModeTime, u.DarkModeTime);
  n += updateBoolField(log, "Gate show ads", g.ShowAds, u.ShowAds);
  n += updateIntField(log, "Gate ads width", g.AdsWidth, u.AdsWidth);
  n += updateIntField(log, "Gate ads height", g.AdsHeight, u.AdsHeight);
  n += updateStringField(log, "Gate ads start date", g.AdsStartDate, u.AdsStartDate);
  n += updateStringField(log, "Gate ads stop date", g.AdsStopDate, u.AdsStopDate);
  n += updateStringField(log, "Gate main engine base url", g.MainEngineBaseUrl, u.MainEngineBaseUrl);
  n += updateIntField(log, "Gate main engine check delay", g.MainEngineCheckDelay, u.MainEngineCheckDelay);
  n += updateStringField(log, "Gate ota FE schedule", g.OTAFESchedule, u.OTAFESchedule);
  n += updateIntField(log, "Gate ota FE download", g.OTAFEDownload, u.OTAFEDownload);
  // From here on the pin-out changes. Of these fields, just the debouncing time and the two relay
  // durations have an effect in the handler; new pins and USB ids change the record alone.
  n += updateIntField(log, "Pinout loop 1", p.Loop1, u.Loop1);
  n += updateIntField(log, "Pinout loop 2", p.Loop2, u.Loop2);
  n += updateIntField(log, "Pinout limit up", p.LimitUp, u.LimitUp);
  n += updateIntField(log, "Pinout limit down", p.LimitDown, u.LimitDown);
  n += updateIntField(log, "Pinout relay 1", p.Relay1, u.Relay1);
  n += updateIntField(log, "Pinout relay 2", p.Relay2, u.Relay2);
  n += updateIntField(log, "Pinout relay 3", p.Relay3, u.Relay3);
  n += updateIntField(log, "Pinout relay 4", p.Relay4, u.Relay4);
  n += updateIntField(log, "Pinout relay 5", p.Relay5, u.Relay5);
  n += updateIntField(log, "Pinout emergency button", p.Emergency, u.Emergency);
  n += updateIntField(log, "Pinout ticket button", p.Ticket, u.Ticket);
  n += updateIntField(log, "Pinout QR endpoint", p.QREndpoint, u.QREndpoint);
  n += updateIntField(log, "Pinout QR VID", p.QRVID, u.QRVID);
  n += updateIntField(log, "Pinout QR PID", p.QRPID, u.QRPID);
  n += updateIntField(log, "Pinout printer VID", p.PrinterVID, u.PrinterVID);
  n += updateIntField(log, "Pinout printer PID", p.PrinterPID, u.PrinterPID);
  n += updateIntField(log, "Pinout loop 2 debouncing time", p.Loop2DebouncingTime, u.Loop2DebouncingTime);
  n += updateIntField(log, "Pinout relay open duration", p.RelayOpenDuration, u.RelayOpenDuration);
  n += updateIntField(log, "Pinout relay close duration", p.RelayCloseDuration, u.RelayCloseDuration);
  return n;
}

// The log, both records and their mutex are held by reference, so they must outlive this object;
// the effects are moved in and owned.
GateProperties::GateProperties(logger::LoggerSync& log, api::Gate& gate, api::Pinout& pinout, std::shared_mutex& mu,
                               PropertyEffects effects)
    : log_(log), gate_(gate), pinout_(pinout), mu_(mu), fx_(std::move(effects)) {}

// Runs in three stages: match the addressee, change the records under the lock, then log and call
// the effects from the copies. An update for another gate is answered with 0 and no error, so the
// caller cannot tell it from one that changed nothing.
base::Result<std::int64_t> GateProperties::updatePropertyHandler(std::int64_t locationId,
                                                                 const api::GatePropertyUpdate& u) {
  // Location and gate id never change after the start-up: read without the lock.
  if (locationId != gate_.LocationID) {
    log_.Infof("Skip update: different location ID. gate=%d request=%d", gate_.LocationID, locationId);
    return {0, {}};
  }
  // A missing gate id is refused like a wrong one, so an update without an id is never applied.
  if (!u.GateID || *u.GateID != gate_.GateID) {
    log_.Infof("Skip update: different gate ID. gate=%s request=%s", gate_.GateID, u.GateID.value_or(""));
    return {0, {}};
  }
  // Held until the return, effects included. Otherwise two updates could change the record in one
  // order and call the effects in the other, leaving a component on the older value. An effect
  // must therefore not call this handler again on the same thread: the mutex is not recursive.
  std::lock_guard<std::mutex> one(updateMu_);
  api::Gate before, after;
  api::Pinout pinBefore, pinAfter;
  int n = 0;
  {
    // The exclusive lock covers just the copies and the changes. It ends with the block, so an
    // effect may take the shared lock without blocking itself.
    std::unique_lock<std::shared_mutex> lk(mu_);
    before = gate_;
    pinBefore = pinout_;
    n = applyProperties(log_, gate_, pinout_, u);
    after = gate_;
    pinAfter = pinout_;
  }
  // Where the gate sends its requests and takes its code from: whoever changes these can take its
  // money or install a program, so every change is a security event.
  const std::pair<const char*, std::pair<const std::string*, const std::string*>> addresses[] = {
      {"ip", {&before.BaseUrl, &after.BaseUrl}},
      {"version_update_url", {&before.VersioUpdateUrl, &after.VersioUpdateUrl}},
      {"version_service2_update_url", {&before.VersionService2UpdateUrl, &after.VersionService2UpdateUrl}},
      {"version_fe_update_url", {&before.VersionFEUpdateURL, &after.VersionFEUpdateURL}},
      {"bridge_url", {&before.BridgeBaseUrl, &after.BridgeBaseUrl}},
      {"main_engine_base_url", {&before.MainEngineBaseUrl, &after.MainEngineBaseUrl}},
      {"ui_base_url", {&before.UiBaseUrl, &after.UiBaseUrl}},
      {"webserver_base_url", {&before.WebserverBaseUrl, &after.WebserverBaseUrl}},
  };
  // Compares the copies, not the request, so an address sent again with its present value leaves
  // no security event.
  for (const auto& [key, v] : addresses) {
    if (*v.first != *v.second)
      security::Log().Warnf("property update changed %s from %q to %q", key, *v.first, *v.second);
  }
  // Effects get their values from the copy taken under the lock, and this comparison keeps a
  // repeated value from triggering its effect again.
  if (after.BridgeBaseUrl != before.BridgeBaseUrl) fx_.bridgeUrl(after.BridgeBaseUrl);
  if (after.MaxLifeCycleDuration != before.MaxLifeCycleDuration) fx_.cycleTimeout(after.MaxLifeCycleDuration);
  if (after.GateLockState != before.GateLockState) fx_.lockState(after.GateLockState);
  if (after.UiBaseUrl != before.UiBaseUrl) fx_.uiBaseUrl(after.UiBaseUrl);
  if (after.BaseUrl != before.BaseUrl) fx_.apiBaseUrl(after.BaseUrl);
  // The exception to the comparison: any of the three being present is enough, even with an
  // unchanged value. All three are passed together, so an update giving just the width still hands
  // over the recorded height and flag.
  if (u.ShowAds || u.AdsWidth || u.AdsHeight) fx_.ads(after.ShowAds, after.AdsWidth, after.AdsHeight);
  if (pinAfter.Loop2DebouncingTime != pinBefore.Loop2DebouncingTime) fx_.loop2Debouncing(pinAfter.Loop2DebouncingTime);
  if (pinAfter.RelayOpenDuration != pinBefore.RelayOpenDuration) fx_.relayOpen(pinAfter.RelayOpenDuration);
  if (pinAfter.RelayCloseDuration != pinBefore.RelayCloseDuration) fx_.relayClose(pinAfter.RelayCloseDuration);
  return {n, {}};
}

}  // namespace maintenance
