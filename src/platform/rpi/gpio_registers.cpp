#include "platform/rpi/gpio_registers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/mmio.h"

namespace platform::rpi {
namespace {

// The pull clocking sequence of the older chips touches shared registers; one at a time.
std::mutex& PullMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

int PinCount(Chip chip) {
  return chip == Chip::BCM2711 ? 58 : 54;
}

bool ChipFromCompatible(const std::string& compatible, Chip& chip) {
  size_t start = 0;
  while (start < compatible.size()) {
    size_t end = compatible.find('\0', start);
    if (end == std::string::npos) end = compatible.size();
    std::string entry = compatible.substr(start, end - start);
    if (entry == "brcm,bcm2711") {
      chip = Chip::BCM2711;
      return true;
    }
    if (entry == "brcm,bcm2837" || entry == "brcm,bcm2836" || entry == "brcm,bcm2835") {
      chip = Chip::BCM2837;
      return true;
    }
    start = end + 1;
  }
  return false;
}

RegisterGpio::~RegisterGpio() {
  ::munmap(const_cast<std::uint32_t*>(regs_), kBlockSize);
}

base::Result<std::unique_ptr<RegisterGpio>> RegisterGpio::Map(const std::string& path, Chip chip) {
  base::Result<std::unique_ptr<RegisterGpio>> r;
  auto window = MapRegisters(path, kBlockSize);
  if (window.err) {
    r.err = window.err;
    return r;
  }
  r.value.reset(new RegisterGpio(window.value, chip));
  return r;
}

base::Result<std::unique_ptr<RegisterGpio>> RegisterGpio::MapBoard(const std::string& path,
                                                                   const std::string& compatiblePath) {
  Chip chip = Chip::BCM2837;
  std::ifstream in(compatiblePath, std::ios::binary);
  std::string compatible((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool known = ChipFromCompatible(compatible, chip);
  auto r = Map(path, chip);
  if (r.err || known) return r;
  // No device tree answer: the older chips read a fixed "gpio" word where the BCM2711 keeps its
  // pull fields.
  if (r.value->Reg(kGPPUPPDN0 + 12) != kLegacyMagic) r.value->chip_ = Chip::BCM2711;
  return r;
}

void RegisterGpio::SetMode(int pin, PinMode mode) {
  if (!Valid(pin)) return;
  auto& reg = Reg(kGPFSEL0 + 4 * static_cast<std::uint32_t>(pin / 10));
  const unsigned shift = 3 * static_cast<unsigned>(pin % 10);
  std::uint32_t v = reg;
  v &= ~(7u << shift);
  if (mode == PinMode::Output) v |= 1u << shift;
  reg = v;
}

void RegisterGpio::SetPull(int pin, Pull pull) {
  if (!Valid(pin)) return;
  const unsigned bit = static_cast<unsigned>(pin % 32);
  if (chip_ == Chip::BCM2711) {
    // 00 none, 01 up, 10 down
    std::uint32_t code = pull == Pull::Up ? 1u : pull == Pull::Down ? 2u : 0u;
    auto& reg = Reg(kGPPUPPDN0 + 4 * static_cast<std::uint32_t>(pin / 16));
    const unsigned shift = 2 * static_cast<unsigned>(pin % 16);
    std::lock_guard<std::mutex> lk(PullMutex());
    std::uint32_t v = reg;
    v &= ~(3u << shift);
    v |= code << shift;
    reg = v;
    return;
  }
  // 0 off, 1 down, 2 up; the control value is latched into the pins whose clock bit is pulsed,
  // each step held for at least 150 core cycles.
  std::uint32_t code = pull == Pull::Up ? 2u : pull == Pull::Down ? 1u : 0u;
  auto& clk = Reg(kGPPUDCLK0 + 4 * static_cast<std::uint32_t>(pin / 32));
  std::lock_guard<std::mutex> lk(PullMutex());
  Reg(kGPPUD) = code;
  Settle();
  clk = 1u << bit;
  Settle();
  Reg(kGPPUD) = 0;
  clk = 0;
}

void RegisterGpio::Settle() {
  if (settle_) {
    settle_();
    return;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(5));
}

bool RegisterGpio::Read(int pin) {
  if (!Valid(pin)) return true;
  std::uint32_t v = Reg(kGPLEV0 + 4 * static_cast<std::uint32_t>(pin / 32));
  return (v >> (pin % 32)) & 1u;
}

void RegisterGpio::Write(int pin, bool high) {
  if (!Valid(pin)) return;
  // Set and clear registers act only on the bits written as 1, so no read-modify-write is needed.
  Reg((high ? kGPSET0 : kGPCLR0) + 4 * static_cast<std::uint32_t>(pin / 32)) = 1u << (pin % 32);
}

}  // namespace platform::rpi
