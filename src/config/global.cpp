/*
 * Defines the shared gate id and the default log directories.
 */
#include "config/global.h"

namespace config::global {

std::string GlobalGateID;
std::string GlobalLogPath = "./log_files";
std::string GlobalSTILogPath = "./log_STI";

}  // namespace config::global
