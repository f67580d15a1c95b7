#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Output beyond this is dropped; the child is still drained so it never blocks on a full pipe.
constexpr size_t kMaxOutput = 1 << 20;

}  // namespace

base::Result<CommandOutput> ProcessRunner::Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  base::Result<CommandOutput> r;
  if (argv.empty() || argv[0].empty()) {
    r.err = base::Error("exec: no command");
    return r;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.err = base::Error(ErrnoText("pipe"));
    return r;
  }
  // Built before fork: the child may only call async-signal-safe functions.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    r.err = base::Error(ErrnoText("fork"));
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::execvp(args[0], args.data());
    const char msg[] = "exec failed\n";
    (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(fds[1]);

  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer closed: the child has ended or closed its output
    if (r.value.output.size() < kMaxOutput) r.value.output.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    r.err = base::Error("exec: " + argv[0] + ": time limit exceeded, killed");
    return r;
  }
  if (WIFEXITED(status)) {
    r.value.exitStatus = WEXITSTATUS(status);
    if (r.value.exitStatus == 127 && r.value.output == "exec failed\n") {
      r.err = base::Error("exec: \"" + argv[0] + "\": executable file not found or not runnable");
    } else if (r.value.exitStatus != 0) {
      r.err = base::Error("exit status " + std::to_string(r.value.exitStatus));
    }
  } else {
    r.value.exitStatus = -1;
    r.err = base::Error("signal: " + std::to_string(WTERMSIG(status)));
  }
  return r;
}

std::shared_ptr<CommandRunner> NewProcessRunner() {
  return std::make_shared<ProcessRunner>();
}

}  // namespace platform
