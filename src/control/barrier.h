// The barrier: opening and closing with their limit-switch watches and the close guard. At most
// one watch per direction runs, however many commands come; each reads the live inputs. The
// watches are its own tasks, ended and joined when it is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "logger/task.h"

namespace control {

struct BarrierDeps {
  std::function<void()> openRelay, closeRelay;
  std::function<bool()> limitUp, limitDown, loop2;
  std::function<void(const std::string&)> setPosition;
  // The help request of a barrier that did not arrive in time: its type and title format.
  std::function<void(const std::string& type, const std::string& titleFmt)> late;
};

class Barrier {
 public:
  Barrier(logger::LoggerSync& log, BarrierDeps deps) : log_(log), d_(std::move(deps)) {}
  ~Barrier();
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

  void Open();
  void Close();

  // After this long without the limit switch, one help request per command.
  static constexpr std::chrono::seconds kMoveLimit{10};

 private:
  enum Dir { kUp, kDown };
  struct Watch {
    bool running = false;
    bool guard = false;  // closing only: reopen when a vehicle comes under the arm
    std::vector<std::chrono::steady_clock::time_point> deadlines;  // one per unanswered command
  };
  void Arm(Dir dir);
  void Run(Dir dir);

  logger::LoggerSync& log_;
  BarrierDeps d_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  Watch watch_[2];
  logger::TaskGroup tasks_;  // the watches; joined first
};

}  // namespace control
