/*
 * Defines the gate's metrics in one shared object and turns raw events into label values for them.
 * Callers reach the metrics through Gate(), while timers and device readings update them through
 * the helpers below. Paths and codes are reduced first, because each distinct label value adds a
 * time series.
 */
#include "metrics/gate.h"

#include <cctype>

namespace metrics {

namespace {
// Back-office answers: most within a second; the client's limit is ten.
const std::vector<double> kRequestBuckets = {0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// How long the barrier stays open: a car passes in seconds, a queue or a fault keeps it minutes.
const std::vector<double> kOpenBuckets = {2, 5, 10, 20, 30, 60, 120, 300, 900};
}  // namespace

// The order of the label names fixes the order of the values passed to With: backOfficeRequests
// takes the route first, then the code.
GateMetrics::GateMetrics()
    : cycles("manless_vehicle_cycles_total", "Vehicle cycles ended, by gate type and outcome.",
             {"gate_type", "outcome"}),
      payments("manless_payments_total", "Exit payments, by method and result.", {"method", "result"}),
      backOfficeRequests("manless_backoffice_requests_total",
                         "Requests to the back office, by route and HTTP status (\"error\": no answer).",
                         {"route", "code"}),
      backOfficeSeconds("manless_backoffice_request_duration_seconds",
                        "Time from sending a back-office request to its answer or failure.", {"route"},
                        kRequestBuckets),
      deviceUp("manless_device_up", "Whether a device answers (1) or not (0).", {"device"}),
      deviceFaults("manless_device_faults_total", "Times a device was found not answering after it had.", {"device"}),
      barrierOpenSeconds("manless_barrier_open_seconds",
                         "Time from the barrier leaving the closed switch to its return.", {}, kOpenBuckets),
      helpRequests("manless_help_requests_total", "Help requests sent to the back office, by code.", {"code"}),
      alerts("manless_alerts_total", "Alerts shown on the gate's screen, by code.", {"code"}),
      settlementRows("manless_settlement_rows_total", "Settlement rows written for card deductions.", {}),
      failedTransactionRows("manless_failed_transaction_rows_total",
                            "Rows written to the failed-transaction file for service 2.", {}),
      httpRequests("manless_http_requests_total", "Requests to the local control server, by route and status.",
                   {"route", "status"}),
      buildInfo("manless_build_info", "The running program's version.", {"version"}) {}

// Built on the first call, which C++ guards against concurrent callers, and shared from then on.
GateMetrics& Gate() {
  static GateMetrics m;
  return m;
}

std::string RouteLabel(const std::string& path) {
  std::string p = path.substr(0, path.find('?'));
  // The main engine's package route names the gate in its path.
  static const std::string engine = "/api/v1/main-engine/location-package/";
  if (p.compare(0, engine.size(), engine) == 0) {
    const auto next = p.find('/', engine.size());
    // A path ending in "location-package/G7/open?x=1" becomes "location-package/:gate/open": the
    // query is already cut off, and only the segment after the prefix is replaced.
    p = engine + ":gate" + (next == std::string::npos ? "" : p.substr(next));
  }
  return p;
}

// Codes of up to 48 letters, digits, underscores or hyphens pass unchanged; the rest share
// "other", so odd input cannot multiply the series.
std::string CodeLabel(const std::string& code) {
  if (code.empty()) return "none";
  if (code.size() > 48) return "other";
  // unsigned char matters: isalnum is undefined for negative values.
  for (unsigned char c : code)
    if (!std::isalnum(c) && c != '_' && c != '-') return "other";
  return code;
}

// Failures are timed as well. Each call records one request, so call it once per request.
void BackOfficeTimer::Done(long status) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  Gate().backOfficeSeconds.With({route_}).Observe(s);
  Gate().backOfficeRequests.With({route_, status > 0 ? std::to_string(status) : "error"}).Inc();
}

void DeviceState(const char* device, bool up) {
  Gauge& g = Gate().deviceUp.With({device});
  // Must be read before Set overwrites it. Down, down, up, down counts two faults: the first
  // reading and the fall from up; the repeated down adds none.
  const double before = g.Value();
  g.Set(up ? 1 : 0);
  // A first reading of "down" is a fault too: the device was expected.
  if (!up && (before != 0 || Gate().deviceFaults.With({device}).Value() == 0)) Gate().deviceFaults.With({device}).Inc();
}

}  // namespace metrics
