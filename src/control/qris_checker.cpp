/*
 * Asks for the status of one payment at a fixed pace on a background task, until a stop condition
 * is met or the run is stopped from outside. Start puts a new Run in the shared Slot and spawns
 * Poll with it; Stop and a later Start end that run through its own flag. Where both locks are
 * held, the slot's is taken before the run's.
 */
#include "control/qris_checker.h"

#include <condition_variable>

#include "logger/task.h"

namespace control {

// The stop signal of one polling task. Each Start makes its own, so stopping an old run cannot
// touch the new one.
struct QrisChecker::Run {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  void stop() {
    std::lock_guard<std::mutex> lk(mu);
    stopped = true;
    cv.notify_all();
  }
  bool isStopped() {
    std::lock_guard<std::mutex> lk(mu);
    return stopped;
  }
};

// Shared with the polling tasks, so none of them reaches the checker object itself.
struct QrisChecker::Slot {
  Slot(logger::LoggerSync& l, Deps d) : log(l), deps(std::move(d)) {}
  logger::LoggerSync& log;
  const Deps deps;
  mutable std::mutex mu;
  std::shared_ptr<Run> current;
  // Empties the slot when it still holds run.
  void release(const std::shared_ptr<Run>& run) {
    // The comparison below matters when a newer Start has already filled the slot: the old run
    // ends without clearing its successor.
    run->stop();
    std::lock_guard<std::mutex> lk(mu);
    if (current == run) current.reset();
  }
};

QrisChecker::QrisChecker(logger::LoggerSync& log, Deps deps) : slot_(std::make_shared<Slot>(log, std::move(deps))) {}

QrisChecker::~QrisChecker() {
  // Wakes a waiting poll first, so the join does not last a whole period.
  Stop();
  tasks_.Stop();
}

void QrisChecker::Start(const std::string& trxId, std::chrono::milliseconds period, std::function<bool()> ended,
                        std::function<bool()> released) {
  auto run = std::make_shared<Run>();
  {
    std::lock_guard<std::mutex> lk(slot_->mu);
    if (slot_->current) {
      slot_->log.Info("Stopping previous checker");
      slot_->current->stop();
    }
    slot_->current = run;
  }
  tasks_.Spawn("qris-checker", [slot = slot_, run, trxId, period, ended = std::move(ended),
                                released = std::move(released)] { Poll(slot, run, trxId, period, ended, released); });
}

void QrisChecker::Stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lk(slot_->mu);
    run = std::move(slot_->current);
  }
  if (run) run->stop();
}

bool QrisChecker::Running() const {
  std::lock_guard<std::mutex> lk(slot_->mu);
  return slot_->current != nullptr;
}

void QrisChecker::Poll(std::shared_ptr<Slot> slot, std::shared_ptr<Run> run, std::string trxId,
                       std::chrono::milliseconds period, std::function<bool()> ended, std::function<bool()> released) {
  auto& log = slot->log;
  const Deps& d = slot->deps;
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(run->mu);
      if (run->cv.wait_until(lk, next, [&] { return run->stopped; })) break;
    }
    // Counted from the schedule, not from the end of the request: with a 5 s period and a 2 s
    // request, the next wait is 3 s.
    next += period;
    if (ended && ended()) {
      slot->release(run);
      break;
    }
    const std::string position = d.gatePosition ? d.gatePosition() : "";
    const bool paid = d.cardPaid && d.cardPaid();
    if (position == "opening" || position == "opened" || paid) {
      log.Infof("Stop checker, condition met: gate=%s, stiPaid=%v", position, paid);
      slot->release(run);
      break;
    }
    // Let out before the barrier reads as opening: the stay is settled, nothing is left to ask.
    if (released && released()) {
      slot->release(run);
      break;
    }
    // Unlike the other two, this function is called without a test for empty, so it must be set.
    auto [code, err] = d.check(trxId);
    // The slot is left alone: whoever stopped the run has already emptied or refilled it.
    if (run->isStopped()) break;  // stopped while asking: the answer is nobody's any more
    if (err) {
      log.Errorf("Xendit check error: %v", err);
    } else if (code == 200) {
      log.Info("Xendit status PAID, stopping checker");
      slot->release(run);
      break;
    } else if (code == 404) {
      log.Info("Status PAID from Webhook, stopping checker");
      slot->release(run);
      break;
    } else {
      log.Infof("Xendit checker continue, status code: %d", code);
    }
  }
  log.Info("Xendit checker stopped");
}

}  // namespace control
