/*
 * Runs a probe on a background thread and reports to the service manager after each success. The
 * constructor starts the loop, and Stop, also called by the destructor, ends it through stop_ and
 * cv_. LocalServerAnswers is a separate check that fits the probe's signature once its arguments
 * are bound.
 */
#include "control/service_watchdog.h"

#include "api/http.h"
#include "logger/task.h"
#include "platform/sdnotify.h"

namespace control {

ServiceWatchdog::ServiceWatchdog(std::chrono::microseconds period, std::function<bool()> probe)
    : period_(period), probe_(std::move(probe)) {
  if (period_.count() > 0) thread_ = logger::Spawn("watchdog", [this] { run(); });
}

ServiceWatchdog::~ServiceWatchdog() {
  Stop();
}

void ServiceWatchdog::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ServiceWatchdog::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    // The lock is released during the probe so that Stop can set stop_ meanwhile; Stop still waits
    // in join until the probe returns.
    lk.unlock();
    // A probe that hangs past the period is itself the failure: no report, the manager acts.
    if (probe_()) platform::Notify("WATCHDOG=1");
    lk.lock();
    // With a period of 30 s this waits up to 15 s, leaving slack for the probe's own time. Stop
    // ends the wait early.
    cv_.wait_for(lk, period_ / 2, [this] { return stop_; });
  }
}

bool LocalServerAnswers(const std::string& host, int port, std::chrono::milliseconds limit, bool tls) {
  std::string h = host;
  if (h.empty() || h == "0.0.0.0") h = "127.0.0.1";
  if (h == "::") h = "::1";
  // A URL needs brackets around an IPv6 address, so "::1" becomes "[::1]"; this must follow the
  // replacements above.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  api::HttpClient client(limit);
  api::HttpRequest req;
  req.method = "GET";
  req.url = (tls ? "https://" : "http://") + h + ":" + std::to_string(port) + "/api/v1/gate/ping";
  req.noProxy = true;
  req.skipVerify = tls;
  auto [resp, err] = client.Do(req);
  return !err.err && resp.status == 200;
}

}  // namespace control
