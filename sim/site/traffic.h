// A day of traffic through a running site: vehicles arrive at its gates at a chosen rate, each with
// a credential drawn from a mix and now and then a fault, and are driven through whole cycles. The
// run ends with a summary read from what the site recorded (the back office's requests, the screens,
// the card reader's deductions and the controller's settlement records), not from the runner's own
// intentions, so a summary that disagrees with the records shows a fault.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sim/site/site.h"

namespace sim {

// A gate of a running site as its drivers share it: whoever drives it holds busy (an action from
// the page, a traffic run, the supervisor relaunching the controller); restarts counts the
// supervisor's restarts of the controller so far (may be null: none are expected).
struct DrivenGate {
  std::string name;  // "in" or "out"
  Site* site = nullptr;
  std::mutex* busy = nullptr;
  const std::atomic<int>* restarts = nullptr;
};

struct TrafficOptions {
  int vehicles = 12;       // in all, over the gates
  double perHour = 120;    // arrivals per gate per hour of site time
  double speed = 60;       // site time runs this many times faster than real time
  double faultRate = 0.2;  // the share of vehicles that meet a fault
  // Weights of the credentials: "ticket" (ticket button, entry), "card" (a card, both gates), "qr"
  // (a QR ticket: at the exit paid by QRIS) and "cash" (a cash code, exit).
  std::map<std::string, int> mix = {{"ticket", 1}, {"card", 1}, {"qr", 1}, {"cash", 1}};
  unsigned seed = 1;
};

// Reads "ticket=2,card=1,..." into weights; an error names what it could not read.
base::Error ParseMix(const std::string& text, std::map<std::string, int>& mix);
// The options from a JSON object (the page's form); members left out keep their defaults.
base::Result<TrafficOptions> TrafficOptionsFrom(const nlohmann::json& j);
nlohmann::json ToJson(const TrafficOptions& o);

class Traffic {
 public:
  // Called with the run's state (ToJson of State) as it goes, at most every period, and once at
  // the end with "running" false and the summary.
  using Listener = std::function<void(const nlohmann::json& state)>;

  Traffic(std::vector<DrivenGate> gates, BackOffice& backOffice, TrafficOptions options, Listener listener,
          std::chrono::milliseconds period = std::chrono::milliseconds(500));
  ~Traffic();
  Traffic(const Traffic&) = delete;
  Traffic& operator=(const Traffic&) = delete;

  void Start();
  // Ends the run after the vehicles now at a gate; the summary covers what was driven.
  void Stop();
  // Waits for the end of the run.
  void Wait();
  bool Running() const;
  nlohmann::json State() const;

 private:
  struct Vehicle {
    int number = 0;
    std::string gate, credential, fault;
    double due = 0;  // seconds of real time after the start when it arrives at the gate
    // Seconds after the start: reached loop 1, plate checked, paid (or let in), barrier up, passed.
    double arrival = -1, plate = -1, payment = -1, up = -1, passed = -1;
    std::string outcome;  // "through", or "failed: <why>"
  };
  void drive(const DrivenGate& g);
  base::Error cycle(const DrivenGate& g, Vehicle& v, std::unique_lock<std::mutex>& busy);
  nlohmann::json summary() const;
  nlohmann::json state(bool withSummary) const;
  double now() const;
  void publish(bool force);

  const std::vector<DrivenGate> gates_;
  BackOffice& backOffice_;
  const TrafficOptions opt_;
  const Listener listener_;
  const std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point start_;
  // Where the records stood at the start, per gate name.
  struct Before {
    size_t requests = 0, screens = 0;
    int deductions = 0, restarts = 0;
  };
  std::map<std::string, Before> before_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<Vehicle> vehicles_;
  bool stop_ = false, running_ = false, done_ = false;
  nlohmann::json summary_;
  std::chrono::steady_clock::time_point published_;
  std::vector<std::thread> workers_;
  std::thread closer_;
};

}  // namespace sim
