/*
 * Drives the RP1's pins through a mapped register window. Output levels and output enables are
 * changed by single stores to the set and clear aliases, which need no lock. Function select and
 * pad settings share a word per pin with other fields, so they go through Update, which holds the
 * mutex.
 */
#include "platform/rp1/gpio_rp1.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/mmio.h"

namespace platform::rp1 {
namespace {

std::uint32_t Bit(int pin) {
  return 1u << static_cast<unsigned>(pin);
}

}  // namespace

bool IsRp1Board(const std::string& compatible) {
  // Entries are compared whole, so a longer name that contains this one does not match. For
  // "a\0brcm,bcm2712\0" the first entry ends at 1, the next starts at 2 and matches.
  size_t start = 0;
  while (start < compatible.size()) {
    size_t end = compatible.find('\0', start);
    if (end == std::string::npos) end = compatible.size();
    if (compatible.compare(start, end - start, "brcm,bcm2712") == 0) return true;
    start = end + 1;
  }
  return false;
}

Rp1Gpio::~Rp1Gpio() {
  ::munmap(const_cast<std::uint32_t*>(regs_), kWindowSize);
}

base::Result<std::unique_ptr<Rp1Gpio>> Rp1Gpio::Map(const std::string& path) {
  base::Result<std::unique_ptr<Rp1Gpio>> r;
  auto window = MapRegisters(path, kWindowSize);
  if (window.err) {
    r.err = window.err;
    return r;
  }
  r.value.reset(new Rp1Gpio(window.value));
  return r;
}

void Rp1Gpio::Update(std::uint32_t offset, std::uint32_t clear, std::uint32_t set) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& reg = Reg(offset);
  std::uint32_t v = reg;
  // Clearing comes before setting: changing pull-down to pull-up turns a pad word of 0x44 into
  // 0x40 and then 0x48.
  v = (v & ~clear) | set;
  reg = v;
}

void Rp1Gpio::SetMode(int pin, PinMode mode) {
  if (!HasPin(pin)) return;
  const std::uint32_t bit = Bit(pin);
  // The pin follows the registered-IO block with no overrides; the pad's output disable keeps an
  // input from ever driving the line, whatever the output enable says.
  const std::uint32_t ctrlClear = kCtrlFuncsel | kCtrlOutover | kCtrlOeover | kCtrlInover;
  if (mode == PinMode::Input) {
    // The output enable is dropped before the pin is routed to registered IO, so the switch to
    // input does not start driving the line.
    Reg(kRioBank0 + kClrAlias + kRioOe) = bit;
    Update(CtrlOffset(pin), ctrlClear, kFuncselSysRio);
    Update(PadOffset(pin), 0, kPadInputEnable | kPadOutputDisable);
    return;
  }
  Update(CtrlOffset(pin), ctrlClear, kFuncselSysRio);
  Update(PadOffset(pin), kPadOutputDisable, kPadInputEnable);
  // Enabled last, once function and pad are ready. The pin then drives the level already in the
  // output register, so a Write before SetMode chooses the starting level.
  Reg(kRioBank0 + kSetAlias + kRioOe) = bit;
}

void Rp1Gpio::SetPull(int pin, Pull pull) {
  if (!HasPin(pin)) return;
  const std::uint32_t set = pull == Pull::Up ? kPadPullUp : pull == Pull::Down ? kPadPullDown : 0u;
  Update(PadOffset(pin), kPadPullUp | kPadPullDown, set);
}

bool Rp1Gpio::Read(int pin) {
  if (!HasPin(pin)) return true;
  return (__atomic_load_n(&Reg(kRioBank0 + kRioSyncIn), __ATOMIC_RELAXED) & Bit(pin)) != 0;
}

void Rp1Gpio::Write(int pin, bool high) {
  if (!HasPin(pin)) return;
  // One word store to the alias; the relay tasks and the input poller write at the same time.
  __atomic_store_n(&Reg(kRioBank0 + (high ? kSetAlias : kClrAlias) + kRioOut), Bit(pin), __ATOMIC_RELAXED);
}

}  // namespace platform::rp1
