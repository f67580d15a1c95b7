// The transport in a process of its own with a lowered descriptor limit, for the transport tests:
//   server_fd_child SOFT_LIMIT HEAD_DEADLINE_MS [CERT KEY]
// prints the port it serves on 127.0.0.1 as a line, then serves until it is killed; 127.0.0.1 may
// take the reserved slots.
// Routes: /ping answered on the loop; /grab opens /dev/null until the descriptors run out and keeps
// them (the rest of a controller taking its reserve); /files opens up to 100 files and closes them
// again, answering how many opened (a printer check, a record write); /wait holds its worker for
// 5 s (a request under way that cannot give its slot); /big answers 8 MiB. Anything else: its
// path. With CERT and KEY it speaks TLS. SIGPIPE keeps its default: a write to a closed socket
// would end the process, as it would a controller's.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/server_http.h"

using namespace api::httpserver;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return 2;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::strtoul(argv[1], nullptr, 10);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 3;
  Limits limits;
  limits.head = std::chrono::milliseconds(std::strtol(argv[2], nullptr, 10));
  std::vector<int> held;  // only /grab touches it, on the loop
  Server server(
      [](const std::string&, const std::string& path) {
        Plan p;
        p.maxBody = 1024;
        p.onLoop = path == "/ping" || path == "/grab";  // /grab on the loop: no worker races it
        return p;
      },
      [&](const Request& r) {
        if (r.path == "/grab") {
          for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
          return Response{200, "text/plain", std::to_string(held.size())};
        }
        if (r.path == "/files") {
          std::vector<int> fds;
          for (int fd; fds.size() < 100 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
          for (int fd : fds) ::close(fd);
          return Response{200, "text/plain", std::to_string(fds.size())};
        }
        if (r.path == "/wait") std::this_thread::sleep_for(std::chrono::seconds(5));
        if (r.path == "/big") return Response{200, "text/plain", std::string(8 << 20, 'x')};
        return Response{200, "text/plain", r.path};
      },
      limits);
  server.SetReserved([](const std::string& peer) { return peer == std::string("\x7f\x00\x00\x01", 4); });
  if (argc == 5 && server.UseTls(argv[3], argv[4])) return 6;
  if (server.Bind("127.0.0.1", 0)) return 4;
  std::printf("%d\n", server.Port());
  std::fflush(stdout);
  // The parent reads the port only: the server's log lines go nowhere rather than into a closed pipe.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  return server.Serve() ? 5 : 0;
}
