// The Broadcom GPIO register block of the Pi, read and written directly through a memory mapping.
// Two layouts are supported: BCM2835/6/7 (Pi 1 to 3), whose pull resistors are programmed through
// the GPPUD/GPPUDCLK clocking sequence, and BCM2711 (Pi 4), which has direct two-bit pull fields.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/gpio.h"

namespace platform::rpi {

enum class Chip { BCM2837, BCM2711 };

// Byte offsets of the registers used, from the start of the GPIO block.
inline constexpr std::uint32_t kGPFSEL0 = 0x00;
inline constexpr std::uint32_t kGPSET0 = 0x1c;
inline constexpr std::uint32_t kGPCLR0 = 0x28;
inline constexpr std::uint32_t kGPLEV0 = 0x34;
inline constexpr std::uint32_t kGPPUD = 0x94;              // BCM2837: pull control
inline constexpr std::uint32_t kGPPUDCLK0 = 0x98;          // BCM2837: pull clock, pins 0-31
inline constexpr std::uint32_t kGPPUPPDN0 = 0xe4;          // BCM2711: pull fields, 16 pins per word
inline constexpr std::uint32_t kBlockSize = 4096;          // one page covers every register above
inline constexpr std::uint32_t kLegacyMagic = 0x6770696f;  // "gpio": what 0xe4 reads on the older chips

// Pins that exist on the chip; others are ignored (reads give high, the idle level of a pulled-up input).
int PinCount(Chip chip);

// The chip named by the device tree's "compatible" list (NUL-separated), if it names one we know.
bool ChipFromCompatible(const std::string& compatible, Chip& chip);

class RegisterGpio : public Gpio {
 public:
  ~RegisterGpio() override;
  RegisterGpio(const RegisterGpio&) = delete;
  RegisterGpio& operator=(const RegisterGpio&) = delete;

  // Maps the register block from `path` ("/dev/gpiomem" on the board, a plain file in tests).
  static base::Result<std::unique_ptr<RegisterGpio>> Map(const std::string& path, Chip chip);
  // Maps "/dev/gpiomem" for the board found through `compatiblePath` (or the register probe).
  static base::Result<std::unique_ptr<RegisterGpio>> MapBoard(const std::string& path,
                                                              const std::string& compatiblePath);

  void SetMode(int pin, PinMode mode) override;
  void SetPull(int pin, Pull pull) override;
  bool Read(int pin) override;
  void Write(int pin, bool high) override;
  bool HasPin(int pin) const override { return Valid(pin); }

  Chip chip() const { return chip_; }
  // The wait between the steps of the older chips' pull sequence (tests look at the registers here).
  void SetPullSettle(std::function<void()> settle) { settle_ = std::move(settle); }

 private:
  RegisterGpio(volatile std::uint32_t* regs, Chip chip) : regs_(regs), chip_(chip) {}
  void Settle();
  bool Valid(int pin) const { return pin >= 0 && pin < PinCount(chip_); }
  volatile std::uint32_t& Reg(std::uint32_t offset) { return regs_[offset / 4]; }

  volatile std::uint32_t* regs_;
  Chip chip_;
  std::function<void()> settle_;
};

}  // namespace platform::rpi
