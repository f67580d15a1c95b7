#include "platform/gpio.h"
#include "platform/rpi/gpio_registers.h"
#include "platform/seam.h"
#include "platform/sim/gpio_sim.h"

namespace platform {

base::Result<std::unique_ptr<Gpio>> OpenGpio() {
  base::Result<std::unique_ptr<Gpio>> r;
  if (!SimDir().empty()) {
    auto s = sim::PinFileGpio::Open(SimDir());
    r.err = s.err;
    r.value = std::move(s.value);
    return r;
  }
  auto g = rpi::RegisterGpio::MapBoard("/dev/gpiomem", "/proc/device-tree/compatible");
  r.err = g.err;
  r.value = std::move(g.value);
  return r;
}

}  // namespace platform
