/*
 * Wraps a platform PCM stream together with one buffer that holds a single block of samples.
 * Initialize prepares the sound library, and Open then hands out streams. Read and Write share the
 * buffer, so a Write changes the samples that an earlier Read returned.
 */
#include "microphone/microphone.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "config/global.h"

namespace microphone {

logger::LoggerSync& log() {
  static logger::LoggerSync l("MICROPHONE", true);
  return l;
}

// Counts below 1 are raised to 1, so the buffer is never empty; 480 frames of 2 channels give 960
// samples.
AudioStream::AudioStream(std::unique_ptr<platform::PcmStream> s, int channels, int frames)
    : s_(std::move(s)),
      frames_(static_cast<std::size_t>(std::max(frames, 1))),
      buffer_(frames_ * static_cast<std::size_t>(std::max(channels, 1)), 0) {}

base::Error AudioStream::Abort() {
  return s_->Abort();
}
base::Error AudioStream::Stop() {
  return s_->Stop();
}

base::Error AudioStream::Close() {
  log().Info("Audio stream closing");
  // The result is dropped so that a failed stop does not keep the stream from being closed.
  s_->Stop();
  return s_->Close();
}

base::Result<std::span<const std::int16_t>> AudioStream::Read() {
  base::Result<std::span<const std::int16_t>> r;
  r.err = s_->Read(buffer_.data(), frames_);
  if (!r.err) r.value = buffer_;
  return r;
}

base::Error AudioStream::Write(std::span<const std::int16_t> data) {
  std::copy_n(data.begin(), std::min(data.size(), buffer_.size()), buffer_.begin());
  return s_->Write(buffer_.data(), frames_);
}

base::Error Initialize() {
  if (!config::global::GlobalLogPath.empty())
    log().SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  log().SetDefaultStyle();
  // ALSA prints its probing of every device to standard error; keep that off the console while
  // the library looks around, and give standard error back afterwards.
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // If either call fails, saved stays -1 and the library starts with its output visible. The
  // redirection is process-wide, so other threads' standard error is lost meanwhile too.
  int saved = devNull >= 0 ? ::dup(STDERR_FILENO) : -1;
  if (saved >= 0) ::dup2(devNull, STDERR_FILENO);
  base::Error err = platform::InitializePcm();
  if (saved >= 0) {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  if (devNull >= 0) ::close(devNull);
  if (err) return base::Error("portaudio init error: " + err.Text());
  log().Info("Microphone Initialized");
  return {};
}

base::Result<std::unique_ptr<Stream>> Open(int inputChannels, int outputChannels, double sampleRate, int frames) {
  base::Result<std::unique_ptr<Stream>> r;
  platform::PcmParams p{inputChannels, outputChannels, sampleRate, frames};
  auto s = platform::OpenPcmStream(p);
  if (s.err) {
    r.err = s.err;
    return r;
  }
  // The shared buffer is sized for the wider direction: 1 in, 2 out and 160 frames give 320
  // samples.
  r.value = std::make_unique<AudioStream>(std::move(s.value), std::max(inputChannels, outputChannels), frames);
  log().Infof("Audio stream opened: %d in, %d out, %.0f Hz, %d frames", inputChannels, outputChannels, sampleRate,
              frames);
  return r;
}

}  // namespace microphone
