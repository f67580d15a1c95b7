#include "audio/ipl.h"

#include <chrono>
#include <thread>

#include "audio/audio.h"
#include "audio/prompts.h"

namespace audio {

std::function<void(const std::string&)> audioRun = Run;

std::string NumberToSpeech(const std::string& element) {
  return std::string(kPromptIplFolder) + element + ".mp3";
}

void PlayIPLAmount(const std::vector<std::string>& amount, logger::LoggerSync& log) {
  audioRun(kPromptIplPaymentDue);
  if (amount.empty()) {
    log.Error("No IPL amount to play");
    return;
  }
  for (const auto& element : amount) {
    std::string path = NumberToSpeech(element);
    log.Infof("Playing IPL amount: %s", path);
    audioRun(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace audio
