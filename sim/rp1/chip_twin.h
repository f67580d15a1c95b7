// The Pi 5's RP1 as the site sees it: the controller runs its real RP1 register backend over a
// plain file in place of /dev/gpiomem0, and this twin plays the chip. It applies the set, clear
// and flip aliases of the registered-IO block to their registers, shows each configured pin in the
// pin file (mode, pull, output level and edges), and puts the levels the site drives there into
// the synchronised input register. The site's pin helpers then work unchanged.
//
// A file keeps only the last word written to an alias, where the chip applies every write: two
// writes to one alias within a poll would show as one. The twin therefore takes a pin's direction
// from its pad's output-disable bit (a word per pin) rather than from the shared output-enable
// aliases, and polls every millisecond; output pulses are hundreds of milliseconds apart.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/sim/gpio_pinfile.h"

namespace sim::rp1 {

class ChipTwin {
 public:
  ~ChipTwin();
  ChipTwin(const ChipTwin&) = delete;
  ChipTwin& operator=(const ChipTwin&) = delete;

  // Creates the window file at `windowPath` (zeroed, the window's size) when absent, maps it and
  // the pin file of `simDir`, and starts polling.
  static base::Result<std::unique_ptr<ChipTwin>> Start(const std::string& windowPath, const std::string& simDir);

  // Writes "brcm,bcm2712" into <simDir>/proc/device-tree and makes <simDir>/dev/gpiomem0, so a
  // controller in that folder picks its RP1 backend; then starts the twin over it.
  static base::Result<std::unique_ptr<ChipTwin>> StartPi5(const std::string& simDir);

  // The word at a byte offset of the window, as the chip holds it.
  std::uint32_t Word(std::uint32_t offset) const;

 private:
  ChipTwin(volatile std::uint32_t* regs, platform::sim::PinFile pins);
  void Run();
  void Poll();
  std::uint32_t Exchange(std::uint32_t offset);
  std::atomic_ref<std::uint32_t> At(std::uint32_t offset) const;

  volatile std::uint32_t* regs_;
  platform::sim::PinFile pins_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace sim::rp1
