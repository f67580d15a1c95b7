// Random offsets for the loops that call the back office on a timer. Gates that start together
// (a site's power coming back) or retry together (a back office back from an outage) would
// otherwise call it in the same instant for as long as they run; each process draws its own.
#pragma once

#include <chrono>

namespace base {

// A pause drawn uniformly from [0, upTo); zero when upTo is not positive.
std::chrono::milliseconds Jitter(std::chrono::milliseconds upTo);

// period, longer or shorter by up to a tenth, drawn anew for each call: loops that started in
// step drift apart within minutes, while each keeps its period on average.
std::chrono::milliseconds Jittered(std::chrono::milliseconds period);

}  // namespace base
