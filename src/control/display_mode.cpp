/*
 * Decides from a daily clock range whether the display is light or dark, reads advertisement
 * dates, and runs two background threads that drive the display client. Range text becomes two
 * instants on the local date of a given now, is compared with that same now and ends as a mode
 * string, which the watcher thread installs in the client as a getter. Each thread alternates
 * between its work and a timed wait on a condition variable, so a stop request cuts the wait
 * short. The stop flag is shared under the mutex, while the last mode shown stays local to the
 * watcher's loop.
 */
#include "control/display_mode.h"

#include <ctime>
#include <regex>

#include "logger/task.h"

namespace control {

namespace {

struct ClockTime {
  int hour, minute, second;
};

// The pattern admits exactly two digits per field, so the conversions below cannot fail or
// overflow. "7:00:00" is refused by the pattern; "24:00:00" fits it and is refused by the range
// check.
base::Result<ClockTime> ParseClock(const std::string& text) {
  // Never destroyed: the mode watcher may still parse while the process exits.
  static const std::regex& shape = *new std::regex(R"(^(\d{2}):(\d{2}):(\d{2})$)");
  std::smatch m;
  if (!std::regex_match(text, m, shape)) return {{}, base::Error("invalid time \"" + text + "\": want hh:mm:ss")};
  ClockTime t{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
  if (t.hour > 23 || t.minute > 59 || t.second > 59) {
    return {{}, base::Error("invalid time \"" + text + "\": field out of range")};
  }
  return {t, {}};
}

base::SystemTime OnLocalDate(base::SystemTime day, ClockTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(day);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // localtime_r filled this in for the moment of day. With -1, mktime works out daylight saving
  // for the new clock time, which may lie on the other side of a change.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

base::Result<TimeRange> parseTimeRange(const std::string& rangeStr) {
  return parseTimeRange(rangeStr, std::chrono::system_clock::now());
}

// The separator must occur exactly once. Both ends land on the same date, so "22:00:00 - 06:00:00"
// yields an end before its start, which isNowInRange() reads as a range over midnight.
base::Result<TimeRange> parseTimeRange(const std::string& rangeStr, base::SystemTime now) {
  const std::string sep = " - ";
  auto at = rangeStr.find(sep);
  if (at == std::string::npos || rangeStr.find(sep, at + sep.size()) != std::string::npos) {
    return {{}, base::Error("invalid range format")};
  }
  auto start = ParseClock(rangeStr.substr(0, at));
  if (start.err) return {{}, start.err};
  auto end = ParseClock(rangeStr.substr(at + sep.size()));
  if (end.err) return {{}, end.err};
  return {{OnLocalDate(now, start.value), OnLocalDate(now, end.value)}, {}};
}

bool isNowInRange(base::SystemTime now, base::SystemTime start, base::SystemTime end) {
  if (end > start) return !(now < start) && !(now > end);
  // For 22:00 to 06:00, 23:00 passes the first test, 03:00 the second and 12:00 neither. Equal
  // ends make the range cover the whole day.
  return !(now < start) || !(now > end);
}

std::string GetCurrentMode(const std::string& dark) {
  return GetCurrentMode(dark, std::chrono::system_clock::now());
}

std::string GetCurrentMode(const std::string& dark, base::SystemTime now) {
  auto r = parseTimeRange(dark, now);
  if (r.err) return "light";
  return isNowInRange(now, r.value.start, r.value.end) ? "dark" : "light";
}

base::Result<base::SystemTime> ParseAdsDate(const std::string& text) {
  static const std::regex& shape = *new std::regex(R"(^(\d{2})-(\d{2})-(\d{4}) (\d{2}):(\d{2}):(\d{2})$)");
  std::smatch m;
  if (!std::regex_match(text, m, shape)) {
    return {{}, base::Error("parsing time \"" + text + "\": want DD-MM-YYYY hh:mm:ss")};
  }
  using namespace std::chrono;
  // The text has the day first, so the groups are taken in reverse order.
  year_month_day ymd{year{std::stoi(m[3])}, month{static_cast<unsigned>(std::stoi(m[2]))},
                     day{static_cast<unsigned>(std::stoi(m[1]))}};
  int h = std::stoi(m[4]), mi = std::stoi(m[5]), s = std::stoi(m[6]);
  // ok() checks the day against its month: 29-02-2023 fits the pattern but is refused here.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) {
    return {{}, base::Error("parsing time \"" + text + "\": field out of range")};
  }
  auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
  return {time_point_cast<system_clock::duration>(t), {}};
}

void RefreshAdsConfig(api::ApiUI& ui, const api::Gate& gate, logger::LoggerSync& log) {
  // A date that cannot be read is logged and leaves its end at kZeroTime; the rest of the settings
  // are still handed over.
  base::SystemTime start = api::kZeroTime, end = api::kZeroTime;
  auto s = ParseAdsDate(gate.AdsStartDate);
  if (s.err) {
    log.Error("ads_start_date invalid:", s.err);
  } else {
    start = s.value;
  }
  auto e = ParseAdsDate(gate.AdsStopDate);
  if (e.err) {
    log.Error("ads_stop_date invalid:", e.err);
  } else {
    end = e.value;
  }
  // An empty address makes no call, so the client keeps what it had. The period travels only
  // together with a timed list.
  if (!gate.DefaultAdsUrl.empty()) ui.SetDefaultAds(gate.DefaultAdsUrl);
  if (!gate.TimedAdsUrl.empty()) {
    ui.SetAdsSource(gate.TimedAdsUrl);
    ui.SetTimedAds(start, end);
  }
}

ModeWatcher::ModeWatcher(api::ApiUI& ui, std::function<std::string()> darkModeTime, logger::LoggerSync& log,
                         std::chrono::milliseconds interval, Clock clock)
    : ui_(ui), darkModeTime_(std::move(darkModeTime)), log_(log), interval_(interval), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  // Screens sent before the first pass runs already carry the right mode.
  std::string mode = GetCurrentMode(darkModeTime_(), clock_());
  ui_.SetModeGetter([mode] { return mode; });
  // Started last, because run() uses the members set above straight away.
  thread_ = logger::Spawn("ui-mode-watcher", [this] { run(); });
}

ModeWatcher::~ModeWatcher() {
  Stop();
}

void ModeWatcher::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself, so a Stop() reached from within run() only sets the flag. After a
  // join the thread is no longer joinable, which makes a second Stop() harmless.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ModeWatcher::run() {
  bool first = true;
  std::string last;
  for (;;) {
    try {
      std::string mode = GetCurrentMode(darkModeTime_(), clock_());
      if (first || mode != last) {
        first = false;
        last = mode;
        ui_.SetModeGetter([mode] { return mode; });
        log_.Info("UI mode updated to:", mode);
        ui_.RefreshCurrentUI();
      }
    } catch (const std::exception& e) {
      log_.Error("UI mode watcher: ", e.what());
    }
    // Locked only for the wait, so Stop() need not sit out a slow display call. The predicate is
    // tested before waiting, so a stop set during the pass is not missed.
    std::unique_lock<std::mutex> lk(mu_);
    if (cv_.wait_for(lk, interval_, [this] { return stop_; })) return;
  }
}

std::unique_ptr<ModeWatcher> StartModeWatcher(api::ApiUI& ui, std::function<std::string()> darkModeTime,
                                              logger::LoggerSync& log, std::chrono::milliseconds interval) {
  return std::make_unique<ModeWatcher>(ui, std::move(darkModeTime), log, interval);
}

StandbyRetry::StandbyRetry(api::ApiUI& ui, logger::LoggerSync& log, std::chrono::milliseconds interval)
    : ui_(ui), log_(log), interval_(interval) {
  thread_ = logger::Spawn("ui-standby", [this] { run(); });
}

StandbyRetry::~StandbyRetry() {
  Stop();
}

bool StandbyRetry::Done() const {
  std::lock_guard<std::mutex> lk(mu_);
  return done_;
}

void StandbyRetry::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void StandbyRetry::run() {
  for (;;) {
    // Called without the mutex, so Done() and Stop() are not held up while the display answers.
    base::Error err = ui_.Standby();
    std::unique_lock<std::mutex> lk(mu_);
    if (!err) {
      done_ = true;
      return;
    }
    // Logging happens unlocked; a stop set in this gap is still seen, since the wait tests its
    // predicate first.
    lk.unlock();
    log_.Warnf("UI Standby failed: %v. Retrying in 30s...", err);
    lk.lock();
    if (cv_.wait_for(lk, interval_, [this] { return stop_; })) return;
  }
}

std::unique_ptr<StandbyRetry> StartStandbyRetry(api::ApiUI& ui, logger::LoggerSync& log,
                                                std::chrono::milliseconds interval) {
  return std::make_unique<StandbyRetry>(ui, log, interval);
}

}  // namespace control
