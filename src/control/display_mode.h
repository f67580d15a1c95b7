// Light/dark mode of the display from the gate's daily dark range, the advertisement settings
// handed to the display client, and the start-up's standby retry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/gate.h"
#include "api/ui.h"
#include "base/error.h"
#include "base/periods.h"
#include "base/timetext.h"
#include "logger/logger.h"

namespace control {

struct TimeRange {
  base::SystemTime start;
  base::SystemTime end;
};

// "hh:mm:ss - hh:mm:ss" to the two instants on the local date of now (today by default).
base::Result<TimeRange> parseTimeRange(const std::string& rangeStr);
base::Result<TimeRange> parseTimeRange(const std::string& rangeStr, base::SystemTime now);

// Both ends included; an end not later than the start runs over midnight.
bool isNowInRange(base::SystemTime now, base::SystemTime start, base::SystemTime end);

// "dark" inside a readable range, "light" otherwise.
std::string GetCurrentMode(const std::string& dark);
std::string GetCurrentMode(const std::string& dark, base::SystemTime now);

// "DD-MM-YYYY hh:mm:ss" read as UTC.
base::Result<base::SystemTime> ParseAdsDate(const std::string& text);

// Copies the gate's advertisement list, period and default picture into the display client.
void RefreshAdsConfig(api::ApiUI& ui, const api::Gate& gate, logger::LoggerSync& log);

// Background task that re-evaluates the display mode every interval and, when it changed (and
// always on its first pass), gives the display client the new mode and replays the screen.
class ModeWatcher {
 public:
  using Clock = std::function<base::SystemTime()>;
  // darkModeTime is read on every pass, so a property update takes effect on the next one.
  ModeWatcher(api::ApiUI& ui, std::function<std::string()> darkModeTime, logger::LoggerSync& log,
              std::chrono::milliseconds interval = periods::kDisplayMode, Clock clock = nullptr);
  ~ModeWatcher();
  ModeWatcher(const ModeWatcher&) = delete;
  ModeWatcher& operator=(const ModeWatcher&) = delete;

  void Stop();

 private:
  void run();

  api::ApiUI& ui_;
  std::function<std::string()> darkModeTime_;
  logger::LoggerSync& log_;
  std::chrono::milliseconds interval_;
  Clock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

std::unique_ptr<ModeWatcher> StartModeWatcher(api::ApiUI& ui, std::function<std::string()> darkModeTime,
                                              logger::LoggerSync& log,
                                              std::chrono::milliseconds interval = periods::kDisplayMode);

// Background task that puts the display into standby, trying again every interval until the
// display answers once.
class StandbyRetry {
 public:
  StandbyRetry(api::ApiUI& ui, logger::LoggerSync& log, std::chrono::milliseconds interval);
  ~StandbyRetry();
  StandbyRetry(const StandbyRetry&) = delete;
  StandbyRetry& operator=(const StandbyRetry&) = delete;

  bool Done() const;  // standby was accepted
  void Stop();

 private:
  void run();

  api::ApiUI& ui_;
  logger::LoggerSync& log_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool done_ = false;
  std::thread thread_;
};

std::unique_ptr<StandbyRetry> StartStandbyRetry(api::ApiUI& ui, logger::LoggerSync& log,
                                                std::chrono::milliseconds interval = periods::kStandbyRetry);

}  // namespace control
