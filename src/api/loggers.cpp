#include "api/loggers.h"

namespace api {

logger::LoggerSync& logUi() {
  static logger::LoggerSync l("UI", false);
  return l;
}
logger::LoggerSync& logClient() {
  static logger::LoggerSync l("CLIENT", false);
  return l;
}
logger::LoggerSync& logServer() {
  static logger::LoggerSync l("SERVER", false);
  return l;
}

}  // namespace api
