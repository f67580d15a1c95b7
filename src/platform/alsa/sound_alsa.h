// ALSA playback for the prompts.
#pragma once

#include <string>

#include "platform/sound.h"

typedef struct _snd_pcm snd_pcm_t;

namespace platform::alsa {

class AlsaOutput : public SoundOutput {
 public:
  ~AlsaOutput() override;
  // Opens the named PCM ("default" on the board) at the prompts' format.
  static base::Result<std::unique_ptr<AlsaOutput>> Open(const std::string& device);

  base::Error Write(const std::int16_t* samples, std::size_t frames) override;
  void Drain() override;
  void Discard() override;

 private:
  explicit AlsaOutput(snd_pcm_t* pcm) : pcm_(pcm) {}
  snd_pcm_t* pcm_;
};

}  // namespace platform::alsa
