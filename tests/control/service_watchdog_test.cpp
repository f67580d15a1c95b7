// The liveness reports: sent while the probe holds, withheld while it fails; the loopback probe
// against a real local control server.
#include "control/service_watchdog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "api/server.h"
#include "logger/task.h"
#include "tests/support/wait.h"

namespace {

// Plays the service manager's side of the notify protocol. It has to exist before the watchdog
// under test, which finds it through the process-wide NOTIFY_SOCKET variable.
class NotifySocket {
 public:
  NotifySocket() {
    name_ = "manless-wd-" + std::to_string(::getpid());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which puts the name in Linux's abstract namespace, so
    // no file is left behind. The "@" in the variable stands for that zero byte.
    std::memcpy(a.sun_path + 1, name_.data(), name_.size());
    // The length ends right after the name, since in an abstract address trailing zeros would
    // count as part of it.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), offsetof(sockaddr_un, sun_path) + 1 + name_.size()), 0);
    ::setenv("NOTIFY_SOCKET", ("@" + name_).c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  // Counts the WATCHDOG=1 datagrams arriving within ms.
  int CountFor(int ms) {
    int n = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // Recomputed on each pass, so arriving datagrams cannot stretch the window.
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return n;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) != 1) return n;
      char buf[64];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got > 0 && std::string(buf, static_cast<size_t>(got)) == "WATCHDOG=1") ++n;
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
};

TEST(ServiceWatchdogTest, ReportsOnlyWhileProbeHolds) {
  NotifySocket sock;
  std::atomic<bool> alive{true};
  control::ServiceWatchdog wd(std::chrono::milliseconds(100), [&] { return alive.load(); });
  // Four periods fit into 400ms; asking for two leaves room for a slow machine.
  EXPECT_GE(sock.CountFor(400), 2);
  alive = false;
  sock.CountFor(100);  // a report already under way
  EXPECT_EQ(sock.CountFor(400), 0);
  alive = true;
  EXPECT_GE(sock.CountFor(400), 1);
  wd.Stop();
  // Empties the socket of reports sent before Stop, so the next count sees only later ones.
  sock.CountFor(100);
  EXPECT_EQ(sock.CountFor(300), 0);
}

TEST(ServiceWatchdogTest, ZeroPeriodStartsNothing) {
  std::atomic<int> probes{0};
  {
    control::ServiceWatchdog wd(std::chrono::microseconds(0), [&] { return ++probes > 0; });
  }
  // Read after the destructor has run, so a late probe would be counted too.
  EXPECT_EQ(probes.load(), 0);
}

TEST(ServiceWatchdogTest, LoopbackProbeFollowsTheServer) {
  auto server = api::NewApiServer();
  ASSERT_FALSE(server->Bind("127.0.0.1:0"));
  int port = server->Port();
  std::thread serving = logger::Spawn("serve", [&] { server->Serve(); });
  for (const char* host : {"127.0.0.1", "0.0.0.0", ""}) {
    // The serving thread may not be accepting yet, hence the retries. The wildcard and empty hosts
    // must reach the server as well.
    EXPECT_TRUE(support::WaitUntil([&] { return control::LocalServerAnswers(host, port, std::chrono::seconds(1)); }))
        << host;
  }
  server->Stop();
  serving.join();
  EXPECT_FALSE(control::LocalServerAnswers("127.0.0.1", port, std::chrono::seconds(1)));
}

}  // namespace
