// The IPL announcement: the "payment due" prompt, then one prompt per element of the amount.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace audio {

// How the announcement plays a file; Run unless replaced (tests record instead).
extern std::function<void(const std::string&)> audioRun;

// "./media/ipl/" + element + ".mp3".
std::string NumberToSpeech(const std::string& element);

// Plays everything on the caller's thread, 100 ms apart; logs on `log` (the caller's module).
void PlayIPLAmount(const std::vector<std::string>& amount, logger::LoggerSync& log);

}  // namespace audio
