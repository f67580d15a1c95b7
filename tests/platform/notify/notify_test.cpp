// The notify datagrams against a real unix datagram socket standing in for the service manager.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/sdnotify.h"

namespace {

// A bound datagram socket; `abstract` binds in the abstract namespace.
class Listener {
 public:
  Listener(const std::string& name, bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // An abstract name starts with a NUL byte. The struct is zeroed, so copying from index 1
    // leaves that byte in place.
    std::memcpy(a.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    // The length covers just the bytes in use. In an abstract name trailing zeros would count as
    // part of the name, and the sender's address would no longer match.
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0);
    // EXPECT, because ASSERT can't be used in a constructor. Binding happens here, so a datagram
    // sent before Next is called waits in the socket's queue.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  }
  ~Listener() { ::close(fd_); }
  // The next datagram, or "" when none came within the deadline.
  std::string Next(int ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return "";
    char buf[256];
    // One receive takes one whole datagram, so messages can't run together.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
};

class NotifyTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process; a variable left set would leak into the next
  // test.
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
};

TEST_F(NotifyTest, DeliversToPathAndAbstractSockets) {
  // The process id keeps test runs going on at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("notify_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "notify.sock").string();
  {
    // The inner block closes this socket before the abstract one is tried.
    Listener l(path, false);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ASSERT_FALSE(platform::Notify("READY=1"));
    EXPECT_EQ(l.Next(), "READY=1");
  }
  std::string abstractName = "manless-notify-" + std::to_string(::getpid());
  // The listener gets the bare name; in the variable a leading @ stands for the NUL byte.
  Listener l(abstractName, true);
  ::setenv("NOTIFY_SOCKET", ("@" + abstractName).c_str(), 1);
  ASSERT_FALSE(platform::Notify("WATCHDOG=1"));
  EXPECT_EQ(l.Next(), "WATCHDOG=1");
  std::filesystem::remove_all(dir);
}

TEST_F(NotifyTest, AbsentVariableIsNoOpAndBadNamesAreErrors) {
  ::unsetenv("NOTIFY_SOCKET");
  // Running without a service manager is normal, so an unset variable gives no error.
  EXPECT_FALSE(platform::Notify("READY=1"));
  ::setenv("NOTIFY_SOCKET", "relative/path", 1);
  // The name has to begin with / or @.
  EXPECT_TRUE(platform::Notify("READY=1"));
  ::setenv("NOTIFY_SOCKET", "/nonexistent/dir/notify.sock", 1);
  EXPECT_TRUE(platform::Notify("READY=1"));
  ::setenv("NOTIFY_SOCKET", ("/" + std::string(200, 'x')).c_str(), 1);
  // 201 characters don't fit the address's path field, which holds 108 bytes on Linux; the name
  // must be refused, not cut.
  EXPECT_TRUE(platform::Notify("READY=1"));
}

TEST_F(NotifyTest, WatchdogPeriodFromEnvironment) {
  std::string self = std::to_string(::getpid());
  // The period is in microseconds, so 20000000 is 20 s. It applies when no process id is given or
  // the id is our own; another id, or a value that isn't wholly a positive number, gives 0.
  struct Case {
    const char* usec;
    const char* pid;  // nullptr: unset; "self": this process
    long long want;
  } cases[] = {
      {nullptr, nullptr, 0},
      {"20000000", nullptr, 20000000},
      {"20000000", "self", 20000000},
      {"20000000", "1", 0},
      {"abc", nullptr, 0},
      {"-5", nullptr, 0},
      {"12x", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    // A null entry removes the variable, so a case doesn't inherit the value set by the one
    // before.
    if (c.usec)
      ::setenv("WATCHDOG_USEC", c.usec, 1);
    else
      ::unsetenv("WATCHDOG_USEC");
    // The own id is known only at run time, so the table holds a placeholder that is swapped here.
    if (c.pid)
      ::setenv("WATCHDOG_PID", std::strcmp(c.pid, "self") == 0 ? self.c_str() : c.pid, 1);
    else
      ::unsetenv("WATCHDOG_PID");
    EXPECT_EQ(platform::WatchdogPeriod().count(), c.want)
        << (c.usec ? c.usec : "(unset)") << " pid " << (c.pid ? c.pid : "(unset)");
  }
}

}  // namespace
