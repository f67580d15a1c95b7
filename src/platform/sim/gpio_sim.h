// The simulated twin of the GPIO registers: pins kept in the shared pin file.
#pragma once

#include <string>

#include "platform/gpio.h"
#include "platform/sim/gpio_pinfile.h"

namespace platform::sim {

// Passes each GPIO call on to the pin file it owns, translating the enums into the file's numeric
// codes. Range checks are left to PinFile: a pin it does not have ignores writes and reads high.
class PinFileGpio : public Gpio {
 public:
  explicit PinFileGpio(PinFile file) : file_(std::move(file)) {}
  static base::Result<std::unique_ptr<PinFileGpio>> Open(const std::string& dir);

  void SetMode(int pin, PinMode mode) override { file_.SetMode(pin, mode == PinMode::Output ? 2 : 1); }
  // Spelled out because the file's codes are fixed by its layout, not by the enum's order.
  void SetPull(int pin, Pull pull) override { file_.SetPull(pin, pull == Pull::Up ? 1 : pull == Pull::Down ? 2 : 0); }
  bool Read(int pin) override { return file_.Level(pin); }
  void Write(int pin, bool high) override { file_.SetOutput(pin, high); }
  void Name(int pin, std::string_view name) override { file_.SetName(pin, std::string(name)); }
  bool HasPin(int pin) const override { return file_.Valid(pin); }

 private:
  PinFile file_;
};

}  // namespace platform::sim
