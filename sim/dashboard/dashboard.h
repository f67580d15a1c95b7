// The dashboard of a simulated site: one event hub, the web server, the watchers of each gate and
// of the shared back office on one poll task, and the actions a person takes from the page.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sim/dashboard/event_hub.h"
#include "sim/dashboard/server.h"
#include "sim/dashboard/site_watcher.h"
#include "sim/site/site.h"
#include "sim/site/traffic.h"

namespace sim::dashboard {

// One gate of the site as the page knows it. `busy` is held by whoever drives the site (an action
// from the page, a traffic run, the supervisor relaunching the controller), so two drivers never
// interleave.
using Gate = DrivenGate;

class Dashboard {
 public:
  Dashboard(std::vector<Gate> gates, BackOffice& backOffice);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // Serves on 127.0.0.1:port (0: a free one) and starts polling the site every period.
  base::Error Start(int port = 0, std::chrono::milliseconds period = std::chrono::milliseconds(100));
  void Stop();
  std::string Url() const { return server_.Url(); }
  EventHub& hub() { return hub_; }

  // Carries out one action from the page (see docs/simulation.md for the list).
  nlohmann::json Act(const nlohmann::json& action);

  // Starts a traffic run (also from the command line); its state is published as it goes and
  // handed to onState too (may be empty).
  nlohmann::json StartTraffic(const TrafficOptions& options,
                              std::function<void(const nlohmann::json& state)> onState = {});
  // The scenario the site is set to (back office, answers, faults, the arm's travel), as the
  // page reads it back after a reload.
  nlohmann::json Scenario() const;
  // Every traffic run, from the page or the command line, also reports its state here (the site
  // prints it and writes traffic.json).
  // makeListener gives each run a listener of its own.
  void SetTrafficListener(std::function<Traffic::Listener()> makeListener);
  // A fault that keeps ending a gate's controller (the supervisor's view): {"active", "cause",
  // "status", "restarts", ...}; shown as one fault and read by the next-step line.
  void SetFault(const std::string& gate, nlohmann::json fault);
  // The traffic run's state as it stands (null when there was none).
  nlohmann::json TrafficState() const;

 private:
  void setScenario(const nlohmann::json::json_pointer& where, nlohmann::json value);
  nlohmann::json actOnGate(Gate& g, const std::string& what, const nlohmann::json& a);
  nlohmann::json actOnSite(const std::string& what, const nlohmann::json& a);
  base::Result<std::string> sound(const std::string& gate, std::uint64_t first, std::uint64_t frames);
  void pollLoop(std::chrono::milliseconds period);
  void publishHints();
  // What an action at the gate led to, from the controller's log and the back office's answers.
  nlohmann::json ticketButton(Gate& g);
  nlohmann::json helpButton(Gate& g);
  nlohmann::json command(Gate& g, const std::string& what, const HttpAnswer& a);

  std::vector<Gate> gates_;
  BackOffice& backOffice_;
  EventHub hub_;
  Server server_;
  std::vector<std::unique_ptr<SiteWatcher>> watchers_;
  BackOfficeWatcher backOfficeWatcher_;
  mutable std::mutex scenarioMu_;  // guards scenario_ and traffic_
  nlohmann::json scenario_;
  std::unique_ptr<Traffic> traffic_;
  std::function<Traffic::Listener()> makeTrafficListener_;
  std::map<std::string, nlohmann::json> faults_;  // by gate; guarded by scenarioMu_
  // Poll task only: when loop 1 last became occupied, and the last hint published, per gate.
  std::map<std::string, std::chrono::steady_clock::time_point> arrived_;
  std::map<std::string, nlohmann::json> hints_;
  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread poller_;
};

}  // namespace sim::dashboard
