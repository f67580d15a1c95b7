#include "platform/alsa/sound_alsa.h"

#include <alsa/asoundlib.h>

namespace platform::alsa {
namespace {

// Queued sound ahead of the speaker: long enough to ride out scheduling hiccups, short enough that
// a cut-off prompt is not heard long after (Discard drops it anyway).
constexpr unsigned kLatencyUs = 100000;

base::Error AlsaError(const std::string& op, int rc) {
  return base::Error(op + ": " + snd_strerror(rc));
}

}  // namespace

AlsaOutput::~AlsaOutput() {
  snd_pcm_close(pcm_);
}

base::Result<std::unique_ptr<AlsaOutput>> AlsaOutput::Open(const std::string& device) {
  base::Result<std::unique_ptr<AlsaOutput>> r;
  snd_pcm_t* pcm = nullptr;
  int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
  if (rc < 0) {
    r.err = AlsaError("open " + device, rc);
    return r;
  }
  rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, kSoundChannels, kSoundRate,
                          1 /* let ALSA convert where the card needs it */, kLatencyUs);
  if (rc < 0) {
    snd_pcm_close(pcm);
    r.err = AlsaError("set params " + device, rc);
    return r;
  }
  r.value.reset(new AlsaOutput(pcm));
  return r;
}

base::Error AlsaOutput::Write(const std::int16_t* samples, std::size_t frames) {
  while (frames > 0) {
    snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples, frames);
    if (n < 0) {
      // An underrun (the output idled between prompts) or a suspend: restart the stream.
      int rc = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
      if (rc < 0) return AlsaError("write", rc);
      continue;
    }
    samples += static_cast<std::size_t>(n) * kSoundChannels;
    frames -= static_cast<std::size_t>(n);
  }
  return {};
}

void AlsaOutput::Drain() {
  snd_pcm_drain(pcm_);
  snd_pcm_prepare(pcm_);
}

void AlsaOutput::Discard() {
  snd_pcm_drop(pcm_);
  snd_pcm_prepare(pcm_);
}

}  // namespace platform::alsa
