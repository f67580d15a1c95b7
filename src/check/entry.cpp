#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "check/check.h"
#include "check/devices.h"

namespace check {
namespace {

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

constexpr const char* kUsage =
    "usage: manless                      run the gate (in its working folder)\n"
    "       manless --check              check this gate's devices and services, change nothing\n"
    "       manless --udev-rules FILE    print the udev rules for the device list FILE\n"
    "       manless --version            print the version\n"
    "       manless --help               print this text\n";

}  // namespace

int Main(int argc, char** argv) {
  const std::string what = argv[1];
  // Asked for, the usage is the answer; a wrong call is an error.
  if ((what == "--help" || what == "-h") && argc == 2) {
    WriteAll(STDOUT_FILENO, kUsage);
    return 0;
  }
  if (what == "--udev-rules" && argc == 3) {
    const int status = PrintUdevRules(argv[2]);
    // The process ends with _exit, which flushes no stream.
    std::cout.flush();
    std::cerr.flush();
    return status;
  }
  if (what != "--check" || argc != 2) {
    WriteAll(STDERR_FILENO, kUsage);
    return 2;
  }
  // The modules' own log lines go to standard output, the sound library's complaints to standard
  // error; the report keeps standard output to itself and says what they would.
  const int report = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (report < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) {
    std::cerr << "manless: " << std::strerror(errno) << "\n";
    return 2;
  }
  ::close(null);
  const int fails = RunCheck(Options{}, [&](const std::string& line) { WriteAll(report, line + "\n"); });
  WriteAll(report, fails == 0 ? "all checks passed\n" : std::to_string(fails) + " check(s) failed\n");
  return fails == 0 ? 0 : 1;
}

}  // namespace check
