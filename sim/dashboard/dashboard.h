// The dashboard of a simulated site: one event hub, the web server, the watchers of each gate and
// of the shared back office on one poll task, and the actions a person takes from the page.
#pragma once

#include <condition_variable>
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

namespace sim::dashboard {

// One gate of the site as the page knows it. `busy` is held by whoever drives the site (an action
// from the page, the supervisor relaunching the controller), so two drivers never interleave.
struct Gate {
  std::string name;  // "in" or "out"
  Site* site = nullptr;
  std::mutex* busy = nullptr;
};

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

 private:
  nlohmann::json actOnGate(Gate& g, const std::string& what, const nlohmann::json& a);
  nlohmann::json actOnSite(const std::string& what, const nlohmann::json& a);
  base::Result<std::string> sound(const std::string& gate, std::uint64_t first, std::uint64_t frames);
  void pollLoop(std::chrono::milliseconds period);

  std::vector<Gate> gates_;
  BackOffice& backOffice_;
  EventHub hub_;
  Server server_;
  std::vector<std::unique_ptr<SiteWatcher>> watchers_;
  BackOfficeWatcher backOfficeWatcher_;
  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread poller_;
};

}  // namespace sim::dashboard
