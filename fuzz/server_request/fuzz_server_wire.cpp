// Raw bytes to the local server's socket, then a half-close: the server must end the connection
// promptly (answered or refused), stay alive, and still answer a ping on a new connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Served served;
  using std::chrono::milliseconds;
  {
    rawhttp::Client c(served.port);
    if (!c.Connected()) std::abort();
    c.Send(std::string(reinterpret_cast<const char*>(data), size));
    c.ShutWrite();
    if (!c.ClosedWithin(milliseconds(5000))) std::abort();  // a half-closed client is never left hanging
  }
  rawhttp::Client ping(served.port);
  ping.Send("GET /api/v1/gate/ping HTTP/1.1\r\n\r\n");
  auto a = ping.Read(milliseconds(5000));
  if (!a || a->status != 200) std::abort();
  return 0;
}
