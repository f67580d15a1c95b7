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
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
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

}  // namespace logger
