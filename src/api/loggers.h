// The API package's loggers: display client, cloud/bridge/main-engine requests, local server.
#pragma once

#include "logger/logger.h"

namespace api {

logger::LoggerSync& logUi();      // "UI"
logger::LoggerSync& logClient();  // "CLIENT"
logger::LoggerSync& logServer();  // "SERVER"

}  // namespace api
