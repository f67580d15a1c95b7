/*
 * Plays sound into timed segments instead of a speaker, keeping writers to real time. Write
 * appends to the open segment and moves the playhead, the time at which everything written so far
 * will have sounded; a pause longer than the gap ends the segment and starts another. Drain waits
 * for the playhead, Discard cuts the segment at the present moment, and both finish it through
 * CloseSegmentLocked, which files it on disk, in memory or both. The mutex guards this state but
 * is not held while sleeping.
 */
#include "platform/sim/sound_sink.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/gofmt.h"

namespace platform::sim {
namespace {

// How far ahead of the speaker a writer may run, like a small device buffer.
constexpr std::uint64_t kAheadNs = 20'000'000;

std::uint64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t FramesNs(std::uint64_t frames) {
  // Multiplying first keeps the fraction of a second; the product fits 64 bits up to about 18
  // billion frames.
  return frames * 1000000000ull / kSoundRate;
}

void SleepUntilNs(std::uint64_t t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t / 1000000000ull);
  ts.tv_nsec = static_cast<long>(t % 1000000000ull);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void AppendFile(const std::string& path, const void* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) break;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

PacedSink::PacedSink(std::string dir, bool keepInMemory, std::chrono::nanoseconds gap)
    : dir_(std::move(dir)), keep_(keepInMemory), gapNs_(static_cast<std::uint64_t>(gap.count())) {}

PacedSink::~PacedSink() {
  std::lock_guard<std::mutex> lk(mu_);
  // A segment still sounding ends now; one that has run out ended at its playhead.
  if (open_) CloseSegmentLocked(std::min(NowNs(), playheadNs_));
}

base::Error PacedSink::Write(const std::int16_t* samples, std::size_t frames) {
  std::uint64_t wakeNs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    std::uint64_t now = NowNs();
    // The old segment ends when its sound ran out, not when the next write came. With a gap of 50
    // ms and a playhead at 1000 ms, a write at 1040 joins the segment, while one at 1060 closes it
    // at 1000 and opens a new one.
    if (open_ && playheadNs_ + gapNs_ < now) CloseSegmentLocked(playheadNs_);
    if (!open_) {
      open_ = true;
      current_ = SoundSegment{};
      current_.startNs = now;
    }
    current_.samples.insert(current_.samples.end(), samples, samples + frames * kSoundChannels);
    // Late by less than the gap: the speaker would have stretched over it; keep the timeline.
    playheadNs_ = std::max(current_.startNs + FramesNs(current_.Frames()), now);
    // The times are unsigned, so a playhead smaller than the lead must give 0 rather than wrap
    // around.
    wakeNs = playheadNs_ > kAheadNs ? playheadNs_ - kAheadNs : 0;
  }
  // Sleeping after the lock is released lets Discard and Segments act while a writer waits.
  SleepUntilNs(wakeNs);
  return {};
}

void PacedSink::Drain() {
  std::uint64_t until;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!open_) return;
    until = playheadNs_;
  }
  SleepUntilNs(until);
  std::lock_guard<std::mutex> lk(mu_);
  // Checked again because Discard may have closed the segment during the sleep.
  if (open_) CloseSegmentLocked(playheadNs_);
}

void PacedSink::Discard() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!open_) return;
  std::uint64_t now = NowNs();
  if (now < playheadNs_) {
    // Only what the speaker has already sounded was heard.
    std::uint64_t heard = (now - current_.startNs) * kSoundRate / 1000000000ull;
    // Multiplying whole frames by the channel count avoids cutting through a frame. The minimum is
    // needed because a late write stretches the timeline, so the elapsed time can cover more
    // frames than were stored, and resize would then add zeros.
    current_.samples.resize(std::min<std::size_t>(current_.samples.size(), heard * kSoundChannels));
    CloseSegmentLocked(now);
    return;
  }
  CloseSegmentLocked(playheadNs_);
}

// The caller holds mu_ and has checked that a segment is open. The samples are appended before the
// log line that describes them, and the third number logged is the segment's first frame within
// what this sink has written, so rawFrames_ grows only afterwards.
void PacedSink::CloseSegmentLocked(std::uint64_t endNs) {
  open_ = false;
  current_.endNs = endNs;
  if (!dir_.empty()) {
    AppendFile(dir_ + "/sound.raw", current_.samples.data(), current_.samples.size() * sizeof(std::int16_t));
    std::string line = base::Sprintf("%d %d %d %d\n", current_.startNs, current_.endNs, rawFrames_, current_.Frames());
    AppendFile(dir_ + "/sound.log", line.data(), line.size());
    rawFrames_ += current_.Frames();
  }
  if (keep_) done_.push_back(std::move(current_));
  // A moved-from segment has unspecified contents, so a fresh one replaces it.
  current_ = SoundSegment{};
}

std::vector<SoundSegment> PacedSink::Segments() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<SoundSegment> out = done_;
  // The open segment is reported from a trimmed copy, as if it ended now, while the original plays
  // on.
  if (open_) {
    SoundSegment s = current_;
    std::uint64_t now = NowNs();
    if (now < playheadNs_) {
      std::uint64_t heard = (now - s.startNs) * kSoundRate / 1000000000ull;
      s.samples.resize(std::min<std::size_t>(s.samples.size(), heard * kSoundChannels));
    }
    s.endNs = std::min(now, playheadNs_);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace platform::sim
