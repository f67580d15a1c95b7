// Sound output for the prompts: 44 100 Hz, 2 channels, signed 16-bit little-endian, interleaved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace platform {

inline constexpr int kSoundRate = 44100;
inline constexpr int kSoundChannels = 2;

class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  // Queues `frames` frames (2 samples each); blocks while the output's buffer is full, so a
  // writer is paced by the sound it plays.
  virtual base::Error Write(const std::int16_t* samples, std::size_t frames) = 0;
  // Lets what was queued play out, then idles.
  virtual void Drain() = 0;
  // Throws away what was queued but not yet played, then idles.
  virtual void Discard() = 0;
};

// The prompts' output: the paced recording sink in the simulation folder when MANLESS_SIM_DIR is
// set, otherwise the ALSA "default" device.
base::Result<std::unique_ptr<SoundOutput>> OpenSoundOutput();

}  // namespace platform
