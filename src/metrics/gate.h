// The gate's own metrics, one set per process. Label values are fixed words chosen by the code
// (gate types, outcomes, methods, route paths, codes), never a plate, card number or token.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include "metrics/metrics.h"

namespace metrics {

struct GateMetrics {
  GateMetrics();

  // outcome: "passed" (the barrier closed behind the vehicle), "left" (it drove off loop 1 before
  // going through), "closed" (an operator closed the gate), "reset" (an operator reset the cycle).
  Family<Counter> cycles;  // gate_type, outcome
  // method: "card", "qris", "cash", "operator", "free"; result: "paid", "failed".
  Family<Counter> payments;             // method, result
  Family<Counter> backOfficeRequests;   // route, code ("200", ..., "error" for no answer)
  Family<Histogram> backOfficeSeconds;  // route
  Family<Gauge> deviceUp;               // device
  Family<Counter> deviceFaults;         // device
  Family<Histogram> barrierOpenSeconds;
  Family<Counter> helpRequests;  // code
  Family<Counter> alerts;        // code
  Family<Counter> settlementRows;
  // Rows of the failed-transaction file still waiting for service 2, read from the file itself.
  Family<Gauge> failedTransactionRows;
  Family<Counter> gateOutsRefused;  // method: the back office refused a gate-out or did not answer
  Family<Gauge> barrierPosition;    // position: 1 for the current one, 0 for the others
  Family<Gauge> gateLocked;         // 1: "lock", every vehicle leaves free
  Family<Stopwatch> barrierOpenFor;
  Family<Stopwatch> loop1Waiting;
  Family<Stopwatch> backOfficeSinceSuccess;  // since the last 2xx answer, or since start-up
  Family<Gauge> clockSynced;
  Family<Gauge> diskFree;        // the working folder's file system
  Family<Gauge> updatePending;   // a new program is in place and runs after the next restart
  Family<Counter> httpRequests;  // route, status
  Family<Gauge> buildInfo;       // version
};

GateMetrics& Gate();

// The route label of a back-office path: the query is dropped and the segments that name a gate
// or a location are replaced, so the label set stays small.
std::string RouteLabel(const std::string& path);

// A code as a label: a short word of letters, digits and '_' or '-' is kept; anything else (an
// error text that ended up in a code field) counts as "other".
std::string CodeLabel(const std::string& code);

// A screen's code as a label: the code itself when it is one of the gate's own (SetAlertCodes),
// "none" when empty, else "other": a back office answering codes of its own adds no series.
std::string AlertCodeLabel(const std::string& code);
void SetAlertCodes(std::set<std::string> codes);

// A gate type as a label: "in" or "out", else "other" (the type comes from the back office).
std::string GateTypeLabel(const std::string& type);

// An HTTP status as a label: "100" to "599", else "other".
std::string StatusLabel(long status);

// The barrier's position ("opening", "opened", "closing", "closed") and the lock state as gauges.
void BarrierPosition(const std::string& position);
void LockState(const std::string& state);

// Times one back-office request and counts it with its answer's status (0: no answer).
class BackOfficeTimer {
 public:
  explicit BackOfficeTimer(std::string route) : route_(RouteLabel(route)) {}
  void Done(long status);

 private:
  std::string route_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Device names of manless_device_up and manless_device_faults_total.
inline constexpr const char* kDisplay = "display";
inline constexpr const char* kPrinter = "printer";
inline constexpr const char* kScanner = "scanner";
inline constexpr const char* kCardReader = "card_reader";
inline constexpr const char* kService2 = "service2";

// Sets a device's state; a change from up to down counts as a fault.
void DeviceState(const char* device, bool up);

}  // namespace metrics
