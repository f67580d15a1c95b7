// The barrier's side of every vehicle cycle: loop and limit-switch events, opening and closing
// with their watches, the cycle reset and the device indicator.
#include <chrono>
#include <thread>

#include "base/timetext.h"
#include "control/control.h"
#include "icons/icons.h"
#include "logger/task.h"
#include "payment/sti.h"
#include "printer/printer.h"

namespace control {

using namespace std::chrono_literals;

namespace {

// A loop handler's guard: refuses (with its log line) while its step is processing, marks it done
// on every way out.
class Guard {
 public:
  // The flag is held by reference, so a guard must not outlive it; as a local of a handler it does
  // not. A false answer of BeginLoopStep means another call is still inside this step.
  Guard(config::Flag& flag, config::Flag::LoopStep step, logger::LoggerSync& log, const char* busyLine)
      : flag_(flag), step_(step), busy_(!flag.BeginLoopStep(step)) {
    if (busy_) log.Warn(busyLine);
  }
  ~Guard() {
    // Runs on each early return of a handler too, so a bounce or a refused check does not leave
    // the step claimed for good.
    if (!busy_) flag_.EndLoopStep(step_);
  }
  bool Busy() const { return busy_; }

 private:
  config::Flag& flag_;
  config::Flag::LoopStep step_;
  bool busy_;
};

}  // namespace

bool Controller::loop1Occupied() const {
  // Without a gpio handler the loop reads as free, so callers such as resetControl can ask without
  // a null check of their own.
  return gpio && gpio->GetLoop1State();
}
bool Controller::loop2Occupied() const {
  return gpio && gpio->GetLoop2State();
}

void Controller::generateTrackingCode() {
  tracking.StartCycle();
}

void Controller::startCycleForWaitingVehicle() {
  // Monitor and tracking code come before the plate check, so both are in place for whatever
  // checkLPR does within the cycle.
  cycleMonitor->Start();
  generateTrackingCode();
  checkLPR();
}

void Controller::loop1FallHandler() {
  Guard guard(flag, config::Flag::Loop1Fall, log, "loop 1 fall in processing");
  if (guard.Busy()) return;
  const api::Gate g = gateNow();
  // This test comes before the delay, so with HO set and the barrier not down the fall is dropped
  // at once instead of after the wait.
  if (g.HO && !gpio->GetLimitDownState()) {
    log.Warn("barier not closed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(g.CheckLprDelay));
  // Read again after CheckLprDelay milliseconds: with 500, a loop that is free again at that
  // moment is taken for a bounce, and neither the monitor nor the plate check starts.
  if (!loop1Occupied()) {
    log.Warn("loop 1 bouncing detected");
    return;
  }
  // Guards against a second plate check within one cycle, for instance when loop 1 falls again
  // after an admission but before the barrier has closed and reset it.
  if (flag.GetLPRCheckedStatus()) {
    log.Warn("LPR has been checked, reset gate to retry the transaction");
    return;
  }
  startCycleForWaitingVehicle();
}

void Controller::loop1RiseHandler() {
  Guard guard(flag, config::Flag::Loop1Rise, log, "loop 1 rise in processing");
  if (guard.Busy()) return;
  if (cycleMonitor) cycleMonitor->Wake();
  const config::Transaction t = record.current();
  // The ticket id stands in when there is no transaction id: "" and "T1" give "T1". It is taken
  // before the branch because resetControl resets the record.
  const std::string id = t.TransactionId.empty() ? t.TicketId : t.TransactionId;
  // With the status set, the cycle goes on until the barrier closes behind the vehicle; otherwise
  // loop 1 becoming free ends it at once.
  if (flag.GetTransactionStatus()) {
    client->GateResponse(gate.Type, id);
  } else {
    resetControl();
  }
}

void Controller::loop2FallHandler() {
  Guard guard(flag, config::Flag::Loop2Fall, log, "loop 2 fall in processing");
  if (guard.Busy()) return;
  tracking.ReachMilestone(config::TRACKING_STEP_4);
}

void Controller::loop2RiseHandler() {
  Guard guard(flag, config::Flag::Loop2Rise, log, "loop 2 rise in processing");
  if (guard.Busy()) return;
  tracking.ReachMilestone(config::TRACKING_STEP_5);
  record.clear(CycleRecord::Ticket);
  std::string lock = flag.GetGateLockState();
  // A locked gate stays open after the vehicle has left loop 2. Any text other than the two known
  // states is logged and leaves the barrier as it is.
  if (lock == "lock") {
    log.Warn("gate in lock state");
  } else if (lock == "unlock") {
    tasks_.Spawn("close-gate", [this] { closeGate(); });
  } else {
    log.Errorf("%s is invalid gate lock state", lock);
  }
}

void Controller::limitTopFallHandler() {
  std::int64_t maxOpened = gateNow().MaxOpenedGateDuration;
  // The watch runs on a task because it lasts until the barrier closes or maxOpened seconds pass,
  // and the switch handler must not wait that long.
  tasks_.Spawn("close-gate-help", [this, maxOpened] { closeGateHelp(maxOpened); });
  flag.SetGatePosition("opened");
  tracking.ReachMilestone(config::TRACKING_STEP_3);
}

void Controller::limitTopRiseHandler() {}

void Controller::limitDownFallHandler() {
  // limitDownRiseHandler later compares with this: an arm leaving the switch while the position
  // still says "closed" is reported as forced open.
  flag.SetGatePosition("closed");
  const config::Transaction t = record.current();
  if (t.IsMember && t.IsMembership) {
    log.Info("member lock trigger");
    client->MemberLock(t.TransactionId.empty() ? t.TicketId : t.TransactionId, t.InDateLocal);
  }
  // A barrier that closes with no admitted transaction ends no cycle, so a vehicle still being
  // checked on loop 1 keeps its record.
  if (!flag.GetTransactionStatus()) return;
  resetControl();
  // The waiting vehicle's loop fell earlier and will not fall again, so the new cycle starts here,
  // on a task that leaves the switch handler free. It follows the reset, which would otherwise
  // wipe the new cycle's data.
  if (loop1Occupied()) tasks_.Spawn("next-vehicle", [this] { startCycleForWaitingVehicle(); });
}

void Controller::limitDownRiseHandler() {
  std::string position = flag.GetGatePosition();
  log.Info("limit down rise, last gate position: ", position);
  if (position != "opening") {
    tasks_.Spawn("forced-open", [this] {
      log.Error("thief detected from limit top fall event");
      askHelpNow("emergency_gateforcedopen", "Barrier di %s %s dibuka secara paksa", Refs{});
    });
  }
}

void Controller::openGate() {
  barrier_->Open();
}

void Controller::closeGate() {
  barrier_->Close();
}

// The session is returned by value: stiMu_ covers the copying only, and the calls resetControl
// makes on the result run without the lock.
payment::STI Controller::cardSession() {
  std::lock_guard<std::mutex> lk(stiMu_);
  return sti_;
}

// ui, qrisChecker, client and cycleMonitor may each be null and are then passed over, while the
// record is reset in any case.
void Controller::resetControl() {
  if (ui) ui->Standby();
  // The number moves with the clearing: a late answer that checks it cannot write into the record.
  record.reset();
  if (qrisChecker) qrisChecker->Stop();
  if (client) client->SetTrackingCode("");
  if (loop1Occupied() && cycleMonitor && cycleMonitor->IsRunning()) cycleMonitor->Stop("reset");
  log.Info("reset control.");
  // Card handling belongs only to a gate where isOut() holds. Its session goes back to unchecked,
  // "readcard" and unpaid, so the next vehicle does not begin with the last one's paid mark.
  if (isOut()) {
    auto sti = cardSession();
    sti.SetChecked(false);
    sti.SetState("readcard");
    sti.SetParkingPaid(false);
    sti.CancelDeductCorrection();
  }
  log.Info("UI memory check");
  tasks_.Spawn("ui-memory-check", [this] { supervision->restartUI(); });
}

bool Controller::networkReachable() {
  return probe_.Reachable(connectivityUrl);
}

void Controller::indicatorHandler(bool loop1, bool loop2, bool emergency, bool ticket, bool limitUp, bool limitDown) {
  bool qrReader = flag.GetQRScannerState();
  bool paymentReader = flag.GetEmoneyScannerState();
  bool printerOn = flag.GetPrinterState();
  // False both for a printer switched off and for one that fails. The test of printerOn below
  // tells them apart, so a gate without a printer in use never restarts over it.
  bool printerOk = printerOn && ticketPrinter && ticketPrinter->CheckConnection();
  if (printerOn && !printerOk) {
    ui->Indicator(true, true, true, true, true, true, true, false, true, true);
    ui->Alert("Printer tidak terhubung", "714", icons::PrinterTidakTerhubung);
    log.Error("printer disconnected");
    askHelpAndRestart("emergency_printerdisconnected", "Printer tidak terhubung pada %s %s", Refs{});
    return;
  }
  // Probed only after the printer branch, which returns without needing the network state.
  bool network = networkReachable();
  ui->Indicator(loop1, loop2, limitUp, limitDown, network, paymentReader, qrReader, printerOk, ticket, emergency);
  supervision->sendIndicatorToBridge(loop1, loop2, limitUp, limitDown, network, paymentReader, qrReader, printerOk,
                                     ticket, emergency);
}

}  // namespace control
