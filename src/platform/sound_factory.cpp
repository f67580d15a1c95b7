#include <filesystem>

#include "platform/alsa/sound_alsa.h"
#include "platform/seam.h"
#include "platform/sim/sound_sink.h"
#include "platform/sound.h"

namespace platform {

base::Result<std::unique_ptr<SoundOutput>> OpenSoundOutput() {
  base::Result<std::unique_ptr<SoundOutput>> r;
  if (!SimDir().empty()) {
    // A simulated gate can be given no speaker, to exercise the start-up's help request.
    std::error_code ec;
    if (std::filesystem::exists(SimDir() + "/speaker.absent", ec)) {
      r.err = base::Error("open default: No such file or directory");
      return r;
    }
    // ...or the machine's own sound card, where one is emulated (the system test's virtual machine).
    if (!std::filesystem::exists(SimDir() + "/speaker.alsa", ec)) {
      r.value = std::make_unique<sim::PacedSink>(SimDir(), false);
      return r;
    }
  }
  auto a = alsa::AlsaOutput::Open("default");
  r.err = a.err;
  r.value = std::move(a.value);
  return r;
}

}  // namespace platform
