// Commands of operators and neighbouring services, called on the local server's threads.
#include "control/operator_commands.h"

#include "base/money.h"
#include "base/timetext.h"
#include "icons/icons.h"
#include "logger/task.h"

namespace control {

OperatorCommands::OperatorCommands(GateContext& c, Flow& flow, GateEvents& events, OperatorDeps deps)
    : UsesGate(c), flow_(flow), events_(events), d_(std::move(deps)) {}

base::Error OperatorCommands::serverSetGateState(const api::GateStateCommand& c) {
  log.Infof("API set gate %s state %s\n", c.gateId, c.state);
  // Refused before the record or the barrier is touched. From here on, whatever is not "open" is
  // "close".
  if (c.state != "open" && c.state != "close") return base::Error("invalid state");
  // Both conditional writes below carry this number. If a reset moves it from 7 to 8 in between,
  // they no longer match and the next vehicle's record stays as it is.
  const std::uint64_t cycle = record.number();
  std::string price, total;
  // The dates are overwritten even by empty texts, while plate, payment method and member name
  // change only when the command brings one. With Price 5000 and Fine 2000, price is the text for
  // 5000 and total the one for 7000.
  record.updateIf(cycle, [&](config::Transaction& t) {
    price = base::FormatRupiah(t.Price);
    t.InDate = c.inDate;
    t.OutDate = c.outDate;
    if (!c.plateNumber.empty()) t.LicensePlate = c.plateNumber;
    if (!c.reason.empty()) t.PaymentMethod = c.reason;
    if (!c.memberName.empty()) t.MemberName = c.memberName;
    total = base::FormatRupiah(t.Price + t.Fine);
  });
  const std::string duration = getDuration(c.inDate, c.outDate);
  log.Infof("gate %s from server/monitoring with reason: %s", c.state, c.reason);
  // This status makes loop1RiseHandler answer for the transaction instead of resetting, and lets
  // the barrier's closing end the cycle. It is set before the barrier moves, so the events of that
  // movement already find it.
  record.flagsIf(cycle, [](config::Flag& f) { f.SetTransactionStatus(true); });
  if (c.state == "open") {
    // On this thread: openGate raises the relay and hands the pulse's end and the arm's watch to
    // tasks of its own, so it never waits. A task started just to call it put a thread start and
    // a wait for a processor between the operator and the relay.
    openGate();
    // Called after the barrier was ordered open, so nothing the flow does here delays the relay.
    flow_.operatorOpened(c, price, total, duration);
    return {};
  }
  // A vehicle on loop 2 stands in the barrier's way. The command is refused and the cycle is not
  // reset, so its later loop and switch events still belong to it.
  if (loop2Occupied()) {
    log.Error("can not close gate when loop 2 detected");
    return base::Error("can not close gate. a vehicle detected in front of gate");
  }
  // Closing runs on a task and the reset follows without waiting for the arm to come down.
  tasks_.Spawn("close-gate", [this] { closeGate(); });
  events_.resetControl("closed");
  ui->Standby();
  return {};
}

base::Error OperatorCommands::serverSetGateLockState(const std::string& state) {
  if (state != "lock" && state != "unlock") return base::Error(base::Sprintf("%s is invalid command", state));
  // The flag is what loop2RiseHandler reads before closing; the gate's field is what gateNow()
  // hands out. Both are set so they agree, and the barrier itself is not moved.
  gateFlags.SetGateLockState(state);
  {
    // Exclusive, since readers copy the gate under the shared side. The block ends before the file
    // is written, so they do not wait for the disk.
    std::unique_lock<std::shared_mutex> lk(*d_.gateMu);
    d_.gate->GateLockState = state;
  }
  // Read, check and rewrite under one lock: concurrent commands never share a half-written file.
  return config::UpdateConfigFile(d_.configPath, nullptr);
}

base::Error OperatorCommands::serverResetTransaction(const std::string& /*gateId*/) {
  // A transaction still being processed is not cut off: the operator gets an error and nothing is
  // reset.
  if (flag.GetGateInState() == config::Processing) return base::Error("GateIn transaction in progress");
  events_.resetControl("reset");
  // A vehicle already standing on loop 1 gives no new fall event, so its cycle is started here.
  // The background form lets the operator's call return before the plate check ends.
  if (loop1Occupied()) events_.startCycleInBackground();
  return {};
}

base::Result<api::GateStateAnswer> OperatorCommands::serverGetGateStateHandler() {
  // The inner braces build the answer from position and lock state; the empty second pair is the
  // error, meaning success.
  return {{flag.GetGatePosition(), flag.GetGateLockState()}, {}};
}

namespace {

// One loop as the cameras report it.
struct CvLoop {
  const char* name;  // "Loop 1"
  // Member pointers let one function serve both loops, so the checks and their order cannot drift
  // apart between them.
  bool (GateContext::*occupied)() const;
  void (gpio::GpioHandler::*setCv)(bool);
  void (GateEvents::*fall)();
  void (GateEvents::*rise)();
  const char* wrongStatus;
};

base::Error CvLoopEvent(GateContext& ctx, gpio::GpioHandler& gpio, GateEvents& events, const CvLoop& l,
                        const std::string& status) {
  const std::string name = l.name;
  if (status == "fall") {
    ctx.log.Info(name + " fall triggers from CV");
    // A repeated report, or one for a loop already held, is ignored and still answers success.
    // Otherwise the camera state is set before the handler runs, because loop1FallHandler reads
    // the loop again after its delay and would take an unset one for a bounce. The handler runs on
    // this thread, so a loop 1 call lasts through the plate check.
    if ((ctx.*l.occupied)()) {
      ctx.log.Info(name + " already in fall state, ignore CV trigger");
      return {};
    }
    (gpio.*l.setCv)(true);
    (events.*l.fall)();
    return {};
  }
  if (status == "rise") {
    ctx.log.Info(name + " rise triggers from CV");
    // Only an occupied loop can rise. The camera state is cleared first, so the handler and the
    // reset it may start no longer see it as set.
    if ((ctx.*l.occupied)()) {
      (gpio.*l.setCv)(false);
      (events.*l.rise)();
    } else {
      ctx.log.Info(name + " already in rise state, ignore CV trigger");
    }
    return {};
  }
  return base::Error(l.wrongStatus);
}

}  // namespace

base::Error OperatorCommands::cvasLoopEventhandler(const std::string& status, const std::string& type) {
  static const CvLoop kLoop1{"Loop 1",
                             &GateContext::loop1Occupied,
                             &gpio::GpioHandler::SetLoop1CvState,
                             &GateEvents::loop1FallHandler,
                             &GateEvents::loop1RiseHandler,
                             "wrong loop status"};
  static const CvLoop kLoop2{"Loop 2",
                             &GateContext::loop2Occupied,
                             &gpio::GpioHandler::SetLoop2CvState,
                             &GateEvents::loop2FallHandler,
                             &GateEvents::loop2RiseHandler,
                             "wrong loop  status"};
  if (type == "loop1") return CvLoopEvent(ctx, *d_.gpio, events_, kLoop1, status);
  if (type == "loop2") return CvLoopEvent(ctx, *d_.gpio, events_, kLoop2, status);
  return base::Error("wrong loop type");
}

// Sets the states without running any fall or rise handler. Both are stored before the monitor is
// woken, so it finds the new pair and not a mix of old and new.
base::Error OperatorCommands::cvasLoopStateHandler(bool loop1, bool loop2) {
  log.Infof("Set loop 1 state from CV: %t", loop1);
  d_.gpio->SetLoop1CvState(loop1);
  log.Infof("Set loop 2 state from CV: %t", loop2);
  d_.gpio->SetLoop2CvState(loop2);
  ctx.cycleMonitor.Wake();
  return {};
}

// Only a locked vehicle changes the screen; an unlocked one is logged and the current screen
// stays.
base::Error OperatorCommands::vehicleLockCheckHandler(bool locked) {
  log.Infof("Vehicle lock state: %t", locked);
  if (locked) {
    ui->Alert("Kendaraan Anda masih terkunci\nBuka kunci kendaraan melalui aplikasi", "115", icons::KendaraanTerkunci);
  } else {
    log.Info("Vehicle unlocked");
  }
  return {};
}

}  // namespace control
