// Shared run-time values, set once by the program entry before any logger writes a file.
#pragma once

#include <string>

namespace config::global {

extern std::string GlobalGateID;
extern std::string GlobalLogPath;     // "./log_files"
extern std::string GlobalSTILogPath;  // "./log_STI"

}  // namespace config::global
