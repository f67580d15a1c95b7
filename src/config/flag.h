// The shared gate flags: step states of the current vehicle cycle, barrier position, lock state
// and the location's peripheral switches. Every accessor is one locked read or write.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/thread_annotations.h"

namespace config {

// A step moves from Ready to Processing to Done, and Flag::Reset brings it back to Ready, the
// value each step state also starts with.
enum State : int { Ready = 0, Processing = 1, Done = 2 };

const char* StateName(State s);

// Flag::InitHardwareState fills this by position, so the order of the members matters: inserting
// or moving one shifts the values given there.
struct HardwareState {
  bool NFCScannerState = false;
  bool QRScannerState = false;
  bool EmoneyScannerState = false;
  bool PrinterState = false;
  bool EmergencyButtonState = false;
  bool TicketButtonState = false;
  bool IntercomState = false;
  bool MonitorState = false;
  bool SpeakerState = false;
};

// One mutex guards all fields, and each accessor holds it for a single read or write. Two calls in
// a row are therefore not one step: another thread may write between a Get and the Set that
// follows. A decision that depends on the old value needs a method that tests and sets under one
// lock, as BeginLoopStep and ClaimGateIn do.
class Flag {
 public:
// The getter returns a copy, so a string stays valid after the lock is released and another thread
// changes the field. The setter receives its value before it locks and then just moves it in.
#define MANLESS_FLAG_ACCESSOR(Type, Getter, Setter, field) \
  Type Getter() const {                                    \
    base::MutexLock lk(mu_);                               \
    return field;                                          \
  }                                                        \
  void Setter(Type v) {                                    \
    base::MutexLock lk(mu_);                               \
    field = std::move(v);                                  \
  }

  MANLESS_FLAG_ACCESSOR(bool, GetParkingRateChecked, SetParkingRateChecked, rateChecked_)
  MANLESS_FLAG_ACCESSOR(bool, GetTransactionStatus, SetTransactionStatus, transactionSuccess_)
  MANLESS_FLAG_ACCESSOR(bool, GetPrintedStatus, SetPrintedStatus, printed_)
  MANLESS_FLAG_ACCESSOR(bool, GetIPLSoundPlay, SetIPLSoundPlay, iplSoundPlay_)
  MANLESS_FLAG_ACCESSOR(std::int64_t, GetLastUpdate, SetNFCLastUpdate, nfcLastUpdate_)
  MANLESS_FLAG_ACCESSOR(std::string, GetGateLockState, SetGateLockState, gateLockState_)
  MANLESS_FLAG_ACCESSOR(bool, GetLPRCheckedStatus, SetLPRCheckedStatus, lprChecked_)
  MANLESS_FLAG_ACCESSOR(std::string, GetGatePosition, SetGatePosition, gatePosition_)
  MANLESS_FLAG_ACCESSOR(int, GetCheckParkingRateErrorCode, SetCheckParkingRateErrorCode, checkParkingRateErrorCode_)
  MANLESS_FLAG_ACCESSOR(State, GetCheckLprState, SetCheckLprState, checkLprState_)
  MANLESS_FLAG_ACCESSOR(State, GetCheckParkingRateState, SetCheckParkingRateState, checkParkingRateState_)
  MANLESS_FLAG_ACCESSOR(State, GetGateInState, SetGateInState, gateInState_)
  MANLESS_FLAG_ACCESSOR(State, GetGateOutState, SetGateOutState, gateOutState_)
  MANLESS_FLAG_ACCESSOR(State, GetLoop1FallState, SetLoop1FallState, loop1FallState_)
  MANLESS_FLAG_ACCESSOR(State, GetLoop1RiseState, SetLoop1RiseState, loop1RiseState_)
  MANLESS_FLAG_ACCESSOR(State, GetLoop2FallState, SetLoop2FallState, loop2FallState_)
  MANLESS_FLAG_ACCESSOR(State, GetLoop2RiseState, SetLoop2RiseState, loop2RiseState_)
  MANLESS_FLAG_ACCESSOR(std::string, GetAskHelpType, SetAskHelpType, askHelpType_)
  MANLESS_FLAG_ACCESSOR(bool, GetNFCScannerState, SetNFCScannerState, hw_.NFCScannerState)
  MANLESS_FLAG_ACCESSOR(bool, GetQRScannerState, SetQRScannerState, hw_.QRScannerState)
  MANLESS_FLAG_ACCESSOR(bool, GetEmoneyScannerState, SetEmoneyScannerState, hw_.EmoneyScannerState)
  MANLESS_FLAG_ACCESSOR(bool, GetPrinterState, SetPrinterState, hw_.PrinterState)
  MANLESS_FLAG_ACCESSOR(bool, GetEmergencyButtonState, SetEmergencyButtonState, hw_.EmergencyButtonState)
  MANLESS_FLAG_ACCESSOR(bool, GetTicketButtonState, SetTicketButtonState, hw_.TicketButtonState)
  MANLESS_FLAG_ACCESSOR(bool, GetIntercomState, SetIntercomState, hw_.IntercomState)
  MANLESS_FLAG_ACCESSOR(bool, GetMonitorState, SetMonitorState, hw_.MonitorState)
  MANLESS_FLAG_ACCESSOR(bool, GetSpeakerState, SetSpeakerState, hw_.SpeakerState)
#undef MANLESS_FLAG_ACCESSOR

