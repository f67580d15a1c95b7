// Serves the local control server's routes (no callbacks) on the address given, default
// 127.0.0.1 with a free port; prints "port N" once listening and stops on SIGINT or SIGTERM.
// With --fill as the second argument, the metrics hold the series of a gate after a busy day, so
// a scrape costs what it costs on a real gate.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "api/server.h"
#include "metrics/gate.h"

namespace {

void FillLikeABusyDay() {
  auto& m = metrics::Gate();
  const char* office[] = {"/api/v1/login",
                          "/api/v2/gate/list",
                          "/api/v2/gate/in/check-lpr",
                          "/api/v2/gate/out/check-lpr",
                          "/api/v2/gate/in",
                          "/api/v2/gate/out",
                          "/api/v2/check-parking-rates",
                          "/api/v2/gate/generate-qris",
                          "/api/v2/gate/check-xendit-status",
                          "/api/v2/gate/ask-help",
                          "/api/v2/gate/log/tracking",
                          "/api/v2/gate/out/response",
                          "/api/gate_log",
                          "/api/v1/main-engine/location-package/:gate/manless"};
  for (const char* r : office) {
    for (const char* code : {"200", "500", "error"}) m.backOfficeRequests.With({r, code}).Inc(100);
    for (double s : {0.03, 0.2, 0.7, 3.0}) m.backOfficeSeconds.With({r}).Observe(s);
  }
  for (const auto& r : api::ApiServer::RouteNames())
    for (const char* st : {"200", "403", "422"}) m.httpRequests.With({r, st}).Inc(50);
  for (const char* d : {"display", "printer", "scanner", "card_reader", "service2"}) metrics::DeviceState(d, true);
  for (const char* o : {"passed", "left", "closed", "reset"}) m.cycles.With({"out", o}).Inc(400);
  for (const char* p : {"card", "qris", "cash", "operator", "free"})
    for (const char* r : {"paid", "failed"}) m.payments.With({p, r}).Inc(80);
  for (int c = 100; c < 120; ++c) m.alerts.With({std::to_string(c)}).Inc();
  for (int c = 0; c < 8; ++c) m.helpRequests.With({"emergency_" + std::to_string(c)}).Inc();
  for (double s : {4.0, 9.0, 30.0}) m.barrierOpenSeconds.Get().Observe(s);
  m.settlementRows.Get().Inc(300);
  m.failedTransactionRows.Get().Set(2);
  for (const char* p : {"card", "qris", "cash"}) m.gateOutsRefused.With({p}).Inc(3);
  metrics::BarrierPosition("closed");
  metrics::LockState("unlock");
  m.clockSynced.Get().Set(1);
  m.diskFree.Get().Set(5e9);
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  if (argc > 2 && std::string(argv[2]) == "--fill") FillLikeABusyDay();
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
