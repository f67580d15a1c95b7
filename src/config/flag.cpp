/*
 * Turns step states into text and gives the flag record its two bulk writes, each made under one
 * lock so that no reader sees half of it.
 */
#include "config/flag.h"

namespace config {

const char* StateName(State s) {
  switch (s) {
    case Ready: return "Ready";
    case Processing: return "Processing";
    case Done: return "Done";
  }
  // State is int-based, so a value such as 3 can reach this line.
  return "Unknown";
}

void Flag::InitHardwareState() {
  base::MutexLock lk(mu_);
  // Filled by position: the seventh value, false, is IntercomState.
  hw_ = HardwareState{true, true, true, true, true, true, false, true, true};
}

void Flag::Reset() {
  base::MutexLock lk(mu_);
  rateChecked_ = false;
  transactionSuccess_ = false;
  printed_ = false;
  lprChecked_ = false;
  checkParkingRateErrorCode_ = 0;
  checkLprState_ = checkParkingRateState_ = gateInState_ = gateOutState_ = askHelpState_ = Ready;
  loop1FallState_ = loop1RiseState_ = loop2FallState_ = loop2RiseState_ = Ready;
  askHelpType_.clear();
}

}  // namespace config
