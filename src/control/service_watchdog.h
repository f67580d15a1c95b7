// Liveness for the service manager: WATCHDOG=1 only while the controller's own loops answer, so
// a hung controller stops reporting and is restarted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace control {

class ServiceWatchdog {
 public:
  // Every half period: when probe() holds, send WATCHDOG=1. A zero period starts nothing.
  ServiceWatchdog(std::chrono::microseconds period, std::function<bool()> probe);
  ~ServiceWatchdog();
  ServiceWatchdog(const ServiceWatchdog&) = delete;
  ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

  void Stop();

 private:
  void run();

  const std::chrono::microseconds period_;
  const std::function<bool()> probe_;
  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// True when the local control server answers a ping on loopback within `limit`. `host` is the
// listen host ("", "0.0.0.0" and "::" are reached through loopback).
bool LocalServerAnswers(const std::string& host, int port, std::chrono::milliseconds limit, bool tls = false);

}  // namespace control
