// Raw bytes to the local server's socket, then a half-close: the server must end the connection
// promptly (answered or refused), stay alive, and still answer a ping on a new connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "api/server.h"
#include "tests/api_server/raw_client.h"

namespace {

struct Served {
  api::ApiServer server;
  std::thread thread;
  int port = 0;
  Served() {
    if (server.Bind("127.0.0.1:0")) std::abort();
    port = server.Port();
    thread = std::thread([this] { server.Serve(); });
  }
  ~Served() {
    server.Stop();
    thread.join();
  }
};

// A connection from this side; a connect refused for a moment by the client's own resources (ports
// in TIME-WAIT after thousands of runs) is tried again, a server gone for good is not found in a second.
void Connect(std::optional<rawhttp::Client>& c, int port) {
  for (int i = 0; i < 100; ++i) {
    c.emplace(port);
    if (c->Connected()) return;
    c.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Served served;
  using std::chrono::milliseconds;
  {
    std::optional<rawhttp::Client> c;
    Connect(c, served.port);
    c->Send(std::string(reinterpret_cast<const char*>(data), size));
    c->ShutWrite();
    if (!c->ClosedWithin(milliseconds(5000))) std::abort();  // a half-closed client is never left hanging
  }
  // The server still answers a ping. The runs before may have left it at its per-address
  // connection limit for a moment (it sheds idle connections to make room), so a ping that was
  // shed is asked again; a server that stopped answering fails every one.
  for (int attempt = 0;; ++attempt) {
    std::optional<rawhttp::Client> ping;
    Connect(ping, served.port);
    ping->Send("GET /api/v1/gate/ping HTTP/1.1\r\n\r\n");
    auto a = ping->Read(milliseconds(5000));
    if (a && a->status == 200) break;
    if (attempt == 20) std::abort();
    std::this_thread::sleep_for(milliseconds(50));
  }
  return 0;
}
