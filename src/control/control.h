// Gate control: the controller object owns every module instance the start-up creates, and its
// member functions are the handlers the devices and the local server call.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "config/flag.h"
#include "config/transaction.h"
#include "logger/logger.h"

namespace control {

inline constexpr const char* kVersion = "1.30.0";

class Controller {
 public:
  explicit Controller(config::Config cfg);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Runs the start-up in its fixed order; returns when the local server stops or a step ends
  // the start-up early.
  void Start();

  void initFlag();

  config::Config cfg;
  logger::LoggerSync log{"CONTROL", true};
  config::Flag flag;
  config::Transaction currentTransaction;
  config::Transaction temporaryTransaction;
  config::Transaction ticketTransaction;
  std::int64_t waitLimit = 0;  // seconds; the configuration's timeout
};

// The program's start-up: builds the controller and runs it.
void NewController(const config::Config& cfg);

}  // namespace control
