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
#include <string>

#include "base/thread_annotations.h"
#include "config/flag.h"
#include "config/transaction.h"
#include "control/stay.h"
#include "metrics/gate.h"

namespace control {

// The flags that outlive a vehicle cycle: the barrier's position, the lock state, the IPL
// announcement, the card reader's last sign of life, the loop handlers' guards and the feature
// switches. Anyone may write these; the cycle's own flags are written through the record, with the
// cycle they belong to.
class GateFlags {
 public:
  explicit GateFlags(config::Flag& f) : f_(f) {}
  // The feature switches' defaults, before the back office's list applies.
  void InitHardwareState() { f_.InitHardwareState(); }
  void SetGatePosition(const std::string& p) {
    f_.SetGatePosition(p);
    metrics::BarrierPosition(p);
  }
  void SetGateLockState(const std::string& s) {
    f_.SetGateLockState(s);
    metrics::LockState(s);
  }
  void SetIPLSoundPlay(bool on) { f_.SetIPLSoundPlay(on); }
  void SetNFCLastUpdate(std::int64_t t) { f_.SetNFCLastUpdate(t); }
  void SetNFCScannerState(bool on) { f_.SetNFCScannerState(on); }
  void SetQRScannerState(bool on) { f_.SetQRScannerState(on); }
  void SetEmoneyScannerState(bool on) { f_.SetEmoneyScannerState(on); }
  void SetPrinterState(bool on) { f_.SetPrinterState(on); }
  void SetEmergencyButtonState(bool on) { f_.SetEmergencyButtonState(on); }
  void SetTicketButtonState(bool on) { f_.SetTicketButtonState(on); }
  void SetIntercomState(bool on) { f_.SetIntercomState(on); }
  void SetMonitorState(bool on) { f_.SetMonitorState(on); }
  void SetSpeakerState(bool on) { f_.SetSpeakerState(on); }
  bool BeginLoopStep(config::Flag::LoopStep s) { return f_.BeginLoopStep(s); }
  void EndLoopStep(config::Flag::LoopStep s) { f_.EndLoopStep(s); }

 private:
  config::Flag& f_;
};

class CycleRecord {
 public:
  enum Slot { Current, Temporary, Ticket };

  // Step states, position, lock state and switches; each accessor is one locked read. The cycle's
  // flags change only through flagsIf and the claims below, which name the cycle.
  const config::Flag& flags() const { return flag_; }
  GateFlags gateFlags() { return GateFlags(flag_); }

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
  // Takes the gate-in step of cycle n when it is Ready (it becomes Processing).
  bool claimGateIn(std::uint64_t n);
  // The admission's end: the gate-in step becomes Done while cycle n is still the current one.
  bool finishGateIn(std::uint64_t n);
  // The stay the plate check (or security) named for cycle n; false when that cycle has ended.
  bool setStay(std::uint64_t n, Stay s);
  // The stay of cycle n; empty when none was named or the cycle has ended.
  Stay stay(std::uint64_t n) const;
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
  Stay stay_ GUARDED_BY(currentMu_);
  config::Transaction temporary_ GUARDED_BY(temporaryMu_);
  config::Transaction ticket_ GUARDED_BY(ticketMu_);
};

}  // namespace control
