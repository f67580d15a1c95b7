// Background tasks: a named thread whose escaping exceptions are logged, never fatal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace logger {

// Starts fn on a new named thread and returns it for the caller to own and join.
std::thread Spawn(std::string name, std::function<void()> fn);

// Fire and forget: the thread is detached.
void Go(std::string name, std::function<void()> fn);

// The tasks one object starts: each runs on its own named thread; Stop (and the owner's
// destructor) ends every pause at once and joins every task, so no task outlives what it works on.
// Finished tasks are reaped at the next Spawn, so a long-lived owner does not pile them up.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn unless the group was stopped.
  void Spawn(std::string name, std::function<void()> fn);
  // Waits d; false when stopped meanwhile (the caller then ends its task).
  bool Pause(std::chrono::milliseconds d);
  bool Stopped();
  // Ends every pause and joins every task started so far; a task of the group calling it skips
  // itself.
  void Stop();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::list<Task> tasks_;
};

}  // namespace logger
