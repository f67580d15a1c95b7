// A stand-in for the gate's display service: a real HTTP server on 127.0.0.1 that accepts the
// screen, indicator and restart requests and records each one. Tests and the site simulator read
// the recording; a fault switch makes it answer with an error or hold requests unanswered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace sim {

struct ScreenRequest {
  std::string path;
  std::string method;
  std::string contentType;
  std::string body;
  // The body decoded: the JSON object of a screen, the fields of a form (as texts), or null.
  nlohmann::json json;
  std::chrono::system_clock::time_point at;
};

enum class DisplayFault {
  None,   // answer 200 with an empty JSON object
  Error,  // answer 500
  Hang,   // hold the request unanswered until the fault is cleared or the server stops
};

class DisplayStandIn {
 public:
  DisplayStandIn();
  ~DisplayStandIn();
  DisplayStandIn(const DisplayStandIn&) = delete;
  DisplayStandIn& operator=(const DisplayStandIn&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port). Start again after Stop to bring a "down"
  // display back on the same port.
  base::Error Start(int port = 0);
  void Stop();
  bool Running() const;
  int Port() const;
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

  // onlyPath: the fault hits requests to that path alone ("/alert"); empty: every request.
  void SetFault(DisplayFault f, std::string onlyPath = "");

  std::vector<ScreenRequest> Requests() const;
  std::vector<ScreenRequest> RequestsTo(const std::string& path) const;
  // The last request to one of the six screen paths.
  std::optional<ScreenRequest> LastScreen() const;
  void Clear();

  // Waits until pred holds over the recording, or the deadline passes; returns pred's last value.
  bool WaitFor(const std::function<bool(const std::vector<ScreenRequest>&)>& pred,
               std::chrono::milliseconds deadline) const;
  // Waits until at least n requests were recorded.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds deadline) const;
  // Waits until a request to path carried this "message".
  bool WaitScreen(const std::string& path, const std::string& message, std::chrono::milliseconds deadline) const;

  // The last screen as a few readable lines: path, mode, advertisements, then its own members.
  std::string Summary() const;

  static bool IsScreenPath(const std::string& path);

 private:
  void record(ScreenRequest r);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ScreenRequest> requests_;
  DisplayFault fault_ = DisplayFault::None;
  std::string faultPath_;
  bool stopping_ = false;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

// Readable summary of one screen request.
std::string SummarizeScreen(const ScreenRequest& r);

}  // namespace sim
