// The wait watcher of one outstanding cloud request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "control/control.h"
#include "logger/task.h"

namespace control {

// Watches one outstanding cloud request: every time the request time-out passes without an
// answer the driver is told to call for help. It runs on its own task and is never waited for,
// so an alert still on its way to the display never holds up the answer's step.
class WaitWatcher {
 public:
  explicit WaitWatcher(Controller& c) : s_(std::make_shared<Shared>()) {
    std::int64_t limit = c.waitLimit.load() > 0 ? c.waitLimit.load() : 1;
    logger::Go("wait-watcher", [s = s_, &c, limit] {
      auto next = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
      std::unique_lock<std::mutex> lk(s->mu);
      for (;;) {
        if (s->cv.wait_until(lk, next, [&] { return s->done; })) return;
        s->fired = true;
        lk.unlock();
        c.showCallForHelp();
        lk.lock();
        next += std::chrono::seconds(limit);
      }
    });
  }
  // Signals that the answer has come; returns at once.
  void Done() {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->done = true;
    s_->cv.notify_all();
  }
  // Whether the driver was already told to call for help.
  bool Fired() const {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->fired;
  }
  ~WaitWatcher() { Done(); }
  WaitWatcher(const WaitWatcher&) = delete;
  WaitWatcher& operator=(const WaitWatcher&) = delete;

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool fired = false;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace control
