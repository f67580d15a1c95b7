/*
 * Times a stay on loop 1 with one background task per watch. Start publishes a fresh watch in
 * current_ and spawns Run on it; Run samples the loop, then decides under mu_ whether to end,
 * raise the alarm or sleep on cv_. Stop, Wake and the destructor set a mark under that mutex and
 * notify, and the task itself acts on it.
 */
#include "control/cycle_monitor.h"

#include <algorithm>
#include <chrono>

#include "base/periods.h"
#include "logger/task.h"

namespace control {

namespace {
// Fallback period of the loop-1 check when nobody calls Wake.
constexpr auto kLoopCheck = periods::kLoop1Check;
}  // namespace

CycleMonitor::CycleMonitor(std::int64_t timeoutSeconds, logger::LoggerSync& log, std::function<bool()> loop1Occupied,
                           std::function<void()> alarm)
    : log_(log), loop1Occupied_(std::move(loop1Occupied)), alarm_(std::move(alarm)) {
  SetTimeout(timeoutSeconds);
}

void CycleMonitor::SetTimeout(std::int64_t seconds) {
  if (seconds <= 0) log_.Errorf("max life cycle duration %d s is not positive: the cycle alarm comes at once", seconds);
  timeout_.store(std::min(seconds, kLongest));
}

CycleMonitor::~CycleMonitor() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Without this mark the join below would last as long as a vehicle stands on loop 1.
    closing_ = true;
    cv_.notify_all();
  }
  tasks_.Stop();
}

bool CycleMonitor::IsRunning() const {
  std::lock_guard<std::mutex> lk(mu_);
  return current_ != nullptr;
}

void CycleMonitor::Wake() {
  std::lock_guard<std::mutex> lk(mu_);
  wake_ = true;
  cv_.notify_all();
}

void CycleMonitor::Start() {
  auto w = std::make_shared<Watch>();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return;
    if (current_ && !current_->stop) current_->stop = "regenerate";
    current_ = w;
    cv_.notify_all();
  }
  tasks_.Spawn("cycle-monitor", [this, w] { Run(w); });
}

void CycleMonitor::Stop(const std::string& reason) {
  // Logged under the lock so this line always comes before the watch's "stopped because".
  std::lock_guard<std::mutex> lk(mu_);
  if (current_ && !current_->stop) {
    log_.Infof("stopping cycle monitor with: %s", reason);
    current_->stop = reason;
    cv_.notify_all();
  } else {
    log_.Warn("try to stop monitor, but there is no cycle monitor running");
  }
}

void CycleMonitor::Run(const std::shared_ptr<Watch>& w) {
  log_.Info("generate cycle monitor");
  // Fixed for this watch: a later SetTimeout does not move it. A time-out of -5 counts as 0, so
  // the first pass with loop 1 occupied raises the alarm.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::int64_t>(timeout_.load(), 0));
  bool fired = false;
  std::string reason;
  for (;;) {
    // Sampled before locking, so the callback does not run under mu_; a Wake arriving in between
    // leaves wake_ set and the wait below returns at once.
    bool occupied = loop1Occupied_();
    std::unique_lock<std::mutex> lk(mu_);
    if (!occupied && !w->stop) w->stop = "loop 1 no vehicle";
    if (w->stop) {
      reason = *w->stop;
      // A watch already replaced by Start must not clear its successor.
      if (current_ == w) current_.reset();
      break;
    }
    if (closing_) {
      reason = "shutdown";
      if (current_ == w) current_.reset();
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (!fired && now >= deadline) {
      fired = true;
      lk.unlock();
      std::int64_t secs = timeout_.load();
      tasks_.Spawn("cycle-alarm", [this, secs] {
        log_.Warnf("maximum cycle count monitor %ds reached. ", secs);
        alarm_();
      });
      continue;
    }
    auto until = now + kLoopCheck;
    // Once fired, the past deadline is left out, or the wait would return immediately and the loop
    // would spin.
    if (!fired && deadline < until) until = deadline;
    cv_.wait_until(lk, until, [&] { return w->stop.has_value() || wake_ || closing_; });
    wake_ = false;
  }
  log_.Infof("cycle monitor stopped because %s", reason);
}

}  // namespace control
