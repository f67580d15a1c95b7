/*
 * Opens the pin backend that matches the board found and returns it as the common Gpio interface.
 */
#include "platform/board.h"
#include "platform/gpio.h"
#include "platform/rp1/gpio_rp1.h"
#include "platform/rpi/gpio_registers.h"
#include "platform/seam.h"
#include "platform/sim/gpio_sim.h"

namespace platform {
namespace {

template <class G>
base::Result<std::unique_ptr<Gpio>> Upcast(base::Result<std::unique_ptr<G>> g) {
  base::Result<std::unique_ptr<Gpio>> r;
  // The error is copied and ownership of the backend moves to the base-class pointer.
  r.err = g.err;
  r.value = std::move(g.value);
  return r;
}

}  // namespace

base::Result<std::unique_ptr<Gpio>> OpenGpio() {
  const BoardInfo board = FindBoard();
  switch (board.layout) {
    case GpioLayout::SimulatedPins: return Upcast(sim::PinFileGpio::Open(SimDir()));
    case GpioLayout::Rp1: return Upcast(rp1::Rp1Gpio::Map(Rooted(board.device)));
    // Covers Bcm2835, Bcm2711 and BroadcomProbed; the backend also gets the compatible path.
    default: return Upcast(rpi::RegisterGpio::MapBoard(Rooted(board.device), Rooted(kCompatiblePath)));
  }
}

}  // namespace platform
