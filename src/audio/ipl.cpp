/*
 * Speaks an announcement by playing prompt files one after another through the replaceable
 * audioRun; each element must pass IsPlainName before NumberToSpeech builds a path from it.
 */
#include "audio/ipl.h"

#include <chrono>
#include <thread>

#include "audio/audio.h"
#include "audio/prompts.h"

namespace audio {

std::function<void(const std::string&)> audioRun = Run;

// Leaving out "." and "/" refuses an element such as "../x", and the length limit lets 64
// characters through but not 65.
bool IsPlainName(const std::string& element) {
  if (element.empty() || element.size() > 64) return false;
  for (char ch : element) {
    bool ok =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

std::string NumberToSpeech(const std::string& element) {
  return std::string(kPromptIplFolder) + element + ".mp3";
}

void PlayIPLAmount(const std::vector<std::string>& amount, logger::LoggerSync& log) {
  audioRun(kPromptIplPaymentDue);
  // With an empty amount the payment prompt above has still been played; only the elements are
  // left out.
  if (amount.empty()) {
    log.Error("No IPL amount to play");
    return;
  }
  for (const auto& element : amount) {
    // The names come from the cloud: never let one reach outside the prompt folder.
    if (!IsPlainName(element)) {
      log.Errorf("IPL amount %q is not a plain name, skipped", element);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::string path = NumberToSpeech(element);
    log.Infof("Playing IPL amount: %s", path);
    audioRun(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace audio
