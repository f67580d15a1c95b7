// GPIO pins as the field devices see them: pin modes, pull resistors, level reads and output writes.
// Pins are numbered as the board's GPIO numbers (Broadcom numbering on the Pi).
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace platform {

enum class PinMode { Input, Output };
enum class Pull { None, Up, Down };

class Gpio {
 public:
  virtual ~Gpio() = default;

  virtual void SetMode(int pin, PinMode mode) = 0;
  virtual void SetPull(int pin, Pull pull) = 0;
  // The pin's level: true is high.
  virtual bool Read(int pin) = 0;
  // Drives an output pin high or low.
  virtual void Write(int pin, bool high) = 0;
  // Labels a pin for people watching it; only the simulated pins keep labels.
  virtual void Name(int /*pin*/, std::string_view /*name*/) {}
  // Whether the pin exists here; the others are ignored (writes do nothing, reads give high).
  virtual bool HasPin(int pin) const = 0;
};

// The pins of this process: the simulated pin file in the simulation folder when MANLESS_SIM_DIR
// is set, otherwise the board's GPIO registers (board.h says which and from where). A simulation
// folder that holds a device tree ("proc/device-tree/compatible") runs the register backends over
// the files under its "dev/" instead of the pin file.
base::Result<std::unique_ptr<Gpio>> OpenGpio();

}  // namespace platform
