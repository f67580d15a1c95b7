/*
 * Runs functions on named threads and catches what they throw, either singly or as a group that
 * can be stopped together. A TaskGroup keeps its threads in a list under mu_; Spawn adds to it and
 * clears out finished ones, while Stop sets stop_, wakes the pauses and joins. Joins happen with
 * mu_ released.
 */
#include "logger/task.h"

#include <pthread.h>

#include <exception>

#include "logger/logger.h"

namespace logger {
namespace {

LoggerSync& TaskLog() {
  static auto* l = new LoggerSync("TASK", false);  // outlives detached tasks at exit
  return *l;
}

void RunGuarded(const std::string& name, const std::function<void()>& fn) {
  // Linux refuses a thread name above 15 characters, so longer ones are cut.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  // An exception that left the thread function would call std::terminate.
  try {
    fn();
  } catch (const std::exception& e) {
    TaskLog().Errorf("task %s ended by exception: %s", name, e.what());
  } catch (...) {
    TaskLog().Errorf("task %s ended by unknown exception", name);
  }
}

}  // namespace

std::thread Spawn(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] { RunGuarded(name, fn); });
}

void Go(std::string name, std::function<void()> fn) {
  Spawn(std::move(name), std::move(fn)).detach();
}

void TaskGroup::Spawn(std::string name, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Checked under the lock that also covers the insertion, so Stop either finds the new task or
    // prevents it.
    if (stop_) return;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back({logger::Spawn(std::move(name),
                                    [fn = std::move(fn), done] {
                                      // Its destructor sets the flag even when fn throws.
                                      struct Mark {
                                        std::atomic<bool>& d;
                                        ~Mark() { d.store(true); }
                                      } mark{*done};
                                      fn();
                                    }),
                      done});
  }
  for (auto& t : finished) t.thread.join();  // already at their end
}

bool TaskGroup::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  return !cv_.wait_for(lk, d, [this] { return stop_; });
}

bool TaskGroup::Stopped() {
  std::lock_guard<std::mutex> lk(mu_);
  return stop_;
}

void TaskGroup::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (;;) {
    std::list<Task> taken;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        // A thread cannot join itself, so the calling task stays in the list.
        if (it->thread.get_id() != std::this_thread::get_id()) taken.splice(taken.end(), tasks_, it);
        it = next;
      }
    }
    if (taken.empty()) return;
    // Unlocked, because tasks need mu_ in Pause and Stopped to notice the stop.
    for (auto& t : taken) t.thread.join();
  }
}

}  // namespace logger
