// The transport of the local control server: HTTP/1.1 on one epoll loop. The loop accepts, reads,
// parses (Debian's http_parser) and writes every connection; a complete request runs on a small
// pool of worker threads. A slow or idle client costs a socket and a buffer, never a thread, and
// each request has a deadline for its head and for the whole of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace api::httpserver {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target without its query
  std::string contentType;
  std::string authorization;  // the Authorization header as sent
  std::string peer;           // the peer's address, raw: 4 bytes (IPv4) or 16 (IPv6)
  std::string body;
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
};

// What the routes say about a request once its head is in.
struct Plan {
  bool readBody = true;  // false: a body on the wire is consumed and dropped
  size_t maxBody = 0;    // a longer body is refused with 413
  bool onLoop = false;   // answers that never wait run on the loop itself, ahead of the workers
  // An answer decided from the head alone (a request refused for its peer or credentials): its
  // body is dropped unread and no handler runs.
  std::optional<Response> answer;
};

struct Limits {
  std::chrono::milliseconds head{5000};      // from the previous answer (or accept) to the end of the head
  std::chrono::milliseconds request{30000};  // from the same start to the end of the body
  std::chrono::milliseconds write{30000};    // to hand an answer to a client that does not read
  size_t bodyBudget = 16 * 1024 * 1024;      // bytes of bodies held at once, received or in a handler
  size_t largeBody = 256 * 1024;             // from this size on a body counts as large
  size_t largeAtOnce = 2;                    // large bodies handled (decoded) at the same time
  size_t maxWorkers = 32;
  // Connections served at once. Serve lowers it to what the descriptor limit leaves after a
  // reserve that connections never take (see ConnectionCap). At the cap the longest-idle
  // connection makes room for a new one.
  size_t maxConnections = 1024;
  // Connections one peer address may hold; at most a quarter of the cap.
  size_t maxPerPeer = 256;
  // Slots of the cap that only reserved addresses (the operators') may take, at most an eighth of it.
  size_t reservedSlots = 16;
};

// The connections a process with a descriptor limit of `softLimit` may serve: `wanted`, but never
// more than the limit less a reserve (a quarter of it, at least 128) for devices, records, logs,
// outgoing requests and child processes.
size_t ConnectionCap(size_t wanted, size_t softLimit);

class Server {
 public:
  using Planner = std::function<Plan(const std::string& method, const std::string& path)>;
  // Given a request's head (method, path, content type, authorization, peer; no body yet): an
  // answer that refuses it, or nothing to let it through.
  using Guard = std::function<std::optional<Response>(const Request& head)>;
  using Handler = std::function<Response(const Request&)>;
  // Whether a peer address (raw, 4 or 16 bytes) may take the reserved slots.
  using Reserved = std::function<bool(const std::string& peer)>;

  Server(Planner planner, Handler handler, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before Serve(): every request whose head the guard answers gets that answer.
  void SetGuard(Guard guard);
  // Set before Serve(): the addresses the reserved slots are kept for (none without it).
  void SetReserved(Reserved reserved);
  // Set before Serve(): serve HTTPS (TLS 1.2 and 1.3 only) with this certificate chain and key
  // (PEM files). A handshake counts against the head deadline and the caps like a head. The
  // error names the file that does not load.
  base::Error UseTls(const std::string& certFile, const std::string& keyFile);
  bool Tls() const;

  // Binds and listens; the error text says why ("cannot bind 0.0.0.0:8080: Address already in use").
  base::Error Bind(const std::string& host, int port);
  bool Bound() const;
  int Port() const;

  // Serves on the calling thread until Stop(); returns once every worker has finished its request.
  base::Error Serve();
  // Safe from any thread, also before Serve() starts (it then returns at once).
  void Stop();

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

// The reason phrase of a status code.
const char* StatusText(int status);

}  // namespace api::httpserver
