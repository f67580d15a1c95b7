#include "control/cycle_record.h"

#include <utility>

namespace control {

std::mutex& CycleRecord::mu(Slot s) const {
  switch (s) {
    case Current: return currentMu_;
    case Temporary: return temporaryMu_;
    case Ticket: break;
  }
  return ticketMu_;
}

const config::Transaction& CycleRecord::slot(Slot s) const {
  switch (s) {
    case Current: return current_;
    case Temporary: return temporary_;
    case Ticket: break;
  }
  return ticket_;
}

config::Transaction& CycleRecord::slot(Slot s) {
  return const_cast<config::Transaction&>(std::as_const(*this).slot(s));
}

config::Transaction CycleRecord::snapshot(Slot s) const {
  std::lock_guard<std::mutex> lk(mu(s));
  return slot(s);
}

bool CycleRecord::claimPlateCheck(std::uint64_t n) {
  std::lock_guard<std::mutex> lk(currentMu_);
  if (number_.load() != n || flag_.GetCheckLprState() != config::Ready) return false;
  flag_.SetLPRCheckedStatus(true);
  flag_.SetCheckLprState(config::Processing);
  return true;
}

bool CycleRecord::waitEnd(std::uint64_t n, std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(currentMu_);
  return ended_.wait_for(lk, d, [&] { return number_.load() != n; });
}

bool CycleRecord::claimRateCheck(std::uint64_t n) {
  std::lock_guard<std::mutex> lk(currentMu_);
  if (number_.load() != n || flag_.GetParkingRateChecked()) return false;
  flag_.SetParkingRateChecked(true);
  flag_.SetCheckParkingRateState(config::Processing);
  return true;
}

bool CycleRecord::claimGateOut(std::uint64_t n) {
  std::lock_guard<std::mutex> lk(currentMu_);
  if (number_.load() != n || flag_.GetGateOutState() != config::Ready) return false;
  flag_.SetGateOutState(config::Processing);
  return true;
}

bool CycleRecord::finishGateIn(std::uint64_t n) {
  std::lock_guard<std::mutex> lk(currentMu_);
  if (number_.load() != n) return false;
  flag_.SetGateInState(config::Done);
  return true;
}

void CycleRecord::clear(Slot s) {
  std::lock_guard<std::mutex> lk(mu(s));
  slot(s).Reset();
}

config::Transaction CycleRecord::promoteTemporary() {
  std::lock_guard<std::mutex> lk(temporaryMu_);
  std::lock_guard<std::mutex> tk(ticketMu_);
  ticket_.Copy(temporary_);
  return temporary_;
}

std::uint64_t CycleRecord::reset() {
  std::lock_guard<std::mutex> lk(currentMu_);
  const std::uint64_t n = number_.fetch_add(1) + 1;
  current_.Reset();
  flag_.Reset();
  ended_.notify_all();
  return n;
}

}  // namespace control
