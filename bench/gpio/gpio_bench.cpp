// Cost of one poll on the register backend (a file mapped in place of /dev/gpiomem) and the CPU
// the idle poller uses.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "gpio/gpio.h"
#include "platform/rpi/gpio_registers.h"

namespace {

// Each benchmark builds its own fixture: a zero-filled file of kBlockSize bytes is mapped as the
// registers, and the logs go into the same temporary folder.
struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/gpiobench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::vector<char> zeros(platform::rpi::kBlockSize, 0);
    std::ofstream(dir + "/gpiomem", std::ios::binary).write(zeros.data(), zeros.size());
    gpio::log().SetWriteFilesEnable(dir + "/logs", "bench");
    auto g = platform::rpi::RegisterGpio::Map(dir + "/gpiomem", platform::rpi::Chip::BCM2711);
    api::Pinout p;
    p.Loop1 = 17, p.Loop2 = 27, p.LimitUp = 5, p.LimitDown = 6, p.Ticket = 13, p.Emergency = 19;
    p.Relay1 = 23, p.Relay2 = 24, p.Relay3 = 25, p.Relay4 = 12, p.Relay5 = 16;
    handler = std::make_unique<gpio::GpioHandler>(p, std::shared_ptr<platform::Gpio>(std::move(g.value)));
  }
  ~Fixture() {
    // Members are destroyed only after this body, so without the reset the handler would outlive
    // the folder holding its register file and logs.
    handler.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<gpio::GpioHandler> handler;
};

// The process clock sums the CPU time of all threads, so work done off the benchmark's own thread
// counts too.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_RegisterPoll(benchmark::State& state) {
  Fixture f;
  // Poll is called directly, without Start, so no polling interval enters the timing.
  for (auto _ : state) f.handler->Poll();
}
BENCHMARK(BM_RegisterPoll);

void BM_PollerIdleCpu(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    f.handler->Start();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    f.handler->Stop();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = CpuSeconds() - cpu0;
    state.SetIterationTime(wall);
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    // Assumes one poll per 100 ms: 3 s of wall time is 30 polls, so 0.003 s of CPU gives 100 us
    // each.
    state.counters["cpu_us_per_poll"] = cpu / (wall / 0.1) * 1e6;
  }
}
BENCHMARK(BM_PollerIdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