  enum LoopStep { Loop1Fall, Loop1Rise, Loop2Fall, Loop2Rise };
  // Marks a loop handler's step Processing unless it already is; false when it is.
  bool BeginLoopStep(LoopStep s) {
    base::MutexLock lk(mu_);
    State& st = loopStep(s);
    // Done does not block: a handler that has finished may run again in the same cycle, going from
    // Done to Processing. Only a run still under way turns a second call away.
    if (st == Processing) return false;
    st = Processing;
    return true;
  }
  void EndLoopStep(LoopStep s) {
    base::MutexLock lk(mu_);
    // Written whatever the state was, so the step ends as Done even if Reset made it Ready
    // meanwhile; BeginLoopStep accepts both.
    loopStep(s) = Done;
  }

  // Takes the gate-in step when it is Ready (it becomes Processing); false when it is not.
  bool ClaimGateIn() {
    base::MutexLock lk(mu_);
    // Stricter than BeginLoopStep, because Done is refused too. Of two calls racing for a Ready
    // step one wins, and later ones fail until the state is Ready again.
    if (gateInState_ != Ready) return false;
    gateInState_ = Processing;
    return true;
  }

  State GetAskHelp() const {
    base::MutexLock lk(mu_);
    return askHelpState_;
  }

  // The switches are copied under one lock, so they belong to the same moment; separate getters
  // could mix values from before and after a change.
  HardwareState GetHardwareState() const {
    base::MutexLock lk(mu_);
    return hw_;
  }

  // Defaults of the feature switches: everything on but the intercom.
  void InitHardwareState();

  // Ends a vehicle cycle: clears the cycle's flags and step states; keeps the IPL flag, the NFC
  // time, the lock state, the position and the switches.
  void Reset();

 private:
  // Hands out a reference to a guarded field, so the caller must hold mu_ for as long as it uses
  // the reference, not just during the call.
  State& loopStep(LoopStep s) REQUIRES(mu_) {
    switch (s) {
      case Loop1Fall: return loop1FallState_;
      case Loop1Rise: return loop1RiseState_;
      case Loop2Fall: return loop2FallState_;
      case Loop2Rise: break;
    }
    return loop2RiseState_;
  }

  // Mutable because the const getters lock it.
  mutable base::Mutex mu_;
  bool rateChecked_ GUARDED_BY(mu_) = false;
  bool transactionSuccess_ GUARDED_BY(mu_) = false;
  bool printed_ GUARDED_BY(mu_) = false;
  bool iplSoundPlay_ GUARDED_BY(mu_) = false;
  std::int64_t nfcLastUpdate_ GUARDED_BY(mu_) = 0;
  std::string gateLockState_ GUARDED_BY(mu_);
  bool lprChecked_ GUARDED_BY(mu_) = false;
  std::string gatePosition_ GUARDED_BY(mu_);
  int checkParkingRateErrorCode_ GUARDED_BY(mu_) = 0;
  State checkLprState_ GUARDED_BY(mu_) = Ready;
  State checkParkingRateState_ GUARDED_BY(mu_) = Ready;
  State gateInState_ GUARDED_BY(mu_) = Ready;
  State gateOutState_ GUARDED_BY(mu_) = Ready;
  State askHelpState_ GUARDED_BY(mu_) = Ready;
  State loop1FallState_ GUARDED_BY(mu_) = Ready;
  State loop1RiseState_ GUARDED_BY(mu_) = Ready;
  State loop2FallState_ GUARDED_BY(mu_) = Ready;
  State loop2RiseState_ GUARDED_BY(mu_) = Ready;
  std::string askHelpType_ GUARDED_BY(mu_);
  // All switches read as off until InitHardwareState or a setter has run.
  HardwareState hw_ GUARDED_BY(mu_);
};

}  // namespace config
