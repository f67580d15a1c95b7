// The wait watcher of one outstanding cloud request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "control/cycle_record.h"
#include "logger/task.h"

namespace control {

// Watches one outstanding cloud request of one vehicle cycle: every time the request time-out
// passes without an answer the driver is told to call for help (`late`). It runs on a task of the
// owner's group and is never waited for, so an alert still on its way to the display never holds
// up the answer's step; it ends with the request, or with its cycle: whoever stands at the gate
// after a reset is not told about another vehicle's request.
class WaitWatcher {
 public:
  WaitWatcher(logger::TaskGroup& tasks, const CycleRecord& record, std::uint64_t cycle, std::int64_t limitSeconds,
              std::function<void()> late)
      : s_(std::make_shared<Shared>()) {
    const std::int64_t limit = limitSeconds > 0 ? limitSeconds : 1;
    tasks.Spawn("wait-watcher", [s = s_, &record, cycle, late = std::move(late), limit] {
      auto next = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
      std::unique_lock<std::mutex> lk(s->mu);
      for (;;) {
        if (s->cv.wait_until(lk, next, [&] { return s->done; })) return;
        if (!record.same(cycle)) return;
        s->fired = true;
        lk.unlock();
        late();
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
