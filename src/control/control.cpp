#include "control/control.h"

#include "config/global.h"

namespace control {

Controller::Controller(config::Config c) : cfg(std::move(c)) {}

void Controller::initFlag() {
  flag.SetParkingRateChecked(false);
  flag.SetTransactionStatus(false);
  flag.SetLPRCheckedStatus(false);
  flag.SetGatePosition("opening");
}

void Controller::Start() {
  // 1. control logger
  log.SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  log.SetDefaultStyle();
  // 3. wait limit of the flows
  waitLimit = cfg.Timeout;
  // 4. flags
  initFlag();
}

void NewController(const config::Config& cfg) {
  Controller c(cfg);
  c.Start();
}

}  // namespace control
