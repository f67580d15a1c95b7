// Serves the local control server's routes (no callbacks) on the address given, default
// 127.0.0.1 with a free port; prints "port N" once listening and stops on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "api/server.h"

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by the request threads

  api::ApiServer server;
  if (auto err = server.Bind(address)) {
    std::fprintf(stderr, "bind: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("port %d\n", server.Port());
  std::fflush(stdout);
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
  });
  auto err = server.Serve();
  if (err) {
    std::fprintf(stderr, "serve: %s\n", err.Text().c_str());
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  return err ? 1 : 0;
}
