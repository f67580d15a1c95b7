// manless-rp1-twin WINDOW DIR: plays the Pi 5's RP1 behind the register window WINDOW (in the
// system test a RAM block device that udev names /dev/gpiomem0) for the controller whose simulated
// site is DIR, bridging the chip's registers to the site's pin file. Runs until killed.
#include <unistd.h>

#include <cstdio>

#include "sim/rp1/chip_twin.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: manless-rp1-twin WINDOW DIR\n");
    return 2;
  }
  auto twin = sim::rp1::ChipTwin::Start(argv[1], argv[2]);
  if (twin.err) {
    std::fprintf(stderr, "manless-rp1-twin: %s\n", twin.err.Text().c_str());
    return 1;
  }
  std::printf("manless-rp1-twin: playing the RP1 behind %s\n", argv[1]);
  std::fflush(stdout);
  for (;;) ::pause();
}
