// The Pi 5's pins, on its RP1 I/O chip, read and written directly through a memory mapping of the
// GPIO window "/dev/gpiomem0" gives: bank 0 of the IO block (function select per pin), of the
// registered-IO block (output level, output enable, input level) and of the pad controls (pull
// resistors, input enable, output disable). Bank 0 holds GPIO 0-27, the header's pins; the other
// banks drive the board's own devices and are never touched.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "platform/gpio.h"

namespace platform::rp1 {

// Byte offsets inside the window, one block per 64 KiB.
inline constexpr std::uint32_t kIoBank0 = 0x00000;  // per pin: STATUS at 8n, CTRL at 8n + 4
inline constexpr std::uint32_t kRioBank0 = 0x10000;
inline constexpr std::uint32_t kPadsBank0 = 0x20000;  // VOLTAGE_SELECT at 0, pin n at 4 + 4n
inline constexpr std::uint32_t kWindowSize = 0x30000;

// Every register has three aliases: a write there flips, sets or clears only the bits written as
// 1, in one bus access, so two threads driving different pins never undo each other.
inline constexpr std::uint32_t kXorAlias = 0x1000;
inline constexpr std::uint32_t kSetAlias = 0x2000;
inline constexpr std::uint32_t kClrAlias = 0x3000;

// Registered IO, one bit per pin.
inline constexpr std::uint32_t kRioOut = 0x00;
inline constexpr std::uint32_t kRioOe = 0x04;
inline constexpr std::uint32_t kRioNosyncIn = 0x08;
inline constexpr std::uint32_t kRioSyncIn = 0x0c;

// CTRL fields.
inline constexpr std::uint32_t kCtrlFuncsel = 0x1fu;  // bits 4:0
inline constexpr std::uint32_t kFuncselSysRio = 5;    // the pin follows the registered-IO block
inline constexpr std::uint32_t kCtrlOutover = 3u << 12;
inline constexpr std::uint32_t kCtrlOeover = 3u << 14;
inline constexpr std::uint32_t kCtrlInover = 3u << 16;

// Pad bits.
inline constexpr std::uint32_t kPadSchmitt = 1u << 1;
inline constexpr std::uint32_t kPadPullDown = 1u << 2;
inline constexpr std::uint32_t kPadPullUp = 1u << 3;
inline constexpr std::uint32_t kPadInputEnable = 1u << 6;
inline constexpr std::uint32_t kPadOutputDisable = 1u << 7;

inline constexpr int kPinCount = 28;

constexpr std::uint32_t CtrlOffset(int pin) {
  return kIoBank0 + 8u * static_cast<std::uint32_t>(pin) + 4u;
}
constexpr std::uint32_t PadOffset(int pin) {
  return kPadsBank0 + 4u + 4u * static_cast<std::uint32_t>(pin);
}

// True when the device tree's "compatible" list (NUL-separated) names the Pi 5 family's SoC, whose
// header pins sit on the RP1.
bool IsRp1Board(const std::string& compatible);

class Rp1Gpio : public Gpio {
 public:
  ~Rp1Gpio() override;
  Rp1Gpio(const Rp1Gpio&) = delete;
  Rp1Gpio& operator=(const Rp1Gpio&) = delete;

  // Maps the window from `path` ("/dev/gpiomem0" on the board, a plain file in tests).
  static base::Result<std::unique_ptr<Rp1Gpio>> Map(const std::string& path);

  void SetMode(int pin, PinMode mode) override;
  void SetPull(int pin, Pull pull) override;
  bool Read(int pin) override;
  void Write(int pin, bool high) override;
  bool HasPin(int pin) const override { return pin >= 0 && pin < kPinCount; }

 private:
  explicit Rp1Gpio(volatile std::uint32_t* regs) : regs_(regs) {}
  volatile std::uint32_t& Reg(std::uint32_t offset) { return regs_[offset / 4]; }
  // Read-modify-write of a pin's own CTRL or pad word: only that pin's fields change.
  void Update(std::uint32_t offset, std::uint32_t clear, std::uint32_t set);

  volatile std::uint32_t* regs_;
  std::mutex mu_;  // one read-modify-write of a per-pin word at a time
};

}  // namespace platform::rp1
