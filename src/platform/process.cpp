/*
 * Runs a command as a child process, collects its two output streams through pipes and turns its
 * end into a status and an error. ProcessRunner::RunBounded prepares the arguments, forks, polls
 * until both pipes close, the deadline passes or the output grows too large, and then reaps the
 * child. Run is the same with the default bound. The base class's RunBounded works the other way
 * round, calling Run and checking the size afterwards, which suits runners that implement only
 * Run.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Written by the child when execvp returns. The parent compares the whole of standard error with
// it, to tell a failed exec from a program that itself exits with 127.
constexpr const char kExecFailed[] = "exec failed\n";

base::Error OutputExceeds(const std::string& program, size_t maxOutput) {
  return base::Error("exec: " + program + ": output exceeds " + std::to_string(maxOutput) + " bytes, killed");
}

}  // namespace

base::Result<CommandOutput> CommandRunner::RunBounded(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds limit, size_t maxOutput) {
  auto r = Run(argv, limit);
  if (r.value.output.size() > maxOutput) {
    r.value.output.clear();
    r.value.outputExceeded = true;
    r.err = OutputExceeds(argv.empty() ? "" : argv[0], maxOutput);
  }
  return r;
}

base::Result<CommandOutput> ProcessRunner::Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return RunBounded(argv, limit, kDefaultMaxOutput);
}

base::Result<CommandOutput> ProcessRunner::RunBounded(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds limit, size_t maxOutput) {
  base::Result<CommandOutput> r;
  if (argv.empty() || argv[0].empty()) {
    r.err = base::Error("exec: no command");
    return r;
  }
  int fds[2], errFds[2];
  // Close-on-exec keeps the original pipe ends out of the started program; the copies dup2 makes
  // do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.err = base::Error(ErrnoText("pipe"));
    return r;
  }
  if (::pipe2(errFds, O_CLOEXEC) != 0) {
    r.err = base::Error(ErrnoText("pipe"));
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  // Built before fork: the child may only call async-signal-safe functions.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    r.err = base::Error(ErrnoText("fork"));
    for (int fd : {fds[0], fds[1], errFds[0], errFds[1]}) ::close(fd);
    return r;
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(errFds[1], STDERR_FILENO);
    ::execvp(args[0], args.data());
    (void)!::write(STDERR_FILENO, kExecFailed, sizeof kExecFailed - 1);
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(errFds[1]);

  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false, tooLong = false;
  // Both pipes are read as the child writes them, so it never blocks on a full one.
  pollfd p[2] = {{fds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
  char buf[65536];
  // A pipe reports its end only when every write end is closed, hence the parent closing its own
  // copies above. A background process that inherited them keeps this loop running until the
  // deadline.
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // Waits at most a second per turn, which also keeps the cast to int in range: with 2500 ms
    // left and no output, the waits are 1000, 1000 and about 500.
    int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included, so bytes still in the pipe are taken before
      // its end is seen.
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {  // every writer closed: the child has ended or closed this output
        ::close(p[i].fd);
        // poll ignores negative descriptors, so the other pipe can go on alone.
        p[i].fd = -1;
        continue;
      }
      auto size = static_cast<size_t>(got);
      if (i == 0) {
        r.value.output.append(buf, size);
      } else {
        // Keeps what still fits: with 65000 of 65536 bytes held and 1000 read, 536 are kept and
        // 464 counted as dropped.
        size_t keep = std::min(size, kMaxErrorOutput - std::min(kMaxErrorOutput, r.value.errors.size()));
        r.value.errors.append(buf, keep);
        r.value.errorsDropped += size - keep;
      }
    }
    // Exactly maxOutput bytes are accepted; one more ends the child.
    if (r.value.output.size() > maxOutput) {
      ::kill(pid, SIGKILL);
      tooLong = true;
      break;
    }
  }
  for (auto& q : p) {
    if (q.fd >= 0) ::close(q.fd);
  }

  int status = 0;
  // The child is reaped however the loop ended, so no zombie is left behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the status, which would otherwise show just the signal sent here. Output
  // gathered up to the time limit stays in the result.
  if (killed) {
    r.err = base::Error("exec: " + argv[0] + ": time limit exceeded, killed");
    return r;
  }
  if (tooLong) {
    r.value.output.clear();  // never passed on cut
    r.value.outputExceeded = true;
    r.err = OutputExceeds(argv[0], maxOutput);
    return r;
  }
  if (WIFEXITED(status)) {
    r.value.exitStatus = WEXITSTATUS(status);
    if (r.value.exitStatus == 127 && r.value.errors == kExecFailed) {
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
