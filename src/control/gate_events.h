// The gate's events: loop and limit-switch changes, the buttons, the device indicator, the open
// barrier's watch and the cycle's reset. The events of a vehicle cycle go to the gate's
// flow; the barrier's side is handled here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "control/flow.h"
#include "control/gate_context.h"
#include "control/supervision.h"
#include "gpio/gpio.h"
#include "logger/task.h"
#include "printer/printer.h"

namespace control {

struct GateEventDeps {
  gpio::GpioHandler* gpio = nullptr;
  Supervision* supervision = nullptr;
  std::shared_ptr<printer::Printer> printer;
  std::function<bool()> networkReachable;
};

class GateEvents : protected UsesGate {
 public:
  GateEvents(GateContext& ctx, Flow& flow, GateEventDeps deps);
  ~GateEvents() { Stop(); }
  GateEvents(const GateEvents&) = delete;
  GateEvents& operator=(const GateEvents&) = delete;

  // Waits for the ticket button's step and ends every task of the events.
  void Stop();

  void loop1FallHandler();
  void loop1RiseHandler();
  void loop2FallHandler();
  void loop2RiseHandler();
  void limitTopFallHandler();
  void limitTopRiseHandler();
  void limitDownFallHandler();
  void limitDownRiseHandler();
  void indicatorHandler(bool loop1, bool loop2, bool emergency, bool ticket, bool limitUp, bool limitDown);
  // Runs the ticket button's step on its own task, so the inputs keep being sampled; a press
  // while the previous one (with the second after an admission) is being handled is ignored.
  void ticketButtonHandler();
  // Waits for the ticket button's step in progress, if any (shutdown and tests).
  void waitTicketButton();
  void emergencyButtonHandler() { flow_.emergencyButtonHandler(); }
  // The scanner reports itself lost: staff are called and the process ends for a restart.
  void qrScannerLost();

  // Ends the vehicle cycle and starts the next: answers that the ended cycle still awaits are
  // recognised by its number (record.number()) and change nothing. `outcome` names how the cycle
  // ended for the metrics: "passed", "left", "closed" or "reset".
  void resetControl(const char* outcome);
  // Cycle start for a vehicle already on loop 1: monitor, tracking code, plate check.
  void startCycleForWaitingVehicle();
  // The same on a task of the events (an operator's reset).
  void startCycleInBackground();

 private:
  void closeGateHelp(std::int64_t maxDurationSeconds);

  Flow& flow_;
  GateEventDeps d_;
  std::atomic<bool> ticketBusy_{false};
  // When the barrier left the closed switch (steady clock, ns); zero while it is closed.
  std::atomic<std::int64_t> leftClosedAt_{0};
  std::mutex ticketMu_;  // guards ticketTask_
  std::thread ticketTask_;
  logger::TaskGroup tasks_;
};

}  // namespace control
