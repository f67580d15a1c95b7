#include "control/cycle_monitor.h"

#include <chrono>

#include "logger/task.h"

namespace control {

namespace {
// Fallback period of the loop-1 check when nobody calls Wake.
constexpr auto kLoopCheck = std::chrono::milliseconds(20);
}  // namespace

CycleMonitor::CycleMonitor(int timeoutSeconds, logger::LoggerSync& log, std::function<bool()> loop1Occupied,
                           std::function<void()> alarm)
    : timeout_(timeoutSeconds), log_(log), loop1Occupied_(std::move(loop1Occupied)), alarm_(std::move(alarm)) {}

CycleMonitor::~CycleMonitor() {
  std::unique_lock<std::mutex> lk(mu_);
  closing_ = true;
  cv_.notify_all();
  cv_.wait(lk, [&] { return active_ == 0; });
}

void CycleMonitor::PostWaiting(const std::string& msg) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !stopSignal_ || closing_; });
  stopSignal_ = msg;
  cv_.notify_all();
}

void CycleMonitor::PostNoWait(const std::string& msg) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!stopSignal_) stopSignal_ = msg;
  cv_.notify_all();
}

void CycleMonitor::Wake() {
  std::lock_guard<std::mutex> lk(mu_);
  wake_ = true;
  cv_.notify_all();
}

void CycleMonitor::Start() {
  while (running_.load()) {
    PostWaiting("regenerate");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return;
    ++active_;
  }
  logger::Go("cycle-monitor", [this] {
    Watch();
    std::lock_guard<std::mutex> lk(mu_);
    --active_;
    cv_.notify_all();
  });
}

void CycleMonitor::Stop(const std::string& reason) {
  if (running_.load()) {
    log_.Infof("stopping cycle monitor with: %s", reason);
    PostNoWait(reason);
  } else {
    log_.Warn("try to stop monitor, but there is no cycle monitor running");
  }
}

void CycleMonitor::Watch() {
  log_.Info("generate cycle monitor");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_.load());
  bool fired = false;
  running_.store(true);
  std::string reason;
  for (;;) {
    if (!loop1Occupied_()) PostNoWait("loop 1 no vehicle");
    std::unique_lock<std::mutex> lk(mu_);
    if (stopSignal_) {
      reason = *stopSignal_;
      stopSignal_.reset();
      cv_.notify_all();  // room for a waiting poster
      break;
    }
    if (closing_) {
      reason = "shutdown";
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (!fired && now >= deadline) {
      fired = true;
      ++active_;
      lk.unlock();
      int secs = timeout_.load();
      logger::Go("cycle-alarm", [this, secs] {
        log_.Warnf("maximum cycle count monitor %ds reached. ", secs);
        alarm_();
        std::lock_guard<std::mutex> g(mu_);
        --active_;
        cv_.notify_all();
      });
      continue;
    }
    auto until = now + kLoopCheck;
    if (!fired && deadline < until) until = deadline;
    cv_.wait_until(lk, until, [&] { return stopSignal_.has_value() || wake_ || closing_; });
    wake_ = false;
  }
  log_.Infof("cycle monitor stopped because %s", reason);
  running_.store(false);
}

}  // namespace control
