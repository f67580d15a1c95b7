// PortAudio blocking streams on the default devices.
#pragma once

#include <memory>

#include "platform/pcm.h"

namespace platform::portaudio {

// PortAudio's own text when preparing it fails.
base::Error Initialize();
base::Result<std::unique_ptr<PcmStream>> Open(const PcmParams& p);

}  // namespace platform::portaudio
