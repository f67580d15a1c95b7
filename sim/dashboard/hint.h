// The next-step line of a gate on the dashboard: what a person at the gate (or staff) can do now,
// derived from the gate as the controller and the site report it, never from what the page last
// clicked.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "sim/dashboard/site_watcher.h"

namespace sim::dashboard {

// One gate as the hint reads it.
struct GateView {
  bool exit = false;  // an exit gate
  bool loop1 = false, loop2 = false;
  std::string arm = "down";  // the arm's words: "down", "up", "going up", "going down", "stopped part way"
  bool controllerUp = true;  // its local server answered the last gate-state question
  std::string position;      // the controller's barrier position ("opening", "opened", ...)
  std::string screenPath;    // the last screen: "/alert", "/payment", "/wait", ...
  std::string screenMessage, screenCode;
  bool qris = false;  // the payment screen shows a QRIS code
  // The gate's last request to each path since the vehicle on loop 1 arrived (none without one).
  std::map<std::string, Answered> answers;
  std::string backOffice = "up";  // the site's back-office mode: "up", "slow" or "down"
  bool traffic = false;           // a traffic run drives the gate
  std::string fault;              // the cause of a fault that keeps ending the controller; empty: none
  int faultRestarts = 0;          // restarts while that fault lasts
};

struct Hint {
  std::string text;
  // Operator actions ("open", "close", "set_rate", ...) that only staff can take, offered now.
  std::vector<std::string> staff;
  bool operator==(const Hint&) const = default;
};

Hint NextStep(const GateView& v);

}  // namespace sim::dashboard
