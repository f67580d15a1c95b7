// How much slower this build runs than a plain one: sanitizer builds take several times longer for
// the same work, so a wait for an effect (in a test or a scenario of the simulated site) is
// stretched by this much. A plain build waits exactly as long as it says.
#pragma once

#include <chrono>

namespace sim {

inline constexpr int kBuildSlowdown =
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    4;
#else
    1;
#endif

// A deadline for an effect, stretched for a slow build.
constexpr std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
  return d * kBuildSlowdown;
}

}  // namespace sim
