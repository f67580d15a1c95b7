// The simulated loudspeaker: a sink that takes sound at the pace a real output would play it and
// records what was heard and when. A run of sound between two idle moments is one segment.
//
// With a folder, each finished segment is appended to "<dir>/sound.raw" (the samples, same format
// as the output) and one line to "<dir>/sound.log":
//   "<start ns> <end ns> <first frame in sound.raw> <frames>\n"   (CLOCK_MONOTONIC times)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sound.h"

namespace platform::sim {

struct SoundSegment {
  std::uint64_t startNs = 0;
  std::uint64_t endNs = 0;
  std::vector<std::int16_t> samples;  // interleaved stereo
  std::size_t Frames() const { return samples.size() / kSoundChannels; }
};

class PacedSink : public SoundOutput {
 public:
  // `dir` empty: keep segments in memory only (for tests). A write later than `gap` after the
  // speaker ran dry starts a new segment; a later one would have been stretched over.
  explicit PacedSink(std::string dir, bool keepInMemory, std::chrono::nanoseconds gap = kDefaultGap);
  static constexpr std::chrono::nanoseconds kDefaultGap{20'000'000};
  ~PacedSink() override;

  base::Error Write(const std::int16_t* samples, std::size_t frames) override;
  void Drain() override;
  void Discard() override;

  // Finished segments, oldest first, and the one still sounding (if any) cut at the present.
  std::vector<SoundSegment> Segments() const;

 private:
  void CloseSegmentLocked(std::uint64_t endNs);

  const std::string dir_;
  const bool keep_;
  const std::uint64_t gapNs_;
  mutable std::mutex mu_;
  bool open_ = false;
  SoundSegment current_;
  std::uint64_t playheadNs_ = 0;  // when everything queued so far has been heard
  std::uint64_t rawFrames_ = 0;   // frames already in sound.raw
  std::vector<SoundSegment> done_;
};

}  // namespace platform::sim
