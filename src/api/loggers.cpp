#include "api/loggers.h"

namespace api {

logger::LoggerSync& logUi() {
  static auto* l = new logger::LoggerSync("UI", false);  // outlives detached tasks at exit
  return *l;
}
logger::LoggerSync& logClient() {
  static auto* l = new logger::LoggerSync("CLIENT", false);  // outlives detached tasks at exit
  return *l;
}
logger::LoggerSync& logServer() {
  static auto* l = new logger::LoggerSync("SERVER", false);  // outlives detached tasks at exit
  return *l;
}

}  // namespace api
