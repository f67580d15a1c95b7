// Background tasks: a named thread whose escaping exceptions are logged, never fatal.
#pragma once

#include <atomic>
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

// The tasks one object starts: each runs on its own named thread; the owner's destructor (or
// Wait) joins them all, so no task outlives what it works on. Finished tasks are reaped at the
// next Run, so a long-lived owner does not pile them up.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Run(std::string name, std::function<void()> fn);
  // Joins every task started so far; a task of the group calling it skips itself.
  void Wait();
  // Tasks started and not yet finished.
  std::size_t Running();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace logger
