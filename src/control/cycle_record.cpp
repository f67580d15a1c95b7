#include "control/cycle_record.h"

#include <utility>

namespace control {

config::Transaction CycleRecord::snapshot(Slot s) const {
  switch (s) {
    case Current: {
      base::MutexLock lk(currentMu_);
      return current_;
    }
    case Temporary: {
      base::MutexLock lk(temporaryMu_);
      return temporary_;
    }
    case Ticket: break;
  }
  base::MutexLock lk(ticketMu_);
  return ticket_;
}

bool CycleRecord::claimPlateCheck(std::uint64_t n) {
  base::MutexLock lk(currentMu_);
  // Two callers with the same n cannot both win: the first leaves Processing behind, so the second
  // no longer finds Ready.
  if (number_.load() != n || flag_.GetCheckLprState() != config::Ready) return false;
  flag_.SetLPRCheckedStatus(true);
  flag_.SetCheckLprState(config::Processing);
  return true;
}

bool CycleRecord::waitEnd(std::uint64_t n, std::chrono::milliseconds d) {
  std::unique_lock<base::Mutex> lk(currentMu_);
  // The wait releases currentMu_ so that reset can run; false means d ran out with cycle n still
  // current.
  return ended_.wait_for(lk, d, [&] { return number_.load() != n; });
}

bool CycleRecord::claimRateCheck(std::uint64_t n) {
  base::MutexLock lk(currentMu_);
  if (number_.load() != n || flag_.GetParkingRateChecked()) return false;
  flag_.SetParkingRateChecked(true);
  flag_.SetCheckParkingRateState(config::Processing);
  return true;
}

bool CycleRecord::claimGateOut(std::uint64_t n) {
  base::MutexLock lk(currentMu_);
  if (number_.load() != n || flag_.GetGateOutState() != config::Ready) return false;
  flag_.SetGateOutState(config::Processing);
  return true;
}

bool CycleRecord::claimGateIn(std::uint64_t n) {
  base::MutexLock lk(currentMu_);
  // The number is tested first, so a stale n never reaches ClaimGateIn.
  return number_.load() == n && flag_.ClaimGateIn();
}

bool CycleRecord::finishGateIn(std::uint64_t n) {
  base::MutexLock lk(currentMu_);
  if (number_.load() != n) return false;
  flag_.SetGateInState(config::Done);
  return true;
}

bool CycleRecord::setStay(std::uint64_t n, Stay s) {
  base::MutexLock lk(currentMu_);
  if (number_.load() != n) return false;
  stay_ = std::move(s);
  return true;
}

Stay CycleRecord::stay(std::uint64_t n) const {
  base::MutexLock lk(currentMu_);
  return number_.load() == n ? stay_ : Stay{};
}

void CycleRecord::clear(Slot s) {
  update(s, [](config::Transaction& t) { t.Reset(); });
}

config::Transaction CycleRecord::promoteTemporary() {
  base::MutexLock lk(temporaryMu_);
  base::MutexLock tk(ticketMu_);
  ticket_.Copy(temporary_);
  return temporary_;
}

std::uint64_t CycleRecord::reset() {
  base::MutexLock lk(currentMu_);
  const std::uint64_t n = number_.fetch_add(1) + 1;
  current_.Reset();
  stay_ = {};
  flag_.Reset();
  ended_.notify_all();
  return n;
}

}  // namespace control
