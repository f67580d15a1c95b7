/*
 * Drives the barrier's relays and follows each move until its limit switch answers. Open and Close
 * set the position, switch the relay and arm a deadline; Arm starts a watch task for the direction
 * unless one runs, and Run polls the inputs until the limit is reached or the barrier is
 * destroyed. mu_ guards the watches and is released around the callbacks.
 */
#include "control/barrier.h"

#include "base/periods.h"
#include "logger/task.h"

namespace control {

namespace {
// The limit switches and loop 2 are read this often while a watch runs.
constexpr auto kWatchPeriod = periods::kBarrierWatch;
}  // namespace

Barrier::~Barrier() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // mu_ must be free by now: a watch needs it to see stopping_ and end.
  tasks_.Stop();
}

void Barrier::Open() {
  d_.setPosition("opening");
  d_.openRelay();
  Arm(kUp);
}

void Barrier::Close() {
  // The position first, so whoever sees the relay move also reads "closing".
  d_.setPosition("closing");
  d_.closeRelay();
  Arm(kDown);
}

void Barrier::Arm(Dir dir) {
  std::lock_guard<std::mutex> lk(mu_);
  Watch& w = watch_[dir];
  w.deadlines.push_back(std::chrono::steady_clock::now() + kMoveLimit);
  if (dir == kDown) w.guard = true;
  cv_.notify_all();
  // A running watch finds the new deadline itself on its next round.
  if (w.running || stopping_) return;
  w.running = true;
  tasks_.Spawn(dir == kUp ? "open-watch" : "close-watch", [this, dir] { Run(dir); });
}

void Barrier::Run(Dir dir) {
  const bool up = dir == kUp;
  Watch& w = watch_[dir];
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    lk.unlock();
    bool reached = up ? d_.limitUp() : d_.limitDown();
    bool underArm = !up && !reached && d_.loop2();
    lk.lock();
    if (stopping_) {
      w.running = false;
      return;
    }
    if (reached) {
      w.deadlines.clear();
      w.guard = false;
      w.running = false;
      lk.unlock();
      log_.Info(up ? "gate opened" : "gate closed");
      return;
    }
    if (underArm && w.guard) {
      // Cleared first, so one Close reopens at most once. The lock is then dropped because Open
      // takes it again in Arm.
      w.guard = false;
      lk.unlock();
      log_.Error("loop 2 redetected while closing gate");
      Open();
      lk.lock();
    }
    int late = 0;
    auto now = std::chrono::steady_clock::now();
    // Deadlines are added in time order, so looking at the front is enough: commands at 0 and 3
    // seconds expire at 10 and 13.
    while (!w.deadlines.empty() && w.deadlines.front() <= now) {
      w.deadlines.erase(w.deadlines.begin());
      ++late;
    }
    if (late > 0) {
      lk.unlock();
      for (int i = 0; i < late; ++i) {
        log_.Error(up ? "fail to open gate" : "fail to close gate");
        d_.late(up ? "emergency_failgateopen" : "emergency_failclosegate",
                up ? "Sistem gagal membuka barrier di %s %s" : "Sistem gagal menutup barrier di %s %s");
      }
      lk.lock();
    }
    cv_.wait_for(lk, kWatchPeriod);
  }
}

}  // namespace control
