// The simulated pins: one small file, "gpio.pins" in the simulation folder, mapped shared by the
// controller and by anyone who drives inputs or watches outputs (the simpin tool, tests, the
// simulator). Every field is read and written with atomic operations, so no lock crosses processes.
//
// Layout (little-endian, 64-byte header then 64 pin records of 64 bytes each):
//   header: 0 magic "MLPINS01", 8 u32 version (1), 12 u32 pin count (64), rest zero
//   record: 0 u8 mode   (0 unconfigured, 1 input, 2 output)           written by the controller
//           1 u8 pull   (0 none, 1 up, 2 down)                         written by the controller
//           2 u8 drive  (0 not driven, 1 driven low, 2 driven high)    written from outside
//           3 u8 output (0 low, 1 high)                                written by the controller
//           4 u32 rises: how many times the output went from low to high
//           8 u64 lastRiseNs, 16 u64 lastFallNs: CLOCK_MONOTONIC time of the last output edges
//           24 u64 reserved, 32 char name[32]: NUL-terminated label given by the controller
// The level of a pin: an output reads its output; an input reads what drives it, or else its pull
// (up reads high, none or down read low).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace platform::sim {

inline constexpr const char* kPinFileName = "gpio.pins";
inline constexpr int kPinCount = 64;
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kRecordSize = 64;
inline constexpr std::size_t kPinFileSize = kHeaderSize + kPinCount * kRecordSize;

enum class Drive : std::uint8_t { None = 0, Low = 1, High = 2 };

struct PinState {
  int pin = 0;
  int mode = 0;  // 0 unconfigured, 1 input, 2 output
  int pull = 0;  // 0 none, 1 up, 2 down
  Drive drive = Drive::None;
  bool output = false;
  bool level = false;
  std::uint32_t rises = 0;
  std::uint64_t lastRiseNs = 0;
  std::uint64_t lastFallNs = 0;
  std::string name;
};

class PinFile {
 public:
  PinFile() = default;
  ~PinFile();
  PinFile(PinFile&& o) noexcept;
  PinFile& operator=(PinFile&& o) noexcept;
  PinFile(const PinFile&) = delete;
  PinFile& operator=(const PinFile&) = delete;

  // Maps "<dir>/gpio.pins", creating it (all pins unconfigured and undriven) when absent.
  static base::Result<PinFile> Open(const std::string& dir);

  bool Valid(int pin) const { return base_ != nullptr && pin >= 0 && pin < kPinCount; }

  // Controller side.
  void SetMode(int pin, int mode);
  void SetPull(int pin, int pull);
  void SetOutput(int pin, bool high);
  void SetName(int pin, const std::string& name);

  // Outside side.
  void SetDrive(int pin, Drive drive);

  bool Level(int pin) const;
  PinState State(int pin) const;
  // The pin labelled `name`, or -1.
  int Find(const std::string& name) const;

  static std::uint64_t NowNs();

 private:
  std::uint8_t* Rec(int pin) const { return base_ + kHeaderSize + static_cast<std::size_t>(pin) * kRecordSize; }

  std::uint8_t* base_ = nullptr;
};

}  // namespace platform::sim
