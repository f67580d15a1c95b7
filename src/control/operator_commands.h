// Commands of operators and neighbouring services, called on the local server's threads: open,
// close, lock and reset the gate, its state, and the loops as the cameras report them.
#pragma once

#include <shared_mutex>
#include <string>

#include "api/gate.h"
#include "api/server.h"
#include "base/error.h"
#include "control/flow.h"
#include "control/gate_context.h"
#include "control/gate_events.h"
#include "gpio/gpio.h"
#include "logger/task.h"

namespace control {

struct OperatorDeps {
  gpio::GpioHandler* gpio = nullptr;
  api::Gate* gate = nullptr;  // its lock state is written under gateMu
  std::shared_mutex* gateMu = nullptr;
  std::string configPath;
};

class OperatorCommands : protected UsesGate {
 public:
  OperatorCommands(GateContext& ctx, Flow& flow, GateEvents& events, OperatorDeps deps);
  ~OperatorCommands() { tasks_.Stop(); }
  OperatorCommands(const OperatorCommands&) = delete;
  OperatorCommands& operator=(const OperatorCommands&) = delete;

  base::Error serverSetGateState(const api::GateStateCommand& c);
  base::Error serverSetGateLockState(const std::string& state);
  base::Error serverResetTransaction(const std::string& gateId);
  base::Result<api::GateStateAnswer> serverGetGateStateHandler();
  base::Error cvasLoopEventhandler(const std::string& status, const std::string& type);
  base::Error cvasLoopStateHandler(bool loop1, bool loop2);
  base::Error vehicleLockCheckHandler(bool locked);

 private:
  Flow& flow_;
  GateEvents& events_;
  OperatorDeps d_;
  logger::TaskGroup tasks_;
};

}  // namespace control
