// The QRIS payment-status checker: at most one polls at a time. Starting one stops the one before;
// the cycle reset, the barrier opening, a card payment and a paid status stop it. It only watches
// and logs: the release after a QRIS payment comes from the back office.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "logger/logger.h"
#include "logger/task.h"

namespace control {

class QrisChecker {
 public:
  struct Deps {
    std::function<base::Result<std::int64_t>(const std::string& trxId)> check;  // the status request
    std::function<std::string()> gatePosition;
    std::function<bool()> cardPaid;
  };
  QrisChecker(logger::LoggerSync& log, Deps deps);
  ~QrisChecker();
  QrisChecker(const QrisChecker&) = delete;
  QrisChecker& operator=(const QrisChecker&) = delete;

  // Polls trxId's status every period until a stop condition; `ended` tells when the cycle it was
  // started for is over, `released` when its vehicle was let out (it then stops too, asking no more).
  void Start(const std::string& trxId, std::chrono::milliseconds period, std::function<bool()> ended,
             std::function<bool()> released = {});
  // Stops the running checker, if any; returns at once (a status request under way is answered to
  // nobody).
  void Stop();
  bool Running() const;

 private:
  struct Run;
  struct Slot;
  static void Poll(std::shared_ptr<Slot> slot, std::shared_ptr<Run> run, std::string trxId,
                   std::chrono::milliseconds period, std::function<bool()> ended, std::function<bool()> released);
  std::shared_ptr<Slot> slot_;
  logger::TaskGroup tasks_;  // the polling tasks; a stopped one ends at once, joined at destruction
};

}  // namespace control
