/*
 * Holds the process's set of gate metrics and the functions that feed it. Paths, codes, gate types
 * and statuses go through the label functions, which turn unexpected text into a fixed word before
 * it can become a series. The state functions and BackOfficeTimer write through Gate(), whose
 * first call builds the set and registers its families. AlertCodeLabel depends on SetAlertCodes
 * having run, and the two share one set under a mutex.
 */
#include "metrics/gate.h"

#include <cctype>
#include <mutex>

namespace metrics {

namespace {
// Back-office answers: most within a second; the client's limit is ten.
const std::vector<double> kRequestBuckets = {0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// How long the barrier stays open: a car passes in seconds, a queue or a fault keeps it minutes.
const std::vector<double> kOpenBuckets = {2, 5, 10, 20, 30, 60, 120, 300, 900};
}  // namespace

// Each family registers itself while it is constructed, and members are constructed in the order
// the struct declares them, so that order decides the order of the scrape output. The label names
// given here fix the order in which With expects its values.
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
      failedTransactionRows("manless_failed_transaction_rows",
                            "Rows waiting in the failed-transaction file for service 2 (-1: unreadable).", {}),
      gateOutsRefused("manless_gate_outs_refused_total",
                      "Gate-outs the back office refused or did not answer, by payment method.", {"method"}),
      barrierPosition("manless_barrier_position", "The barrier's position: 1 for the current one.", {"position"}),
      gateLocked("manless_gate_locked", "Whether the gate is locked open (1): every vehicle leaves free.", {}),
      barrierOpenFor("manless_barrier_open_for_seconds",
                     "Seconds since the barrier left the closed switch; 0 while it is closed.", {}),
      loop1Waiting("manless_loop1_waiting_seconds",
                   "Seconds the vehicle now on loop 1 has stood there; 0 while it is free.", {}),
      backOfficeSinceSuccess("manless_backoffice_since_success_seconds",
                             "Seconds since the back office last answered with success, or since start-up.", {}),
      clockSynced("manless_clock_synced", "Whether the system clock is kept in step by a time service.", {}),
      diskFree("manless_disk_free_bytes", "Free bytes of the working folder's file system (-1: unknown).", {}),
      updatePending("manless_update_pending", "Whether an installed update waits for the next restart (1).", {}),
      httpRequests("manless_http_requests_total", "Requests to the local control server, by route and status.",
                   {"route", "status"}),
      buildInfo("manless_build_info", "The running program's version.", {"version"}) {
  // Present from start-up, so a rule can tell "none yet" from "not reported".
  failedTransactionRows.Get();
  // Get creates the child with value 0, which is enough for its sample line to appear; a labelled
  // family shows no samples until its first With.
  gateLocked.Get();
  barrierOpenFor.Get();
  loop1Waiting.Get();
  // Started here so the age counts from start-up. A stopwatch that is not running reads 0, which
  // would look like a success just now.
  backOfficeSinceSuccess.Get().Restart();
  updatePending.Get();
}

GateMetrics& Gate() {
  // Built once, on first use, even with several threads calling. The constructor reaches
  // DefaultRegistry, so the registry is complete before this set is and is destroyed after it; the
  // families can still remove themselves at exit.
  static GateMetrics m;
  return m;
}

std::string RouteLabel(const std::string& path) {
  // The routes the gate calls; a path built from outside data (a gate type the back office made
  // up) counts as "other".
  static const std::set<std::string> known = {
      "/api/v1/login",
      "/api/v2/gate/list",
      "/api/v1/main-engine/location-package/:gate/manless",
      "/api/v2/gate/in/check-lpr",
      "/api/v2/gate/out/check-lpr",
      "/api/v2/gate/in",
      "/api/v2/gate/out",
      "/api/v2/gate/in/response",
      "/api/v2/gate/out/response",
      "/api/v2/check-parking-rates",
      "/api/v2/gate/generate-qris",
      "/api/v2/gate/check-xendit-status",
      "/api/v2/gate/delete-transaction",
      "/api/v2/trigger-member-notification",
      "/api/v2/gate/ask-help",
      "/api/v2/gate/log/tracking",
      "/api/gate_log",
  };
  // Without a '?' find returns npos, and substr then keeps the whole path.
  std::string p = path.substr(0, path.find('?'));
  // The main engine's package route names the gate in its path.
  static const std::string engine = "/api/v1/main-engine/location-package/";
  if (p.compare(0, engine.size(), engine) == 0) {
    // The search starts behind the prefix, so it finds the slash that ends the gate's name:
    // ".../location-package/G7/manless" becomes ".../location-package/:gate/manless", which is in
    // the set. With nothing after the gate the result is ".../:gate", which is not, and counts as
    // "other".
    const auto next = p.find('/', engine.size());
    p = engine + ":gate" + (next == std::string::npos ? "" : p.substr(next));
  }
  return known.count(p) ? p : "other";
}

namespace {
// Held for the replacement as well as the lookup, so no reader sees the set while it is being
// exchanged.
std::mutex alertCodesMu;
std::set<std::string>& AlertCodes() {
  static std::set<std::string> codes;
  return codes;
}
}  // namespace

void SetAlertCodes(std::set<std::string> codes) {
  std::lock_guard<std::mutex> lk(alertCodesMu);
  // The new set replaces the old one as a whole; codes left out of it count as "other" from then
  // on.
  AlertCodes() = std::move(codes);
}

std::string AlertCodeLabel(const std::string& code) {
  if (code.empty()) return "none";
  std::lock_guard<std::mutex> lk(alertCodesMu);
  // Until SetAlertCodes has run the set is empty, and every code that reaches this line becomes
  // "other".
  return AlertCodes().count(code) ? code : "other";
}

std::string GateTypeLabel(const std::string& type) {
  // The comparison is exact: "IN" or an empty type gives "other".
  return type == "in" || type == "out" ? type : "other";
}

std::string StatusLabel(long status) {
  // The range check bounds the label to 500 numbers. A status of 0 gives "other" here, while
  // BackOfficeTimer::Done turns it into "error" before calling.
  return status >= 100 && status <= 599 ? std::to_string(status) : "other";
}

void BarrierPosition(const std::string& position) {
  // All four children are written on each call, so the position that was current drops back to 0.
  // A word outside the list leaves all four at 0.
  for (const char* p : {"opening", "opened", "closing", "closed"}) Gate().barrierPosition.With({p}).Set(position == p);
}

void LockState(const std::string& state) {
  // Any state but exactly "lock" reads as 0.
  Gate().gateLocked.Get().Set(state == "lock");
}

std::string CodeLabel(const std::string& code) {
  if (code.empty()) return "none";
  // Unlike AlertCodeLabel this judges by shape, not by a list: "E-12" is kept, while "not found"
  // fails on its space and a text of 49 bytes on its length.
  if (code.size() > 48) return "other";
  // std::isalnum is defined only for unsigned char values and EOF; a plain char may be negative
  // for a byte outside ASCII.
  for (unsigned char c : code)
    if (!std::isalnum(c) && c != '_' && c != '-') return "other";
  return code;
}

// The time runs from the construction of the timer, on the steady clock, so setting the system
// time does not distort it. Each call records one observation and one request, so it belongs once
// to each request. Status 503 is counted as "503", 0 as "error" and 700 as "other".
void BackOfficeTimer::Done(long status) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  Gate().backOfficeSeconds.With({route_}).Observe(s);
  Gate().backOfficeRequests.With({route_, status > 0 ? StatusLabel(status) : "error"}).Inc();
  // The bridge's log route is another service: its answers say nothing of the back office.
  if (status >= 200 && status < 300 && route_ != "/api/gate_log") Gate().backOfficeSinceSuccess.Get().Restart();
}

void DeviceState(const char* device, bool up) {
  Gauge& g = Gate().deviceUp.With({device});
  // Read before Set overwrites it, since the fault test needs the previous state. A new child also
  // reads 0, so the fault counter tells a first "down" from a repeated one: down, down, up, down
  // counts 1, 1, 1, 2.
  const double before = g.Value();
  g.Set(up ? 1 : 0);
  // A first reading of "down" is a fault too: the device was expected.
  if (!up && (before != 0 || Gate().deviceFaults.With({device}).Value() == 0)) Gate().deviceFaults.With({device}).Inc();
}

}  // namespace metrics
