// Intercom audio streams: blocking signed 16-bit PCM capture and playback, interleaved when there
// is more than one channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace platform {

class PcmStream {
 public:
  virtual ~PcmStream() = default;
  // Blocks until `frames` frames have been captured into `out`.
  virtual base::Error Read(std::int16_t* out, std::size_t frames) = 0;
  // Queues `frames` frames; blocks while the device is full, so a writer is paced by the sound.
  virtual base::Error Write(const std::int16_t* samples, std::size_t frames) = 0;
  virtual base::Error Stop() = 0;
  virtual base::Error Abort() = 0;
  virtual base::Error Close() = 0;
};

struct PcmParams {
  int inputChannels = 0;
  int outputChannels = 0;
  double sampleRate = 48000;
  int frames = 480;  // frames per buffer
};

// Prepares the sound library once per process.
base::Error InitializePcm();

// A started stream on the default device: the PortAudio one, or the paced simulated one in the
// simulation folder when MANLESS_SIM_DIR is set.
base::Result<std::unique_ptr<PcmStream>> OpenPcmStream(const PcmParams& p);

}  // namespace platform
