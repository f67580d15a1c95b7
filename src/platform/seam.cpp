/*
 * Reads the simulation folder once, on first use, and prefixes paths with it; later environment
 * changes have no effect.
 */
#include "platform/seam.h"

#include <cstdlib>

namespace platform {

const std::string& SimDir() {
  static const std::string dir = [] {
    const char* v = std::getenv("MANLESS_SIM_DIR");
    return std::string(v ? v : "");
  }();
  return dir;
}

std::string Rooted(const std::string& absolutePath) {
  if (SimDir().empty()) return absolutePath;
  return SimDir() + absolutePath;
}

}  // namespace platform
