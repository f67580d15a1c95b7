// The simulated intercom streams, paced at the real sample rate like a sound card.
//
// Capture reads "<dir>/mic.raw" (signed 16-bit, the stream's channels, looped) when it exists at
// open; otherwise a sine tone while "<dir>/mic.tone" holds "<hertz> <amplitude>", silence when it
// does not. The file is looked at every 100 ms; each tone onset appends
// "<CLOCK_MONOTONIC ns of its first sample> <hertz>\n" to "<dir>/mic.log".
//
// Playback records everything it plays to "<dir>/speaker.raw", silence included, without gaps:
// sample i was heard at the time in "<dir>/speaker.start" (CLOCK_MONOTONIC ns) plus i / rate.
// A writer that falls behind is heard as silence for the gap, as a real device would underrun.
// The recording starts over past 64 MiB.
#pragma once

#include <cstdint>
#include <string>

#include "platform/pcm.h"

namespace platform::sim {

class SimPcmStream : public PcmStream {
 public:
  SimPcmStream(std::string dir, const PcmParams& p);
  ~SimPcmStream() override;

  base::Error Read(std::int16_t* out, std::size_t frames) override;
  base::Error Write(const std::int16_t* samples, std::size_t frames) override;
  base::Error Stop() override { return {}; }
  base::Error Abort() override { return {}; }
  base::Error Close() override;

 private:
  void refreshTone();
  base::Error appendSpeaker(const std::int16_t* samples, std::size_t count);
  base::Error restartRecording(std::int64_t startNs);

  const std::string dir_;
  const PcmParams p_;
  bool closed_ = false;
  // capture
  std::string micData_;  // mic.raw, when it exists
  std::size_t micPos_ = 0;
  std::int64_t captureStartNs_ = 0;
  std::uint64_t captured_ = 0;  // frames handed out
  double toneHz_ = 0, toneAmp_ = 0, phase_ = 0;
  std::uint64_t nextToneCheck_ = 0;  // frame index of the next look at mic.tone
  // playback
  int speakerFd_ = -1;
  std::int64_t playStartNs_ = 0;  // when sample 0 of speaker.raw is heard
  std::uint64_t played_ = 0;      // frames in speaker.raw
};

}  // namespace platform::sim
