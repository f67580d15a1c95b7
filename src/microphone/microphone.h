// The intercom's audio streams: a thin layer over the platform's blocking 16-bit PCM streams
// (PortAudio on a gate, the paced simulated streams in a simulated site).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "logger/logger.h"
#include "platform/pcm.h"

namespace microphone {

logger::LoggerSync& log();

class Stream {
 public:
  virtual ~Stream() = default;
  virtual base::Error Abort() = 0;
  virtual base::Error Close() = 0;
  // One captured buffer; it is the stream's own and valid until the next Read.
  virtual base::Result<std::span<const std::int16_t>> Read() = 0;
  virtual base::Error Stop() = 0;
  // Copies what fits of data into the stream's buffer (the rest keeps its previous samples) and
  // plays the buffer, blocking while the device is full.
  virtual base::Error Write(std::span<const std::int16_t> data) = 0;
};

class AudioStream : public Stream {
 public:
  AudioStream(std::unique_ptr<platform::PcmStream> s, int channels, int frames);
  base::Error Abort() override;
  base::Error Close() override;
  base::Result<std::span<const std::int16_t>> Read() override;
  base::Error Stop() override;
  base::Error Write(std::span<const std::int16_t> data) override;

 private:
  std::unique_ptr<platform::PcmStream> s_;
  const std::size_t frames_;
  std::vector<std::int16_t> buffer_;
};

// Prepares the sound library; the library's console chatter is kept off standard error.
base::Error Initialize();

// Opens and starts a stream on the default input and/or output device.
base::Result<std::unique_ptr<Stream>> Open(int inputChannels, int outputChannels, double sampleRate, int frames);

}  // namespace microphone
