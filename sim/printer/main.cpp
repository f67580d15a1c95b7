// Stand-alone printer twin: prints every job it receives as readable lines.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "sim/printer/printer_twin.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <socket path>\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the twin and the output thread start, because new threads inherit the mask.
  // Otherwise a signal could end the process in one of them instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sim::printer::PrinterTwin twin(argv[1]);
  std::thread printerOut([&] {
    for (size_t seen = 0;; ++seen) {
      // A time-out only means a quiet hour, so it waits again for the same job.
      while (!twin.WaitJobs(seen + 1, std::chrono::hours(1))) {
      }
      // Copies the job out of a temporary list; seen is its index and seen + 1 its printed number.
      auto job = twin.Jobs()[seen];
      std::cout << "--- job " << seen + 1 << " (" << job.raw.size() << " bytes)" << (job.decoded.cut ? ", cut" : "")
                << "\n"
                << job.decoded.Text();
      if (!job.decoded.error.empty()) std::cout << "!!! " << job.decoded.error << "\n";
      std::cout.flush();
    }
  });
  printerOut.detach();
  int sig = 0;
  sigwait(&set, &sig);
  std::cout.flush();
  std::_Exit(0);  // the output thread still waits on the twin
}
