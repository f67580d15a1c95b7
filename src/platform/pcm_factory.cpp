/*
 * Chooses between the simulated and the PortAudio stream; both functions test for the simulation
 * folder, so a simulated run does not need PortAudio to be initialised.
 */
#include "platform/pcm.h"
#include "platform/portaudio/pcm_portaudio.h"
#include "platform/seam.h"
#include "platform/sim/pcm_sim.h"

namespace platform {

base::Error InitializePcm() {
  if (!SimDir().empty()) return {};
  return portaudio::Initialize();
}

base::Result<std::unique_ptr<PcmStream>> OpenPcmStream(const PcmParams& p) {
  if (!SimDir().empty()) {
    base::Result<std::unique_ptr<PcmStream>> r;
    r.value = std::make_unique<sim::SimPcmStream>(SimDir(), p);
    return r;
  }
  return portaudio::Open(p);
}

}  // namespace platform
