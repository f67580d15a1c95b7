// Background tasks: a named thread whose escaping exceptions are logged, never fatal.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace logger {

// Starts fn on a new named thread and returns it for the caller to own and join.
std::thread Spawn(std::string name, std::function<void()> fn);

// Fire and forget: the thread is detached.
void Go(std::string name, std::function<void()> fn);

}  // namespace logger
