// The one log of security events: refused requests, signature failures, access-file problems,
// changes of the back-office or update addresses. All at warning level under one tag, so an
// operator finds every one of them with `grep SECURITY`.
#pragma once

#include "logger/logger.h"

namespace security {

logger::LoggerSync& Log();  // "SECURITY"

}  // namespace security
