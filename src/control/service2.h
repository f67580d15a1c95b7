// The service-2 socket client: one JSON request and one JSON answer per unix-socket connection.
// "csv" reads or sets the state word that keeps the controller and service 2 from using the
// failed-transaction file at the same time; "ping" asks whether service 2 is idle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "logger/logger.h"

namespace control {

inline constexpr const char* kService2Socket = "/tmp/manless_uds/uds.sock";

struct UdsRequestDataType {
  std::string GateType;      // "gate_type"
  std::int64_t Hour = 0;     // "hour"
  std::int64_t Minutes = 0;  // "minutes"
  std::string CsvState;      // "csv_state"
};

struct UdsRequestPayload {
  std::string Command;      // "command"
  UdsRequestDataType Data;  // "data"
};

struct UdsResponsePayload {
  bool Success = false;  // "status"
  std::string Message;   // "message"
  std::string Version;   // "data"."version"
  std::string State;     // "data"."state"
  std::string CsvState;  // "data"."csv_state"
  std::string GateType;  // "data"."gate_type"
};

// One answer as read from the socket: bytes that are not a JSON object, and members of another
// type, read as their zero values.
UdsResponsePayload ParseAnswer(const std::string& bytes);

struct Service2Timing {
  std::chrono::milliseconds exchangeLimit{1000};  // connect, write and read together
  std::chrono::milliseconds pollPeriod{250};      // between reads of a busy state word
  std::chrono::milliseconds waitLimit{30000};     // the whole wait for "idle"
};

class ManlessService2 {
 public:
  // socketPath empty: the fixed socket, re-rooted under the simulation folder when simulated.
  explicit ManlessService2(logger::LoggerSync& log, std::string socketPath = {}, Service2Timing timing = {});

  base::Result<UdsResponsePayload> cmd(const std::string& command, const std::string& gateType, std::int64_t hours,
                                       std::int64_t minutes);
  base::Result<UdsResponsePayload> SetGetCsvState(const std::string& csvState);
  // Returns once the state word reads "idle", after the fourth failed exchange (an answer without
  // a state word counts as one), after waitLimit, or when cancelled() turns true (checked every
  // round).
  void CsvStateWait(const std::function<bool()>& cancelled = {});

  const std::string& SocketPath() const { return path_; }

 private:
  base::Result<UdsResponsePayload> exchange(const UdsRequestPayload& req);  // counted in the metrics
  base::Result<UdsResponsePayload> exchangeOnce(const UdsRequestPayload& req);
  logger::LoggerSync& log_;
  std::string path_;
  Service2Timing timing_;
};

}  // namespace control
