// Which backends this process uses: the real hardware, or the simulated twins in the folder named
// by MANLESS_SIM_DIR (which also re-roots the fixed absolute paths).
#pragma once

#include <string>

namespace platform {

// The simulation folder, or empty on real hardware.
const std::string& SimDir();

// A fixed absolute path of the real system, re-rooted under the simulation folder when simulated.
std::string Rooted(const std::string& absolutePath);

}  // namespace platform
