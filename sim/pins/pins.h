// The outside of the simulated pins: drive inputs and watch outputs of a running controller,
// by pin number or by the name the controller gave the pin ("loop1", "relay1", ...).
#pragma once

#include <chrono>
#include <string>

#include "platform/sim/gpio_pinfile.h"

namespace sim::pins {

class Pins {
 public:
  // Maps the pin file of the simulation folder (created when absent).
  static base::Result<Pins> Open(const std::string& simDir);

  // A decimal pin number, or a name the controller gave; -1 when neither.
  int Resolve(const std::string& pinOrName) const;

  // Inputs are active low: active drives the pin low, inactive drives it high, release lets the
  // pull resistor decide (a pulled-up input then reads inactive).
  void SetActive(int pin, bool active);
  void Release(int pin);
  // The pin's level (true = high).
  bool Level(int pin) const;
  platform::sim::PinState State(int pin) const;
  // Polls until the pin's level is `high` or the time is up.
  bool WaitLevel(int pin, bool high, std::chrono::milliseconds limit) const;

  platform::sim::PinFile& File() { return file_; }

 private:
  platform::sim::PinFile file_;
};

}  // namespace sim::pins
