// The vehicle cycle's record: the gate flags, the current, temporary and ticket transactions and
// the cycle number that the reset advances. Reads are snapshots and every change runs under the
// record's locks, so an answer that belongs to an ended cycle cannot write into the next one.
// Lock order: the card session (held outside) first, then current, then temporary, then ticket;
// the flags lock by themselves and never call out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/thread_annotations.h"
#include "config/flag.h"
#include "config/transaction.h"

namespace control {

class CycleRecord {
 public:
  enum Slot { Current, Temporary, Ticket };

  // Step states, position, lock state and switches; each accessor is one locked read or write.
  config::Flag& flags() { return flag_; }
  const config::Flag& flags() const { return flag_; }

  std::uint64_t number() const { return number_.load(); }
  // Waits up to d for cycle n to end; true when it has (a task of the cycle then stops).
  bool waitEnd(std::uint64_t n, std::chrono::milliseconds d);
  bool same(std::uint64_t n) const { return number_.load() == n; }

  // A copy of one transaction, read under its lock.
  config::Transaction snapshot(Slot s = Current) const;
  config::Transaction current() const { return snapshot(Current); }

  // Runs fn on one transaction under its lock and returns what fn returns.
  template <class F>
  decltype(auto) update(Slot s, F&& fn) {
    switch (s) {
      case Current: {
        base::MutexLock lk(currentMu_);
        return fn(current_);
      }
      case Temporary: {
        base::MutexLock lk(temporaryMu_);
        return fn(temporary_);
      }
      case Ticket: break;
    }
    base::MutexLock lk(ticketMu_);
    return fn(ticket_);
  }
  // Runs fn on the current transaction under its lock when cycle n is still the current one.
  template <class F>
  bool updateIf(std::uint64_t n, F&& fn) {
    base::MutexLock lk(currentMu_);
    if (number_.load() != n) return false;
    fn(current_);
    return true;
  }

  // Runs fn on the flags when cycle n is still the current one (under the current lock, so a
  // reset cannot slip between the check and the change).
  template <class F>
  bool flagsIf(std::uint64_t n, F&& fn) {
    base::MutexLock lk(currentMu_);
    if (number_.load() != n) return false;
    fn(flag_);
    return true;
  }
  // Runs fn(current, temporary) holding both locks, the current one first.
  template <class F>
  decltype(auto) withCurrentAndTemporary(F&& fn) {
    base::MutexLock lk(currentMu_);
    base::MutexLock tk(temporaryMu_);
    return fn(current_, temporary_);
  }

  // Step transitions that must not reach into a later cycle.
  // Takes the plate check of cycle n when it is Ready: it becomes Processing and the plate counts
  // as checked. False when the step is taken or the cycle has ended.
  bool claimPlateCheck(std::uint64_t n);
  // Takes the rate check of cycle n when no credential has started one: the rate counts as
  // checked and its step becomes Processing. False when taken or the cycle has ended.
  bool claimRateCheck(std::uint64_t n);
  // Takes the gate-out step of cycle n when it is Ready (it becomes Processing).
  bool claimGateOut(std::uint64_t n);
  // The admission's end: the gate-in step becomes Done while cycle n is still the current one.
  bool finishGateIn(std::uint64_t n);
  // Empties one transaction but the reader's TID and MID.
  void clear(Slot s);
  // The exit payment's success: the temporary transaction is copied into the ticket one (under
  // both locks); returns the temporary one.
  config::Transaction promoteTemporary();

  // Ends the cycle: the number moves first, then the current transaction and the cycle's flags
  // are cleared, all under the current lock, so a check of the number and the write it guards
  // never straddle a reset. Returns the new number.
  std::uint64_t reset();

 private:
  config::Flag flag_;
  std::atomic<std::uint64_t> number_{0};  // written under currentMu_
  mutable base::Mutex currentMu_, temporaryMu_, ticketMu_;
  std::condition_variable_any ended_;  // with currentMu_: a reset moved the number
  config::Transaction current_ GUARDED_BY(currentMu_);
  config::Transaction temporary_ GUARDED_BY(temporaryMu_);
  config::Transaction ticket_ GUARDED_BY(ticketMu_);
};

}  // namespace control
