// A fleet of gates on one machine: N simulated sites (entry and exit gates taking turns), each a
// real manless process with its own twins, all served by one fake back office. Each gate talks to
// the back office through a port of its own, so every recorded request tells which gate sent it.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sim/backoffice/backoffice.h"
#include "sim/site/site.h"
#include "sim/site/traffic.h"

namespace sim {

struct FleetOptions {
  int gates = 2;
  std::string dir;      // gate n runs in dir/gNN
  std::string manless;  // the controller binary
  std::string media;    // the prompts, linked into every gate's folder; empty: none
  std::chrono::milliseconds armTravel{250};
  bool armFollowsRelays = true;
  std::map<std::string, std::string> properties;  // gate properties replacing the defaults, every gate
  // Each gate runs its own copy of the controller in its folder, as the service does, so an
  // update can replace it.
  bool ownCopies = false;
  int requestTimeout = 2;  // seconds, each gate's back-office client (SiteOptions::requestTimeout)
};

class Fleet {
 public:
  explicit Fleet(FleetOptions options);
  ~Fleet();  // stops every controller
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Starts the back office and prepares every gate's folder and twins.
  base::Error Prepare();
  // Starts every controller at once, as the boards of a site come up together after a power cut.
  base::Error Launch();
  // Waits until every gate takes its inputs and its arm has settled, restarting those that end
  // meanwhile; the error names a gate that did not come up.
  base::Error WaitReady(std::chrono::milliseconds limit);
  // Every controller ends at once, as when the site's power is cut; Supervise starts them again.
  void PowerCut();
  // Restarts a controller that ended, 5 s later, as the service manager does (RestartSec of
  // packaging/manless.service); call it often.
  // Skips a gate that is being driven. Returns a line for each restart or exit it saw.
  std::vector<std::string> Supervise();
  void Stop();

  size_t Size() const { return gates_.size(); }
  Site& site(size_t i) { return *gates_[i]->site; }
  const std::string& Name(size_t i) const { return gates_[i]->name; }  // "g01", ...
  int Restarts(size_t i) const { return gates_[i]->restarts.load(); }
  BackOffice& backOffice() { return backOffice_; }
  // The gate whose back-office port a request came in at; -1 for none.
  int GateOf(const Request& r) const;
  // The gates as a traffic run drives them.
  std::vector<DrivenGate> Driven();

 private:
  struct Gate {
    std::string name;
    int port = 0;  // its port onto the back office
    std::unique_ptr<Site> site;
    std::mutex busy;
    std::atomic<int> restarts{0};
    std::optional<std::chrono::steady_clock::time_point> restartAt;
  };
  FleetOptions opt_;
  BackOffice backOffice_;
  std::vector<std::unique_ptr<Gate>> gates_;
};

}  // namespace sim
