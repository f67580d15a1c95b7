/*
 * Turns active/inactive requests and pin names into operations on the pin file, which holds all
 * pin state. Callers open it, resolve a name to a number, and pass that number to the other
 * methods.
 */
#include "sim/pins/pins.h"

#include <thread>

namespace sim::pins {

base::Result<Pins> Pins::Open(const std::string& simDir) {
  base::Result<Pins> r;
  auto f = platform::sim::PinFile::Open(simDir);
  r.err = f.err;
  // Moved even on failure, so check err before using the value.
  r.value.file_ = std::move(f.value);
  return r;
}

int Pins::Resolve(const std::string& pinOrName) const {
  // At most three digits keeps stoi in range: "12" gives 12, while "1234" is looked up as a name.
  if (!pinOrName.empty() && pinOrName.find_first_not_of("0123456789") == std::string::npos && pinOrName.size() < 4) {
    int pin = std::stoi(pinOrName);
    return pin < platform::sim::kPinCount ? pin : -1;
  }
  return file_.Find(pinOrName);
}

void Pins::SetActive(int pin, bool active) {
  file_.SetDrive(pin, active ? platform::sim::Drive::Low : platform::sim::Drive::High);
}

void Pins::Release(int pin) {
  file_.SetDrive(pin, platform::sim::Drive::None);
}

bool Pins::Level(int pin) const {
  return file_.Level(pin);
}

platform::sim::PinState Pins::State(int pin) const {
  return file_.State(pin);
}

bool Pins::WaitLevel(int pin, bool high, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The level is tested before the clock, so a zero limit still gets one look. A pulse shorter
    // than the sleep can be missed.
    if (file_.Level(pin) == high) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace sim::pins
