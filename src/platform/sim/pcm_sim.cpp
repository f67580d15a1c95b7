/*
 * Simulates a sound card with files, deriving all timing from frame counts and a monotonic start
 * time. Read sleeps until the last frame of the requested buffer would have been captured, then
 * fills it from the loaded microphone data or a generated tone. Write first records silence for
 * any time missed, then the samples, and blocks while more than two buffers are waiting to be
 * heard. Capture and playback keep separate clocks and counters.
 */
#include "platform/sim/pcm_sim.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/fileio.h"

namespace platform::sim {
namespace {

constexpr std::uint64_t kMaxRecording = 64ull << 20;

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepUntilNs(std::int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

SimPcmStream::SimPcmStream(std::string dir, const PcmParams& p) : dir_(std::move(dir)), p_(p) {
  if (p_.inputChannels > 0) {
    std::ifstream f(dir_ + "/mic.raw", std::ios::binary);
    if (f) {
      std::ostringstream ss;
      ss << f.rdbuf();
      micData_ = ss.str();
      // Drops an odd last byte, so 5 bytes become 4 and the two-byte steps of Read wrap exactly at
      // the end.
      micData_.resize(micData_.size() / 2 * 2);
    }
    captureStartNs_ = NowNs();
  }
}

SimPcmStream::~SimPcmStream() {
  Close();
}

base::Error SimPcmStream::Close() {
  // The destructor closes too, so a second call must do nothing. Read and Write return errors from
  // here on.
  if (closed_) return {};
  closed_ = true;
  if (speakerFd_ >= 0) ::close(speakerFd_);
  speakerFd_ = -1;
  return {};
}

void SimPcmStream::refreshTone() {
  double hz = 0, amp = 0;
  std::ifstream f(dir_ + "/mic.tone");
  // A missing file, unreadable numbers or a frequency of zero or less all mean silence.
  if (!(f >> hz >> amp) || hz <= 0) hz = amp = 0;
  // Only a change from silence to a tone is an onset. Going from 440 to 880 Hz logs nothing and
  // keeps the phase, so the wave runs on without a jump.
  if (hz > 0 && toneHz_ == 0) {
    // The onset is the first sample of the buffer about to be handed out.
    std::int64_t at = captureStartNs_ + static_cast<std::int64_t>(captured_ * 1e9 / p_.sampleRate);
    std::ofstream log(dir_ + "/mic.log", std::ios::app);
    log << at << ' ' << hz << '\n';
    phase_ = 0;
  }
  toneHz_ = hz;
  toneAmp_ = amp;
}

base::Error SimPcmStream::Read(std::int16_t* out, std::size_t frames) {
  if (closed_ || p_.inputChannels <= 0) return base::Error("stream has no input");
  const std::size_t ch = static_cast<std::size_t>(p_.inputChannels);
  // A buffer is ready once its last frame has been captured.
  std::int64_t ready = captureStartNs_ + static_cast<std::int64_t>((captured_ + frames) * 1e9 / p_.sampleRate);
  std::int64_t now = NowNs();
  // A reader less than a second late gets its buffers without sleeping until it has caught up.
  // Beyond that the start time is moved so that this buffer is due exactly now, while captured_
  // keeps counting.
  if (ready > now) {
    SleepUntilNs(ready);
  } else if (now - ready > 1000000000) {
    // A reader a second late lost what the device could not hold: start again from now.
    captureStartNs_ = now - static_cast<std::int64_t>((captured_ + frames) * 1e9 / p_.sampleRate);
  }
  if (!micData_.empty()) {
    for (std::size_t i = 0; i < frames * ch; ++i) {
      std::int16_t s;
      std::memcpy(&s, micData_.data() + micPos_, 2);
      out[i] = s;
      micPos_ = (micPos_ + 2) % micData_.size();
    }
  } else {
    // Looked at only at the start of a buffer, a tenth of a second of frames apart or more: at
    // 16000 Hz, every 1600 frames at the soonest.
    if (captured_ >= nextToneCheck_) {
      refreshTone();
      nextToneCheck_ = captured_ + static_cast<std::uint64_t>(p_.sampleRate / 10);
    }
    // Phase advance per frame; at 16000 Hz a 440 Hz tone moves about 0.173 radians. phase_ carries
    // over between buffers, which keeps the sine continuous across calls.
    const double step = 2 * M_PI * toneHz_ / p_.sampleRate;
    for (std::size_t f = 0; f < frames; ++f) {
      std::int16_t s = 0;
      if (toneHz_ > 0) {
        s = static_cast<std::int16_t>(std::lround(toneAmp_ * std::sin(phase_)));
        phase_ = std::fmod(phase_ + step, 2 * M_PI);
      }
      for (std::size_t c = 0; c < ch; ++c) out[f * ch + c] = s;
    }
  }
  captured_ += frames;
  return {};
}

base::Error SimPcmStream::restartRecording(std::int64_t startNs) {
  if (speakerFd_ >= 0) ::close(speakerFd_);
  speakerFd_ = ::open((dir_ + "/speaker.raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (speakerFd_ < 0) return base::Error(std::string("open speaker.raw: ") + std::strerror(errno));
  playStartNs_ = startNs;
  played_ = 0;
  std::string tmp = dir_ + "/speaker.start.tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << startNs << '\n';
  }
  // The rename replaces the old file in one step, so a reader never finds a half-written start
  // time.
  std::rename(tmp.c_str(), (dir_ + "/speaker.start").c_str());
  return {};
}

base::Error SimPcmStream::appendSpeaker(const std::int16_t* samples, std::size_t count) {
  return base::WriteAll(speakerFd_, samples, count * sizeof(std::int16_t), "speaker.raw");
}

base::Error SimPcmStream::Write(const std::int16_t* samples, std::size_t frames) {
  if (closed_ || p_.outputChannels <= 0) return base::Error("stream has no output");
  const std::size_t ch = static_cast<std::size_t>(p_.outputChannels);
  const auto framesToNs = [&](std::uint64_t n) { return static_cast<std::int64_t>(n * 1e9 / p_.sampleRate); };
  std::int64_t now = NowNs();
  // The first write creates the recording. The size is checked before writing, so the file can
  // pass the limit before the next call starts it over; for mono that is 33554432 frames.
  if (speakerFd_ < 0 || played_ * ch * 2 > kMaxRecording) {
    if (auto err = restartRecording(now)) return err;
  }
  std::int64_t playhead = playStartNs_ + framesToNs(played_);
  // With 16000 Hz and a playhead 10 ms behind the clock, 160 frames of zeros are added. They count
  // in played_, which keeps a sample's index tied to the time it was heard.
  if (playhead < now) {
    // Underrun: the gap was heard as silence.
    std::uint64_t gap = static_cast<std::uint64_t>((now - playhead) * p_.sampleRate / 1e9);
    std::vector<std::int16_t> zeros(gap * ch, 0);
    if (auto err = appendSpeaker(zeros.data(), zeros.size())) return err;
    played_ += gap;
  }
  if (auto err = appendSpeaker(samples, frames * ch)) return err;
  played_ += frames;
  // The device holds two buffers: block until only that much is still to be heard.
  std::int64_t until = playStartNs_ + framesToNs(played_) - framesToNs(2 * static_cast<std::uint64_t>(p_.frames));
  // With 320-frame buffers at 16000 Hz the call returns once no more than 40 ms remain unheard.
  if (until > NowNs()) SleepUntilNs(until);
  return {};
}

}  // namespace platform::sim
