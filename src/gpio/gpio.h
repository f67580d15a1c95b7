// The gate's wired field devices: loop detectors, limit switches and buttons sampled every 100 ms,
// turned into events for the gate control, and the relays that move the barrier and the lamp.
// Inputs have their pull-up on and are active low; relays are active high.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "api/gate.h"
#include "logger/logger.h"
#include "logger/task.h"
#include "platform/gpio.h"

namespace gpio {

// The module's logger, tagged "GPIO".
logger::LoggerSync& log();

struct GpioPin {
  std::uint8_t ticketPin = 0;
  std::uint8_t loop1Pin = 0;
  std::uint8_t loop2Pin = 0;
  std::uint8_t relay1Pin = 0;
  std::uint8_t relay2Pin = 0;
  std::uint8_t relay3Pin = 0;
  std::uint8_t relay4Pin = 0;
  std::uint8_t relay5Pin = 0;
  std::uint8_t emergencyPin = 0;
  std::uint8_t limitUp = 0;
  std::uint8_t limitDown = 0;
};

// Written by the polling thread (and the camera loop states by the local server), read anywhere.
struct GpioValue {
  std::atomic<bool> loop1{false};
  std::atomic<bool> loop1CV{false};
  std::atomic<bool> loop1Fall{false};
  std::atomic<bool> loop1Rise{false};
  std::atomic<bool> loop2{false};
  std::atomic<bool> loop2CV{false};
  std::atomic<bool> loop2Fall{false};
  std::atomic<bool> loop2Rise{false};
  std::atomic<bool> limitDownFall{false};
  std::atomic<bool> limitDownRise{false};
  std::atomic<bool> limitTopFall{false};
  std::atomic<bool> limitTopRise{false};
  std::atomic<bool> ticket{false};
  std::atomic<bool> emergency{false};
};

using Callback = std::function<void()>;
// loop 1, loop 2, help button, ticket button, upper limit, lower limit (active = true).
using IndicatorCallback = std::function<void(bool, bool, bool, bool, bool, bool)>;

class GpioHandler {
 public:
  // Sets the pins up on `pins`: pull-ups on the six inputs, relays as outputs driven low.
  GpioHandler(const api::Pinout& pinout, std::shared_ptr<platform::Gpio> pins);
  ~GpioHandler();
  GpioHandler(const GpioHandler&) = delete;
  GpioHandler& operator=(const GpioHandler&) = delete;

  // The polling loop; returns only after Stop().
  void Run();
  // Runs Run() on an owned thread.
  void Start();
  // Ends polling and the indicator task; waits for them (and for a ticket callback in progress).
  void Stop();
  // One sample and its deliveries (what Run does every 100 ms).
  void Poll();

  void OpenGate();
  void CloseGate();
  void LedGreen();
  void LedRed();

  bool GetLoop1State() const { return value.loop1 || value.loop1CV; }
  bool GetLoop2State() const { return value.loop2 || value.loop2CV; }
  void SetLoop1CvState(bool flag) { value.loop1CV = flag; }
  void SetLoop2CvState(bool flag) { value.loop2CV = flag; }
  bool GetLimitUpState() { return !pins_->Read(pin.limitUp); }
  bool GetLimitDownState() { return !pins_->Read(pin.limitDown); }

  void SetLoop2DebouncingTime(int ms) { loop2DebouncingTime = ms; }
  void SetRelayOpenDuration(int ms) { relayOpenDuration = ms; }
  void SetRelayCloseDuration(int ms) { relayCloseDuration = ms; }

  void OnLoop1FallState(Callback f);
  void OnLoop1RiseState(Callback f);
  void OnLoop2FallState(Callback f);
  void OnLoop2RiseState(Callback f);
  void OnLimitDownFallState(Callback f);
  void OnLimitDownRiseState(Callback f);
  void OnLimitTopFallState(Callback f);
  void OnLimitTopRiseState(Callback f);
  void OnEmergencyButtonState(Callback f);
  void OnTicketButtonState(Callback f);
  void OnIndiactorState(IndicatorCallback f);

  const GpioPin pin;
  GpioValue value;

 private:
  using Clock = std::chrono::steady_clock;
  enum Kind {
    kLoop1Fall,
    kLoop1Rise,
    kLoop2Fall,
    kLoop2Rise,
    kTicket,
    kEmergency,
    kLimitDownFall,
    kLimitDownRise,
    kLimitTopFall,
    kLimitTopRise,
    kKinds
  };
  struct Callbacks {
    Callback onEmergencyButtonHandler, onTicketButtonHandler, onLoop1FallHandler, onLoop1RiseHandler,
        onLoop2FallHandler, onLoop2RiseHandler, onLimitDownFallHandler, onLimitDownRiseHandler, onLimitTopFallHanlder,
        onLimitTopRiseHanlder;
    IndicatorCallback onIndicatorHandler;
  };

  Callbacks CallbacksNow() const;
  void ResetPollState();
  void Indicate(const IndicatorCallback& f, const std::array<bool, 6>& in);
  void Pulse(int pin, int ms, const char* line);
  bool TooSoon(Kind k) const { return Clock::now() - last_[k] < std::chrono::seconds(1); }
  bool Within(Kind k, int ms) const { return Clock::now() - last_[k] < std::chrono::milliseconds(ms); }
  void Deliver(Kind k, const Callback& f, const char* task);
  void DeliverEvents(const Callbacks& cb);

  std::shared_ptr<platform::Gpio> pins_;
  std::atomic<int> loop2DebouncingTime, relayOpenDuration, relayCloseDuration;

  mutable std::mutex cbMu_;  // guards callbacks_; held only to copy or replace one
  Callbacks callbacks_;

  // Inputs in indicator order: loop 1, loop 2, help, ticket, upper limit, lower limit.
  std::array<std::atomic<bool>, 6> latest_{};
  // Polling thread only.
  std::array<bool, 6> prev_{};
  std::array<Clock::time_point, kKinds> last_{};

  std::mutex runMu_;
  std::condition_variable runCv_;
  bool stopping_ = false;
  std::thread runner_;
  // Event deliveries, indicator reports and relay pulse ends: Stop joins them, so no handler of
  // the owner runs after it.
  logger::TaskGroup tasks_;
};

// Creates the handler on this process's pins (the registers, or the simulated pin file); when the
// pins cannot be mapped it logs the error and ends the process with status 1.
std::unique_ptr<GpioHandler> NewGpioHandler(const api::Pinout& pinout);

}  // namespace gpio
