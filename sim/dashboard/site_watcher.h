// What feeds the dashboard: each Poll looks at the twins of one gate (or at the back office) and
// publishes only what changed since the last one. Poll is called from one task; the watchers only
// read the site's parts that are safe to read from another thread.
#pragma once

#include <cstdint>
#include <deque>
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

class SiteWatcher {
 public:
  // gate: "in" or "out", the name the page knows the gate by.
  SiteWatcher(Site& site, std::string gate, EventHub& hub);
  void Poll();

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
  nlohmann::json pins_;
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

class BackOfficeWatcher {
 public:
  BackOfficeWatcher(BackOffice& backOffice, EventHub& hub) : backOffice_(backOffice), hub_(hub) {}
  void Poll();

 private:
  BackOffice& backOffice_;
  EventHub& hub_;
  size_t at_ = 0;
};

}  // namespace sim::dashboard
