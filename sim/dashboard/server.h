// The dashboard's web server on 127.0.0.1: the page at "/", the event stream at "/events" and
// the person's actions at "POST /action".
#pragma once

#include <cstdint>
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

// A stretch of what a gate's loudspeaker played, as a WAV file; an error when there is none.
using SoundSource =
    std::function<base::Result<std::string>(const std::string& gate, std::uint64_t firstFrame, std::uint64_t frames)>;

// The page itself, built into the binary.
const std::string& PageHtml();

class Server {
 public:
  // sound may be empty: the page then gets no sound to play.
  Server(EventHub& hub, ActionHandler onAction, SoundSource sound = {});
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
  SoundSource sound_;
  std::unique_ptr<httplib::Server> http_;
  std::thread task_;
  int port_ = 0;
};

}  // namespace sim::dashboard
