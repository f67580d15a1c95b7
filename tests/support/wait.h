// Shared test support: waiting for an effect with a deadline, and time texts relative to now.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/timetext.h"
#include "sim/common/build_speed.h"

namespace support {

// Deadlines for an effect, stretched for a slow build (see sim/common/build_speed.h).
using sim::kBuildSlowdown;
using sim::Scaled;

// Polls cond every `period` until it holds or `limit` has passed; returns its last value.
template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
               std::chrono::milliseconds period = std::chrono::milliseconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(period);
  }
  return cond();
}

// The gate's time text of now shifted by `offset` (a parking stay in the past, say).
inline std::string TimeText(std::chrono::system_clock::duration offset = {}) {
  return base::TimeStr(std::chrono::system_clock::now() + offset);
}

}  // namespace support
