// What feeds the dashboard: each Poll looks at the twins of one gate (or at the back office) and
// publishes only what changed since the last one. Poll is called from one task; the watchers only
// read the site's parts that are safe to read from another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/backoffice/backoffice.h"
#include "sim/dashboard/event_hub.h"
#include "sim/site/site.h"

namespace sim::dashboard {

// A stretch of the loudspeaker's capture: one line of sound.log.
struct Segment {
  long long start = 0, end = 0;  // CLOCK_MONOTONIC ns
  long long first = 0, frames = 0;
};
// Whether next continues the prompt heard so far (the page shows one "heard" line for it), given
// when prompts started playing (CLOCK_MONOTONIC ns).
bool JoinsHeard(const Segment& heard, const Segment& next, const std::deque<long long>& promptStarts);
// The CLOCK_MONOTONIC time (ns) of a controller log line's time stamp, or -1.
long long LogLineMonotonic(const std::string& line);

// A log line of the controller answering the dashboard's own gate-state questions.
bool DashboardOwnLine(const std::string& line);

class SiteWatcher {
 public:
  // gate: "in" or "out", the name the page knows the gate by.
  SiteWatcher(Site& site, std::string gate, EventHub& hub);
  void Poll();
  // The latest pins, screen and gate-state events published (null before the first).
  const nlohmann::json& Pins() const { return pins_; }
  const nlohmann::json& Screen() const { return screen_; }
  const nlohmann::json& State() const { return state_; }

 private:
  void pollPins();
  void pollScreens();
  void pollJobs();
  void pollLog();
  void pollSound();
  void pollState();
  nlohmann::json event(const std::string& type) const;

  Site& site_;
  const std::string gate_;
  EventHub& hub_;
  nlohmann::json pins_, screen_;
  size_t screenAt_ = 0, jobAt_ = 0;
  Segment heard_;
  long long heardId_ = 0;
  long long heardNs_ = 0;               // sound in the prompt heard so far, without the gaps
  std::deque<long long> promptStarts_;  // recent "Playing" lines, CLOCK_MONOTONIC ns
  std::string logFile_;
  std::uintmax_t logAt_ = 0, soundAt_ = 0;
  nlohmann::json state_;
  int polls_ = 0;
  int stateSoon_ = 0;  // polls until the state is asked for after the pins changed
};

// Requests a gate makes on a timer whatever happens at it (the connectivity check, the bridge's
// indicator): the page folds them apart from a vehicle's requests.
bool PeriodicRequest(const std::string& path);

// What the page and the next-step line need of a gate's last request to one path.
struct Answered {
  std::string path;
  int status = 0;  // 0: no answer
  int code = 0;    // the envelope's "code", 0 when none
  long long ms = 0;
  bool gaveUp = false;  // answered after the controller's time limit
  std::string words;    // DescribeAnswer
  std::chrono::steady_clock::time_point received{};
};

class BackOfficeWatcher {
 public:
  // gateOfPort: the gate's name by the back-office port it uses; requestTimeout: the controllers'
  // time limit for a cloud request.
  BackOfficeWatcher(BackOffice& backOffice, EventHub& hub, std::map<int, std::string> gateOfPort = {},
                    std::chrono::milliseconds requestTimeout = std::chrono::seconds(2))
      : backOffice_(backOffice), hub_(hub), gateOfPort_(std::move(gateOfPort)), timeout_(requestTimeout) {}
  void Poll();
  // The last request of a gate to each vehicle path (periodic ones left out), by path.
  std::map<std::string, Answered> Last(const std::string& gate) const;

 private:
  BackOffice& backOffice_;
  EventHub& hub_;
  const std::map<int, std::string> gateOfPort_;
  const std::chrono::milliseconds timeout_;
  size_t at_ = 0;
  std::map<std::string, std::map<std::string, Answered>> last_;  // by gate, then path
};

}  // namespace sim::dashboard
