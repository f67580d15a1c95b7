#include "security/security_log.h"

namespace security {

logger::LoggerSync& Log() {
  static auto* l = new logger::LoggerSync("SECURITY", false);  // outlives detached tasks at exit
  return *l;
}

}  // namespace security
