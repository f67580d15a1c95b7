// Commands of operators and neighbouring services, called on the local server's threads.
#include "base/money.h"
#include "base/timetext.h"
#include "control/control.h"
#include "icons/icons.h"
#include "logger/task.h"

namespace control {

// Checks the state word before touching anything, so an invalid command leaves the record and the
// status flag alone. A valid one first completes the current record and only then moves the gate,
// for both states.
base::Error Controller::serverSetGateState(const api::GateStateCommand& c) {
  log.Infof("API set gate %s state %s\n", c.gateId, c.state);
  if (c.state != "open" && c.state != "close") return base::Error("invalid state");
  std::string price, total;
  // Both amounts are formatted inside the update, so they come from the same state of the record.
  // The fine goes into the total only: a price of 5000 with a fine of 2000 shows 5000 as price and
  // 7000 as total.
  record.update(CycleRecord::Current, [&](config::Transaction& t) {
    price = base::FormatRupiah(t.Price);
    t.InDate = c.inDate;
    t.OutDate = c.outDate;
    // An empty field in the command means no new value: the plate, payment method and member name
    // already in the record stay. The two dates above are overwritten even when empty.
    if (!c.plateNumber.empty()) t.LicensePlate = c.plateNumber;
    if (!c.reason.empty()) t.PaymentMethod = c.reason;
    if (!c.memberName.empty()) t.MemberName = c.memberName;
    total = base::FormatRupiah(t.Price + t.Fine);
  });
  // The duration comes from the command's own dates, the same ones just stored in the record.
  const std::string duration = getDuration(c.inDate, c.outDate);
  log.Infof("gate %s from server/monitoring with reason: %s", c.state, c.reason);
  flag.SetTransactionStatus(true);
  if (c.state == "open") {
    // On this thread: openGate raises the relay and hands the pulse's end and the arm's watch to
    // tasks of its own, so it never waits. A task started just to call it put a thread start and
    // a wait for a processor between the operator and the relay.
    openGate();
    if (isIn()) {
      ui->GateIn("Selamat Datang", c.memberName, c.plateNumber, c.inDate, c.plateImage, c.vehicleImage, c.faceImage);
      playInBackground("./media/v2/selamat_datang.mp3");
    } else if (isOut()) {
      ui->GateOut("Selamat jalan", c.memberName, "", c.plateNumber, c.inDate, c.outDate, price, total, duration,
                  c.plateImage, c.vehicleImage, c.faceImage);
      playInBackground("./media/v2/selamat_jalan.mp3");
      // Only the exit branch drops the temporary record; after an entry it is kept.
      record.clear(CycleRecord::Temporary);
    }
    return {};
  }
  // This must stay ahead of the spawn below: once closeGate is on its task, nothing here can call
  // it back. An occupied loop 2 ends the command with an error and the display unchanged.
  if (loop2Occupied()) {
    log.Error("can not close gate when loop 2 detected");
    return base::Error("can not close gate. a vehicle detected in front of gate");
  }
  // The task uses this controller, so the task group has to finish before the controller is
  // destroyed. The reset and the standby screen do not wait for the gate.
  tasks_.Spawn("close-gate", [this] { closeGate(); });
  resetControl();
  ui->Standby();
  return {};
}

// Takes effect in memory first, then on disk. The returned error is that of the file update, so
// after a failed write the new lock state is still in force in the flag and in the gate settings.
base::Error Controller::serverSetGateLockState(const std::string& state) {
  if (state != "lock" && state != "unlock") return base::Error(base::Sprintf("%s is invalid command", state));
  flag.SetGateLockState(state);
  {
    // The inner block gives gateMu back before the file work starts, so readers of the gate
    // settings are not held up by the disk.
    std::unique_lock<std::shared_mutex> lk(gateMu);
    gate.GateLockState = state;
  }
  // Read, check and rewrite under one lock: concurrent commands never share a half-written file.
  return config::UpdateConfigFile(configPath, nullptr);
}

// Refused while an entry is being processed, since the reset would pull the state from under it.
// If a vehicle still stands on loop 1 afterwards, no new arrival would start its cycle, so the
// steps are started here, with the tracking code generated before the plate check is spawned.
base::Error Controller::serverResetTransaction(const std::string& /*gateId*/) {
  if (flag.GetGateInState() == config::Processing) return base::Error("GateIn transaction in progress");
  resetControl();
  if (loop1Occupied()) {
    cycleMonitor->Start();
    generateTrackingCode();
    tasks_.Spawn("check-lpr", [this] { checkLPR(); });
  }
  return {};
}

base::Result<api::GateStateAnswer> Controller::serverGetGateStateHandler() {
  return {{flag.GetGatePosition(), flag.GetGateLockState()}, {}};
}

namespace {

// One loop as the cameras report it.
struct CvLoop {
  const char* name;  // "Loop 1"
  bool (Controller::*occupied)() const;
  void (gpio::GpioHandler::*setCv)(bool);
  // The fall and rise handlers have the same type, so swapping them in a table below would compile
  // and run the wrong one. Fall means a vehicle arrives, rise means it leaves.
  void (Controller::*fall)();
  void (Controller::*rise)();
  const char* wrongStatus;
};

// Lets a camera event through only when it changes the loop's state, so a repeated report does not
// run a handler twice. The handler runs on the caller's thread, after the camera flag is set, so
// it already sees the new flag.
base::Error CvLoopEvent(Controller& c, const CvLoop& l, const std::string& status) {
  const std::string name = l.name;
  if (status == "fall") {
    c.log.Info(name + " fall triggers from CV");
    // A loop that already counts as occupied leaves the camera flag as it was and still answers
    // with success.
    if ((c.*l.occupied)()) {
      c.log.Info(name + " already in fall state, ignore CV trigger");
      return {};
    }
    ((*c.gpio).*l.setCv)(true);
    (c.*l.fall)();
    return {};
  }
  if (status == "rise") {
    c.log.Info(name + " rise triggers from CV");
    if ((c.*l.occupied)()) {
      ((*c.gpio).*l.setCv)(false);
      (c.*l.rise)();
    } else {
      c.log.Info(name + " already in rise state, ignore CV trigger");
    }
    return {};
  }
  return base::Error(l.wrongStatus);
}

}  // namespace

// The tables hold pointers to members and no object, so one static copy serves each call, with the
// controller passed in separately. An unknown loop type is refused before the status is looked at.
base::Error Controller::cvasLoopEventhandler(const std::string& status, const std::string& type) {
  static const CvLoop kLoop1{"Loop 1",
                             &Controller::loop1Occupied,
                             &gpio::GpioHandler::SetLoop1CvState,
                             &Controller::loop1FallHandler,
                             &Controller::loop1RiseHandler,
                             "wrong loop status"};
  static const CvLoop kLoop2{"Loop 2",
                             &Controller::loop2Occupied,
                             &gpio::GpioHandler::SetLoop2CvState,
                             &Controller::loop2FallHandler,
                             &Controller::loop2RiseHandler,
                             "wrong loop  status"};
  if (type == "loop1") return CvLoopEvent(*this, kLoop1, status);
  if (type == "loop2") return CvLoopEvent(*this, kLoop2, status);
  return base::Error("wrong loop type");
}

// Takes levels, not events: the fall and rise handlers are not called. The monitor is woken only
// after both flags are written, so it cannot wake to one new and one old loop state. It may not
// exist yet, hence the test.
base::Error Controller::cvasLoopStateHandler(bool loop1, bool loop2) {
  log.Infof("Set loop 1 state from CV: %t", loop1);
  gpio->SetLoop1CvState(loop1);
  log.Infof("Set loop 2 state from CV: %t", loop2);
  gpio->SetLoop2CvState(loop2);
  if (cycleMonitor) cycleMonitor->Wake();
  return {};
}

// Only informs the driver: a locked vehicle raises an alert on the display, an unlocked one is
// just logged, and no gate or transaction state changes.
base::Error Controller::vehicleLockCheckHandler(bool locked) {
  log.Infof("Vehicle lock state: %t", locked);
  if (locked) {
    ui->Alert("Kendaraan Anda masih terkunci\nBuka kunci kendaraan melalui aplikasi", "115", icons::KendaraanTerkunci);
  } else {
    log.Info("Vehicle unlocked");
  }
  return {};
}

}  // namespace control
