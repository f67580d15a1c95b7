// The dashboard's web server on 127.0.0.1: the page at "/", the event stream at "/events" and
// the person's actions at "POST /action".
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/error.h"
#include "sim/dashboard/event_hub.h"

namespace httplib {
class Server;
}

namespace sim::dashboard {

// Carries out one action from the page; answers {"ok": true, ...} or {"ok": false, "error": ...}.
using ActionHandler = std::function<nlohmann::json(const nlohmann::json& action)>;

// The page itself, built into the binary.
const std::string& PageHtml();

class Server {
 public:
  Server(EventHub& hub, ActionHandler onAction);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port) on a task of its own.
  base::Error Start(int port = 0);
  // Ends every stream, then the server; waits for its task.
  void Stop();
  int Port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:<port>/"

 private:
  EventHub& hub_;
  ActionHandler onAction_;
  std::unique_ptr<httplib::Server> http_;
  std::thread task_;
  int port_ = 0;
};

}  // namespace sim::dashboard
