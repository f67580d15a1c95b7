// How long after its last character a scanned code reaches the callback (target: 300-310 ms).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <thread>

#include "qr/qr.h"
#include "tests/platform/usb/fake_usb.h"

namespace {

// Sends three-key scans through a fake USB bus to a scanner and times each one from just before
// its last key report until the callback runs. The scanner is initialised on a second thread; its
// callback stamps the time and raises a counter under the mutex, and the measuring loop waits for
// that counter. Stop is called before the join.
void BM_CodeDelivery(benchmark::State& state) {
  auto bus = std::make_shared<fakeusb::Bus>();
  qr::Scanner scanner(bus);
  std::mutex mu;
  std::condition_variable cv;
  int delivered = 0;
  std::chrono::steady_clock::time_point at;
  api::Pinout cfg;
  cfg.QREndpoint = 1;
  std::thread reader([&] {
    qr::Callbacks cb;
    cb.onCode = [&](const std::string&) {
      std::lock_guard<std::mutex> lk(mu);
      at = std::chrono::steady_clock::now();
      ++delivered;
      cv.notify_all();
    };
    (void)scanner.Initialize(cfg, cb);
  });
  double worst = 0;
  for (auto _ : state) {
    for (std::uint8_t k : {4, 5}) bus->Push({0x02, 0, k, 0, 0, 0, 0, 0});
    auto last = std::chrono::steady_clock::now();
    bus->Push({0x02, 0, 6, 0, 0, 0, 0, 0});
    std::unique_lock<std::mutex> lk(mu);
    int want = delivered + 1;
    cv.wait(lk, [&] { return delivered >= want; });
    double s = std::chrono::duration<double>(at - last).count();
    worst = std::max(worst, s);
    // The interval ends at the callback's own stamp, so the time this thread takes to wake is left
    // out.
    state.SetIterationTime(s);
  }
  state.counters["worst_ms"] = worst * 1000;
  scanner.Stop();
  reader.join();
}
BENCHMARK(BM_CodeDelivery)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
