// Which board this is, as far as its pins go: the device tree names the SoC, and with it the
// register layout and the device the pins are mapped from.
#pragma once

#include <string>

namespace platform {

enum class GpioLayout {
  SimulatedPins,   // the pin file of the simulation folder
  Bcm2835,         // Pi 1 to 3: "/dev/gpiomem"
  Bcm2711,         // Pi 4: "/dev/gpiomem"
  BroadcomProbed,  // no device tree answer: "/dev/gpiomem", the chip told apart by its registers
  Rp1,             // Pi 5 and Compute Module 5: the RP1's bank 0 through "/dev/gpiomem0"
};

inline constexpr const char* kCompatiblePath = "/proc/device-tree/compatible";
inline constexpr const char* kModelPath = "/proc/device-tree/model";

struct BoardInfo {
  std::string model;  // the device tree's model text ("Raspberry Pi 5 Model B Rev 1.0"), or empty
  GpioLayout layout = GpioLayout::BroadcomProbed;
  std::string device;  // the path mapped, as the real system names it ("/dev/gpiomem0")
};

// The board of this process. With MANLESS_SIM_DIR set and no device tree in that folder: the
// simulated pins. Paths are looked up re-rooted (seam.h).
BoardInfo FindBoard();

// The layout picked by a "compatible" list (NUL-separated entries); BroadcomProbed when it names
// no chip we know.
GpioLayout LayoutFromCompatible(const std::string& compatible);

// The device a layout's registers are mapped from ("/dev/gpiomem0"); empty for the simulated pins.
// The same table gives the unit its DeviceAllow= lines (gpio_devices.def).
std::string GpioDevice(GpioLayout layout);

// "RP1 (bank 0, GPIO 0-27)" and the like, for people.
std::string LayoutName(GpioLayout layout);

}  // namespace platform
