// The controller's figures in a simulated site, printed as one table with each figure beside its
// reference: idle CPU and wake-ups (intercom off and on) beside the floor of the periodic work the
// gate must do, resident and private memory idle and after some vehicle cycles, start-up to the
// local server answering, and an operator's "open" to relay 1 going high, idle and while vehicles
// cycle through a second gate.
//
//   site_bench --manless PATH [--smoke | --open N]
// --smoke measures every figure briefly (for CI: it fails on errors, never on figures); --open N
// measures only the idle open, N times.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/site/site.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  std::string manless;
  bool smoke = false;
  int openOnly = 0;  // > 0: only the idle open, this many times
};

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/manless-benchXXXXXX";
    const char* d = mkdtemp(tmpl);
    dir = d ? d : "";
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "site_bench: %s\n", what.c_str());
  std::exit(1);
}

std::unique_ptr<sim::Site> StartSite(const Options& o, const std::string& dir, const std::string& type, bool intercom) {
  sim::SiteOptions so;
  so.dir = dir;
  so.manless = o.manless;
  so.gateType = type;
  so.properties["check_lpr_delay"] = "300";
  so.properties["relay_open_duration"] = "50";  // short pulses: the latency runs open many times
  if (intercom) {
    so.features = sim::BackOffice::DefaultFeatures();
    for (auto& f : so.features)
      if (f.value("code", "") == "INTERCOM") f["enabled"] = f["feature_active"] = true;
  }
  auto site = std::make_unique<sim::Site>(so);
  if (auto err = site->Start()) Fail("site: " + err.Text());
  if (!site->WaitInputsTaken(30s)) Fail("the controller did not come up:\n" + site->Output());
  if (auto err = site->SettleBarrier()) Fail("barrier: " + err.Text());
  return site;
}

// Context switches of every thread of pid, by thread id.
std::map<long, long> Switches(pid_t pid) {
  std::map<long, long> out;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream st(it->path() / "status");
    std::string key;
    long total = 0;
    while (st >> key) {
      long v = 0;
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        st >> v;
        total += v;
      }
      st.ignore(1 << 20, '\n');
    }
    out[std::atol(it->path().filename().c_str())] = total;
  }
  return out;
}

long CpuTicks(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string cur;
  for (size_t i = close + 2; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += s[i];
    }
  }
  // Fields 14 and 15 (utime, stime) are the 12th and 13th after the command.
  return f.size() > 12 ? std::atol(f[11].c_str()) + std::atol(f[12].c_str()) : 0;
}

struct Idle {
  double cpuPercent = 0;
  double wakeups = 0;  // context switches per second, all threads
};

