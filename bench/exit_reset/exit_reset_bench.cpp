// How long an exit gate takes from the barrier coming down behind a paying vehicle to the plate
// check of the vehicle already waiting on loop 1, with the card session running, and how long
// the reader's cancel-correction of that reset takes on the line.
//   exit_reset_bench [cycles]   (default 10)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "sim/site/site.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-44s min %7.1f  median %7.1f  max %7.1f ms  (n=%zu)\n", what, v.front(), v[v.size() / 2], v.back(),
              v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  char tmpl[] = "/tmp/manless-resetbenchXXXXXX";
  sim::SiteOptions o;
  o.dir = mkdtemp(tmpl);
  o.manless = MANLESS_BINARY;
  o.gateType = "out";
  sim::Site site(o);
  if (auto err = site.Start(); err || !site.WaitInputsTaken()) {
    std::fprintf(stderr, "site did not start\n");
    return 1;
  }
  std::vector<double> toPlateCheck, cancelOnLine;
  if (auto err = site.Arrive()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  for (int i = 0; i < cycles; ++i) {
    if (auto err = site.PayByCard()) {
      std::fprintf(stderr, "cycle %d: %s\n", i, err.Text().c_str());
      return 1;
    }
    // The paying vehicle leaves; the next one already waits on loop 1 as the barrier comes down.
    if (auto err = site.BarrierUp()) return 1;
    const size_t responses = site.Requests("/api/v2/gate/out/response").size();
    site.Set("loop1", false);
    if (!site.WaitRequest("/api/v2/gate/out/response", responses + 1, 5s)) return 1;
    const int closes = site.Rises("relay2");
    site.Set("loop2", true);
    site.Set("loop1", true);
    site.Set("loop2", false);
    if (!site.WaitRises("relay2", closes + 1, 5s)) return 1;
    const size_t checks = site.Requests("/api/v2/gate/out/check-lpr").size();
    const int cancels = site.cardReader()->Count(sim::CardReaderTwin::CancelCorrection);
    site.Set("limit_up", false);
    const auto down = Clock::now();
    site.Set("limit_down", true);
    Clock::time_point checked{}, cancelled{};
    while (Clock::now() - down < 10s && (checked == Clock::time_point{} || cancelled == Clock::time_point{})) {
      if (checked == Clock::time_point{} && site.Requests("/api/v2/gate/out/check-lpr").size() > checks)
        checked = Clock::now();
      if (cancelled == Clock::time_point{} && site.cardReader()->Count(sim::CardReaderTwin::CancelCorrection) > cancels)
        cancelled = Clock::now();
      std::this_thread::sleep_for(1ms);
    }
    if (checked == Clock::time_point{}) {
      std::fprintf(stderr, "cycle %d: no plate check for the waiting vehicle\n", i);
      return 1;
    }
    toPlateCheck.push_back(Ms(checked - down));
    if (cancelled != Clock::time_point{}) cancelOnLine.push_back(Ms(cancelled - down));
  }
  site.Stop();
  std::printf("exit gate, %d cycles with the next vehicle waiting (includes the 1 ms poll and the GPIO sampling)\n",
              cycles);
  Report("barrier down -> next vehicle's plate check", toPlateCheck);
  if (!cancelOnLine.empty()) Report("barrier down -> cancel-correction on the line", cancelOnLine);
  std::error_code ec;
  std::filesystem::remove_all(o.dir, ec);
  return 0;
}
