#include "base/jitter.h"

#include <mutex>
#include <random>

namespace base {

std::chrono::milliseconds Jitter(std::chrono::milliseconds upTo) {
  if (upTo.count() <= 0) return std::chrono::milliseconds(0);
  // Seeded once per process from the system's entropy, so two gates never share a sequence.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<std::chrono::milliseconds::rep> pick(0, upTo.count() - 1);
  std::lock_guard<std::mutex> lk(mu);
  return std::chrono::milliseconds(pick(gen));
}

std::chrono::milliseconds Jittered(std::chrono::milliseconds period) {
  const auto tenth = period / 10;
  return period - tenth + Jitter(2 * tenth + std::chrono::milliseconds(1));
}

}  // namespace base