// Watches the process for secs: threads are sampled every 50 ms so that the short tasks the
// periodic work starts are counted too (a task that lives less than that is missed).
Idle MeasureIdle(pid_t pid, double secs) {
  // The set-up's last connections close and the server's allocator trim falls due first.
  std::this_thread::sleep_for(3s);
  std::map<long, std::pair<long, long>> seen;  // tid -> first, last
  const long t0 = CpuTicks(pid);
  auto first = Switches(pid);
  for (auto& [tid, n] : first) seen[tid] = {n, n};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  while (Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    for (auto& [tid, n] : Switches(pid)) {
      auto it = seen.find(tid);
      if (it == seen.end()) {
        seen[tid] = {0, n};  // born during the watch
      } else {
        it->second.second = n;
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long t1 = CpuTicks(pid);
  long total = 0;
  for (auto& [tid, fl] : seen) total += fl.second - fl.first;
  Idle r;
  r.cpuPercent = 100.0 * static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
  r.wakeups = static_cast<double>(total) / elapsed;
  return r;
}

// The periodic work an idle gate must do, in wake-ups per second: the input poll every 100 ms,
// the indicator every 5 s (a wake-up of its ticker and one of the task it starts), and three
// tickers of 10 s (the resource report, the display-mode watcher, the front-end scheduler); an
// exit gate adds the card session's round every 500 ms. With the intercom on, the audio engine
// keeps a capture and a playback stream running for the life of the process, each moving one
// frame (480 samples at 48 kHz with the site's parameters: 100 frames/s) at a time.
double Floor(const std::string& type, bool intercom) {
  double f = 10.0 + 2 * 0.2 + 3 * 0.1;
  if (type == "out") f += 2.0;
  if (intercom) f += 2 * 48000.0 / 480.0;
  return f;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Start-up: from the launch to the local server's first answer, n times.
std::vector<double> MeasureStartup(sim::Site& site, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    site.Stop();
    const auto t0 = Clock::now();
    if (auto err = site.Launch()) Fail("launch: " + err.Text());
    for (;;) {
      if (site.Get("/api/v1/gate/ping").status == 200) break;
      if (!site.Running() || Clock::now() - t0 > 20s) Fail("no answer after launch:\n" + site.Output());
      std::this_thread::sleep_for(1ms);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (!site.WaitInputsTaken(30s)) Fail("the controller did not take inputs after the start-up runs");
  return ms;
}

// An operator's open to relay 1 high, n times: from just before the request is sent to the edge
// time the pin file records.
std::vector<double> MeasureOpen(sim::Site& site, int n) {
  std::vector<double> ms;
  const int relay = site.Pin("relay1");
  for (int i = 0; i < n; ++i) {
    const int rises = site.Rises("relay1");
    const std::uint64_t t0 = platform::sim::PinFile::NowNs();
    auto a = site.Post("/api/v1/gate/set_state", {{"state", "open"}, {"reason", "bench"}});
    if (a.status != 200) Fail("open was refused: " + a.body + a.error);
    if (!site.WaitRises("relay1", rises + 1, 2s)) Fail("relay 1 did not rise");
    const std::uint64_t edge = site.pins().State(relay).lastRiseNs;
    ms.push_back(static_cast<double>(edge - t0) / 1e6);
    // The pulse ends before the next open.
    if (!site.pins().WaitLevel(relay, false, 2s)) Fail("relay 1 stayed high");
  }
  return ms;
}

// The ping route's round trip through the same client, n times: the part of an open that is the
// client, the connection and the server's loop, without a worker or a callback.
std::vector<double> MeasurePing(sim::Site& site, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t t0 = platform::sim::PinFile::NowNs();
    auto a = site.Get("/api/v1/gate/ping");
    if (a.status != 200) Fail("ping failed: " + a.body + a.error);
    ms.push_back(static_cast<double>(platform::sim::PinFile::NowNs() - t0) / 1e6);
  }
  return ms;
}

void Row(const char* what, const std::string& value, const std::string& reference) {
  std::printf("| %s | %s | %s |\n", what, value.c_str(), reference.c_str());
}

std::string Fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--manless" && i + 1 < argc) {
      o.manless = argv[++i];
    } else if (a == "--smoke") {
      o.smoke = true;
    } else if (a == "--open" && i + 1 < argc) {
      o.openOnly = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: site_bench --manless PATH [--smoke | --open N]\n");
      return 2;
    }
  }
  if (o.manless.empty()) Fail("--manless is required");
  if (o.openOnly > 0) {
    // Only the idle open, many times: the figure that moves when the local server's path does.
    Scratch a;
    if (a.dir.empty()) Fail("no scratch folder");
    auto gate = StartSite(o, a.dir, "in", false);
    auto lat = MeasureOpen(*gate, o.openOnly);
    auto ping = MeasurePing(*gate, o.openOnly);
    std::printf("open -> relay 1 high, idle, %d opens: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                o.openOnly, Percentile(lat, 0.5), Percentile(lat, 0.9), Percentile(lat, 0.99), Percentile(lat, 1.0));
    std::printf("ping round trip, same client, %d pings: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                o.openOnly, Percentile(ping, 0.5), Percentile(ping, 0.9), Percentile(ping, 0.99),
                Percentile(ping, 1.0));
    gate->Stop();
    return 0;
  }
  const double idleSecs = o.smoke ? 2 : 20;
  const int startups = o.smoke ? 2 : 15;
  const int opens = o.smoke ? 5 : 200;
  const int cycles = o.smoke ? 2 : 20;

  std::printf("| measurement | figure | reference |\n|---|---|---|\n");
  Scratch a, b;
  if (a.dir.empty() || b.dir.empty()) Fail("no scratch folder");
  {
    auto gate = StartSite(o, a.dir, "in", false);
    Idle idle = MeasureIdle(gate->Pid(), idleSecs);
    Row("idle CPU, entry gate, intercom off", Fmt("%.3f %% of a core", idle.cpuPercent), "-");
    Row("idle wake-ups/s, entry gate, intercom off", Fmt("%.1f", idle.wakeups),
        Fmt("floor %.1f (100 ms poll, 5 s indicator, three 10 s tickers)", Floor("in", false)));
    auto u = sim::UsageOf(gate->Pid());
    Row("RSS / private kB, idle", std::to_string(u.rssKb) + " / " + std::to_string(u.privateKb), "-");

    auto st = MeasureStartup(*gate, startups);
    Row("start-up to the local server answering, ms (p50 / max)",
        Fmt("%.1f", Percentile(st, 0.5)) + " / " + Fmt("%.1f", Percentile(st, 1.0)), "target < 100");

    auto lat = MeasureOpen(*gate, opens);
    Row("open -> relay 1 high, idle, ms (p50 / p99 / max)",
        Fmt("%.2f", Percentile(lat, 0.5)) + " / " + Fmt("%.2f", Percentile(lat, 0.99)) + " / " +
            Fmt("%.2f", Percentile(lat, 1.0)),
        "target p99 < 1");

    // Vehicles cycle through an exit gate beside it.
    auto busy = StartSite(o, b.dir, "out", false);
    std::atomic<bool> stop{false};
    std::string busyErr;
    std::thread driver([&] {
      static const sim::Site::ExitPayment kPays[] = {sim::Site::ExitPayment::Card, sim::Site::ExitPayment::QrisTicket,
                                                     sim::Site::ExitPayment::Cash};
      for (int i = 0; !stop; ++i)
        if (auto err = busy->ExitCycle(kPays[i % 3])) {
          busyErr = err.Text();
          return;
        }
    });
    auto busyLat = MeasureOpen(*gate, opens);
    stop = true;
    driver.join();
    if (!busyErr.empty()) Fail("the busy gate's cycle failed: " + busyErr);
    Row("open -> relay 1 high, vehicles cycling next door, ms (p50 / p99 / max)",
        Fmt("%.2f", Percentile(busyLat, 0.5)) + " / " + Fmt("%.2f", Percentile(busyLat, 0.99)) + " / " +
            Fmt("%.2f", Percentile(busyLat, 1.0)),
        "target p99 < 5");
    auto ub = sim::UsageOf(busy->Pid());
    busy->Stop();

    // The entry gate itself after some vehicles: usage at rest.
    static const sim::Site::Credential kCreds[] = {sim::Site::Credential::TicketButton, sim::Site::Credential::NfcCard,
                                                   sim::Site::Credential::QrTicket};
    gate->Stop();
    if (auto err = gate->Launch(); err || !gate->WaitInputsTaken(30s)) Fail("relaunch failed");
    if (auto err = gate->SettleBarrier()) Fail("barrier: " + err.Text());
    for (int i = 0; i < cycles; ++i)
      if (auto err = gate->EntryCycle(kCreds[i % 3])) Fail("entry cycle: " + err.Text());
    auto after = sim::UsageOf(gate->Pid());
    Row(("RSS / private kB, entry gate after " + std::to_string(cycles) + " cycles").c_str(),
        std::to_string(after.rssKb) + " / " + std::to_string(after.privateKb), "idle figure above");
    Row("RSS / private kB, exit gate after its cycles", std::to_string(ub.rssKb) + " / " + std::to_string(ub.privateKb),
        "-");
    gate->Stop();
  }
  {
    Scratch c;
    auto gate = StartSite(o, c.dir, "in", true);
    Idle idle = MeasureIdle(gate->Pid(), idleSecs);
    Row("idle CPU, entry gate, intercom on", Fmt("%.3f %% of a core", idle.cpuPercent), "-");
    Row("idle wake-ups/s, entry gate, intercom on", Fmt("%.1f", idle.wakeups),
        Fmt("floor %.1f (the same, and two audio streams of 100 frames/s)", Floor("in", true)));
    gate->Stop();
  }
  return 0;
}
