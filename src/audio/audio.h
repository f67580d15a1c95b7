// The prompt player: one MP3 prompt at a time on the sound output; a newer prompt cuts off the one
// still playing. Prompts are never queued.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "logger/logger.h"
#include "platform/sound.h"

namespace audio {

// The display client's alert: (message, custom code, icon) → error.
using AlertFunc = std::function<base::Error(const std::string&, const std::string&, const std::string&)>;

// The module's logger, tagged "AUDIO".
logger::LoggerSync& log();

// Opens this process's sound output (ALSA, or the paced sink of the simulation folder). On
// failure alerts "Speaker tidak terhubung" with code "716", logs and returns the error; every
// later Run is then skipped.
base::Error Initialize(AlertFunc ui);
// The same over an output opened by the caller (tests give the paced sink).
base::Error InitializeWith(AlertFunc ui, base::Result<std::unique_ptr<platform::SoundOutput>> opened);

// Plays the MP3 file at `file` and returns when it ended, was cut off by a newer Run, or failed.
// Failures are logged, never returned.
void Run(const std::string& file);

// Stops the output context (tests; the controller keeps it for the life of the process).
void Close();

}  // namespace audio
