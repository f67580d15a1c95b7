// The IPL announcement: the "payment due" prompt, then one prompt per element of the amount.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace audio {

// How the announcement plays a file; Run unless replaced (tests record instead).
extern std::function<void(const std::string&)> audioRun;

// Whether an announcement element is a plain file name: letters, digits, "_" and "-" only.
bool IsPlainName(const std::string& element);

// "./media/ipl/" + element + ".mp3".
std::string NumberToSpeech(const std::string& element);

// Plays everything on the caller's thread, 100 ms apart; logs on `log` (the caller's module). An
// element that is not a plain name is logged and skipped.
void PlayIPLAmount(const std::vector<std::string>& amount, logger::LoggerSync& log);

}  // namespace audio
