// Stand-alone service-2 twin: answers "ping" and "csv" at the given socket until stopped.
#include <csignal>
#include <cstdio>

#include "sim/service2/service2_twin.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <socket path>\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sim::service2::Service2Twin twin(argv[1]);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
