/*
 * Works out which register layout and device path the GPIO pins need. FindBoard reads the device
 * tree, hands its compatible list to LayoutFromCompatible and turns the layout into a path with
 * GpioDevice. A simulation folder without a tree ends the search early with the pin file.
 */
#include "platform/board.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/rp1/gpio_rp1.h"
#include "platform/rpi/gpio_registers.h"
#include "platform/seam.h"

namespace platform {
namespace {

// On failure out is left untouched, so FindBoard goes on with empty strings.
bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

GpioLayout LayoutFromCompatible(const std::string& compatible) {
  if (rp1::IsRp1Board(compatible)) return GpioLayout::Rp1;
  rpi::Chip chip{};
  if (rpi::ChipFromCompatible(compatible, chip)) {
    // ChipFromCompatible reports bcm2835, bcm2836 and bcm2837 alike as BCM2837, so those three
    // share one layout.
    return chip == rpi::Chip::BCM2711 ? GpioLayout::Bcm2711 : GpioLayout::Bcm2835;
  }
  return GpioLayout::BroadcomProbed;
}

BoardInfo FindBoard() {
  BoardInfo b;
  std::string compatible;
  const bool hasTree = ReadWhole(Rooted(kCompatiblePath), compatible);
  if (!SimDir().empty() && !hasTree) {
    b.layout = GpioLayout::SimulatedPins;
    b.device = SimDir() + "/gpio.pins";
    b.model = "simulated board";
    return b;
  }
  if (ReadWhole(Rooted(kModelPath), b.model)) {
    // The device tree's strings end in NUL.
    while (!b.model.empty() && b.model.back() == '\0') b.model.pop_back();
  }
  b.layout = LayoutFromCompatible(compatible);
  if (!hasTree) {
    // A kernel without a device tree in /proc: the Pi 5 still has only the numbered windows.
    std::error_code ec;
    // An empty compatible list has given BroadcomProbed by now; gpiomem0 present without gpiomem
    // turns it into Rp1. The error_code overloads keep a failed lookup from throwing.
    if (std::filesystem::exists(Rooted("/dev/gpiomem0"), ec) && !std::filesystem::exists(Rooted("/dev/gpiomem"), ec))
      b.layout = GpioLayout::Rp1;
  }
  b.device = GpioDevice(b.layout);
  return b;
}

std::string GpioDevice(GpioLayout layout) {
  switch (layout) {
// Each table entry expands to one case that returns its path.
#define GPIO_DEVICE(name, path) \
  case GpioLayout::name:        \
    return path;
#include "platform/gpio_devices.def"
#undef GPIO_DEVICE
    case GpioLayout::SimulatedPins: return "";
  }
  return "";
}

std::string LayoutName(GpioLayout layout) {
  switch (layout) {
    case GpioLayout::SimulatedPins: return "simulated pins";
    case GpioLayout::Bcm2835: return "BCM2835/6/7 registers";
    case GpioLayout::Bcm2711: return "BCM2711 registers";
    case GpioLayout::BroadcomProbed: return "Broadcom registers (chip probed)";
    case GpioLayout::Rp1: return "RP1 registers (bank 0, GPIO 0-27)";
  }
  return "unknown";
}

}  // namespace platform
