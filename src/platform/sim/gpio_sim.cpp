/*
 * Opens the pin file and moves its mapping into a new PinFileGpio; a failure passes on the error.
 */
#include "platform/sim/gpio_sim.h"

namespace platform::sim {

base::Result<std::unique_ptr<PinFileGpio>> PinFileGpio::Open(const std::string& dir) {
  base::Result<std::unique_ptr<PinFileGpio>> r;
  auto f = PinFile::Open(dir);
  if (f.err) {
    r.err = f.err;
    return r;
  }
  r.value = std::make_unique<PinFileGpio>(std::move(f.value));
  return r;
}

}  // namespace platform::sim
