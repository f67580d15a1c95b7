// The barrier's side of every vehicle cycle: loop and limit-switch events, the cycle reset, the
// buttons, the device indicator and the help request of a barrier standing open too long.
#include "control/gate_events.h"

#include <chrono>
#include <thread>

#include "base/timetext.h"
#include "icons/icons.h"
#include "metrics/gate.h"

namespace control {

using namespace std::chrono_literals;

namespace {

// A loop handler's guard: refuses (with its log line) while its step is processing, marks it done
// on every way out.
class Guard {
 public:
  // BeginLoopStep both asks for the step and claims it, so its negated answer is busy_. If loop 1
  // falls twice in quick succession, the first guard gets true and works, the second gets false,
  // logs busyLine and leaves its handler at the Busy() check.
  Guard(GateFlags flag, config::Flag::LoopStep step, logger::LoggerSync& log, const char* busyLine)
      : flag_(flag), step_(step), busy_(!flag.BeginLoopStep(step)) {
    if (busy_) log.Warn(busyLine);
  }
  // Only the guard that claimed the step gives it back. A refused guard ending it would free the
  // step while the first handler is still inside.
  ~Guard() {
    if (!busy_) flag_.EndLoopStep(step_);
  }
  bool Busy() const { return busy_; }

 private:
  GateFlags flag_;
  config::Flag::LoopStep step_;
  bool busy_;
};

}  // namespace

GateEvents::GateEvents(GateContext& c, Flow& flow, GateEventDeps deps)
    : UsesGate(c), flow_(flow), d_(std::move(deps)) {}

// The ticket button's thread lives outside tasks_, so it is joined by its own call. Stopping
// tasks_ then makes the Pause in closeGateHelp return false, which ends a running watch without a
// help request.
void GateEvents::Stop() {
  waitTicketButton();
  tasks_.Stop();
}

void GateEvents::ticketButtonHandler() {
  std::lock_guard<std::mutex> lk(ticketMu_);
  // Test and set are one step: of two presses at once, one reads false and goes on, the other
  // reads true and is dropped, not queued.
  if (ticketBusy_.exchange(true)) {
    log.Warn("ticket button is being handled, skip");
    return;
  }
  // The busy mark was down, so the old step is over and this join waits at most for its thread to
  // exit. It cannot be left out: assigning to a std::thread that is still joinable ends the
  // process.
  if (ticketTask_.joinable()) ticketTask_.join();  // the previous press, already finished
  ticketTask_ = logger::Spawn("ticket-button", [this] {
    flow_.ticketButton();
    ticketBusy_.store(false);
  });
}

void GateEvents::waitTicketButton() {
  std::lock_guard<std::mutex> lk(ticketMu_);
  // The id check keeps the ticket task from joining itself. The lock is held through the join, so
  // a press arriving meanwhile waits before it can replace ticketTask_.
  if (ticketTask_.joinable() && ticketTask_.get_id() != std::this_thread::get_id()) ticketTask_.join();
}

void GateEvents::qrScannerLost() {
  ui->Indicator(false, false, false, false, false, false, false, false, false, false);
  ui->Alert("Pemindai QR tidak terhubung\nSilahkan hubungi petugas", "715", icons::ScannerTidakTerhubung);
  metrics::DeviceState(metrics::kScanner, false);
  log.Error("qr disconnected");
  // Kept last because it can end the process: the screen, the metric and the log line have to be
  // out before it.
  askHelpAndRestart("emergency_qrscannerdisconnected", "Pemindai QR tidak terhubung pada %s %s", currentRefs());
}

void GateEvents::startCycleInBackground() {
  ctx.cycleMonitor.Start();
  ctx.tracking.StartCycle();
  // Monitor and tracking code are started on the caller's thread; only the plate check moves to a
  // task, so the caller does not wait for it.
  tasks_.Spawn("check-lpr", [this] { flow_.checkLPR(); });
}

// The plate check runs on the calling thread. Called from loop1FallHandler, it therefore keeps
// that handler's guard claimed until the check returns, and another fall is refused until then.
void GateEvents::startCycleForWaitingVehicle() {
  ctx.cycleMonitor.Start();
  ctx.tracking.StartCycle();
  flow_.checkLPR();
}

void GateEvents::loop1FallHandler() {
  metrics::Gate().loop1Waiting.Get().Start();
  Guard guard(gateFlags, config::Flag::Loop1Fall, log, "loop 1 fall in processing");
  if (guard.Busy()) return;
  const api::Gate g = gateNow();
  if (g.HO && !d_.gpio->GetLimitDownState()) {
    log.Warn("barier not closed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(g.CheckLprDelay));
  if (!loop1Occupied()) {
    log.Warn("loop 1 bouncing detected");
    return;
  }
  if (flag.GetLPRCheckedStatus()) {
    log.Warn("LPR has been checked, reset gate to retry the transaction");
    return;
  }
  startCycleForWaitingVehicle();
}

void GateEvents::loop1RiseHandler() {
  metrics::Gate().loop1Waiting.Get().Stop();
  Guard guard(gateFlags, config::Flag::Loop1Rise, log, "loop 1 rise in processing");
  if (guard.Busy()) return;
  ctx.cycleMonitor.Wake();
  const config::Transaction t = record.current();
  const std::string id = t.TransactionId.empty() ? t.TicketId : t.TransactionId;
  if (flag.GetTransactionStatus()) {
    client->GateResponse(gate.Type, id);
  } else {
    resetControl(flag.GetLPRCheckedStatus() ? "left" : nullptr);
  }
}

void GateEvents::loop2FallHandler() {
  Guard guard(gateFlags, config::Flag::Loop2Fall, log, "loop 2 fall in processing");
  if (guard.Busy()) return;
  ctx.tracking.ReachMilestone(config::TRACKING_STEP_4);
}

void GateEvents::loop2RiseHandler() {
  Guard guard(gateFlags, config::Flag::Loop2Rise, log, "loop 2 rise in processing");
  if (guard.Busy()) return;
  ctx.tracking.ReachMilestone(config::TRACKING_STEP_5);
  flow_.vehiclePassed();
  record.clear(CycleRecord::Ticket);
  std::string lock = flag.GetGateLockState();
  if (lock == "lock") {
    log.Warn("gate in lock state");
  } else if (lock == "unlock") {
    tasks_.Spawn("close-gate", [this] { closeGate(); });
  } else {
    log.Errorf("%s is invalid gate lock state", lock);
  }
}

void GateEvents::limitTopFallHandler() {
  // The limit is copied into the task, so a property update during the watch affects the next
  // opening and not this one.
  std::int64_t maxOpened = gateNow().MaxOpenedGateDuration;
  tasks_.Spawn("close-gate-help", [this, maxOpened] { closeGateHelp(maxOpened); });
  gateFlags.SetGatePosition("opened");
  ctx.tracking.ReachMilestone(config::TRACKING_STEP_3);
}

void GateEvents::limitTopRiseHandler() {}

void GateEvents::limitDownFallHandler() {
  gateFlags.SetGatePosition("closed");
  metrics::Gate().barrierOpenFor.Get().Stop();
  if (const std::int64_t at = leftClosedAt_.exchange(0); at != 0) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    metrics::Gate().barrierOpenSeconds.Get().Observe(
        std::chrono::duration<double>(now - std::chrono::nanoseconds(at)).count());
  }
  const config::Transaction t = record.current();
  if (t.IsMember && t.IsMembership) {
    log.Info("member lock trigger");
    client->MemberLock(t.TransactionId.empty() ? t.TicketId : t.TransactionId, t.InDateLocal);
  }
  if (!flag.GetTransactionStatus()) return;
  resetControl("passed");
  if (loop1Occupied()) tasks_.Spawn("next-vehicle", [this] { startCycleForWaitingVehicle(); });
}

void GateEvents::limitDownRiseHandler() {
  leftClosedAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  metrics::Gate().barrierOpenFor.Get().Start();
  std::string position = flag.GetGatePosition();
  log.Info("limit down rise, last gate position: ", position);
  if (position != "opening") {
    tasks_.Spawn("forced-open", [this] {
      log.Error("thief detected from limit top fall event");
      askHelpNow("emergency_gateforcedopen", "Barrier di %s %s dibuka secara paksa", Refs{});
    });
  }
}

void GateEvents::resetControl(const char* outcome) {
  // A vehicle that drove off before any check began is no cycle of its own.
  if (outcome) metrics::Gate().cycles.With({metrics::GateTypeLabel(gate.Type), outcome}).Inc();
  ui->Standby();
  // The number moves with the clearing: a late answer that checks it cannot write into the record.
  record.reset();
  client->SetTrackingCode("");
  if (loop1Occupied() && ctx.cycleMonitor.IsRunning()) ctx.cycleMonitor.Stop("reset");
  log.Info("reset control.");
  flow_.cycleEnded();
  log.Info("UI memory check");
  tasks_.Spawn("ui-memory-check", [this] { d_.supervision->restartUI(); });
}

void GateEvents::indicatorHandler(bool loop1, bool loop2, bool emergency, bool ticket, bool limitUp, bool limitDown) {
  bool qrReader = flag.GetQRScannerState();
  bool paymentReader = flag.GetEmoneyScannerState();
  bool printerOn = flag.GetPrinterState();
  auto presence = printerOn && d_.printer ? d_.printer->Probe() : printer::Printer::Presence::kAbsent;
  if (presence == printer::Printer::Presence::kNoDescriptors) {
    // No descriptor to open it with says nothing about the printer: no alert, no restart.
    log.Error("printer check: the process is out of file descriptors; printer state unknown, not a disconnect");
    presence = printer::Printer::Presence::kPresent;
  }
  bool printerOk = printerOn && presence == printer::Printer::Presence::kPresent;
  if (printerOn) metrics::DeviceState(metrics::kPrinter, printerOk);
  if (printerOn && !printerOk) {
    ui->Indicator(true, true, true, true, true, true, true, false, true, true);
    ui->Alert("Printer tidak terhubung", "714", icons::PrinterTidakTerhubung);
    log.Error("printer disconnected");
    askHelpAndRestart("emergency_printerdisconnected", "Printer tidak terhubung pada %s %s", Refs{});
    return;
  }
  bool network = d_.networkReachable();
  ui->Indicator(loop1, loop2, limitUp, limitDown, network, paymentReader, qrReader, printerOk, ticket, emergency);
  d_.supervision->sendIndicatorToBridge(loop1, loop2, limitUp, limitDown, network, paymentReader, qrReader, printerOk,
                                        ticket, emergency);
}

void GateEvents::closeGateHelp(std::int64_t maxDurationSeconds) {
  const auto start = std::chrono::steady_clock::now();
  // Taken at the start of the watch, so the request names the vehicle the barrier opened for even
  // if loop2RiseHandler clears its ticket in the meantime.
  const config::Transaction t = record.current();
  const auto limit = std::chrono::seconds(maxDurationSeconds);
  for (;;) {
    // The closed switch is tested before the time, so a barrier that comes down just at the limit
    // sends nothing. With a limit of 0 the switch is still read once before help is asked for.
    if (d_.gpio->GetLimitDownState()) return;
    if (std::chrono::steady_clock::now() - start >= limit) break;
    if (!tasks_.Pause(std::chrono::milliseconds(100))) return;  // shutting down
  }
  auto err =
      ctx.askHelp("emergency_closegate", "Barrier di %s %s terbuka terlalu lama",
                  "Segera menutup %s %s melalui aplikasi", t.LprData, t.TicketId, t.TransactionId, t.InDateLocal);
  if (err) {
    log.Error("failed to ask help closing gate");
  } else {
    log.Info("ask help closing gate success");
  }
}

}  // namespace control
