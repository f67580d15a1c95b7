// The background tasks of an installer: owned threads whose pauses end at once when the owner
// stops them, so no retry loop outlives the object it runs for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/task.h"

namespace control {

class MaintTasks {
 public:
  MaintTasks() = default;
  ~MaintTasks() { Stop(); }
  MaintTasks(const MaintTasks&) = delete;
  MaintTasks& operator=(const MaintTasks&) = delete;

  void Spawn(std::string name, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    if (stop_) return;
    threads_.push_back(logger::Spawn(std::move(name), std::move(fn)));
  }
  // Waits d; false when stopped meanwhile (the caller then ends its task).
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu_);
    return !cv_.wait_for(lk, d, [this] { return stop_; });
  }
  bool Stopped() {
    std::lock_guard<std::mutex> lk(mu_);
    return stop_;
  }
  // Ends every pause and joins every task; a task must not call it.
  void Stop() {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
      ts.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : ts)
      if (t.joinable()) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace control
