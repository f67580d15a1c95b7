// The intercom's cost and latency, on the real controller in a simulated site:
//   - CPU (share of one core) and resident memory with the intercom off, on and idle (the engine
//     running, no call), and during a call with an aiortc console on loopback;
//   - mouth-to-ear latency both ways: the console's tone onset to the gate's loudspeaker
//     (speaker.raw), and the gate's microphone tone onset (mic.log) to the console's ear.
// Usage: intercom_bench [window seconds, default 8]
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "sim/backoffice/backoffice.h"
#include "sim/site/site.h"

namespace {

using namespace std::chrono_literals;

struct Sample {
  double cpuSeconds = 0;
  long rssKb = 0;
};

Sample Read(pid_t pid) {
  Sample s;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(st)), {});
  auto close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> s.rssKb;
    status.ignore(1 << 20, '\n');
  }
  return s;
}

// CPU share of one core and resident kB over a window.
std::pair<double, long> Measure(pid_t pid, std::chrono::duration<double> window) {
  Sample a = Read(pid);
  std::this_thread::sleep_for(window);
  Sample b = Read(pid);
  return {(b.cpuSeconds - a.cpuSeconds) / window.count() * 100.0, b.rssKb};
}

std::unique_ptr<sim::Site> StartSite(const std::string& dir, bool intercom) {
  sim::SiteOptions o;
  o.dir = dir;
  o.manless = MANLESS_BINARY;
  o.properties["frame_size"] = "960";  // the aiortc console takes 20 ms packets only
  o.properties["opus_write_duration"] = "20";
  o.features = sim::BackOffice::DefaultFeatures();
  for (auto& f : o.features)
    if (f["code"] == "INTERCOM") f["enabled"] = intercom;
  auto site = std::make_unique<sim::Site>(o);
  if (site->Start() || !site->WaitInputsTaken()) {
    std::cerr << "site did not start in " << dir << "\n";
    std::exit(1);
  }
  return site;
}

double SpeakerOnsetSeconds(const std::string& dir) {
  std::ifstream start(dir + "/speaker.start");
  long long startNs = 0;
  start >> startNs;
  std::ifstream f(dir + "/speaker.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::int16_t s;
    std::memcpy(&s, &bytes[i], 2);
    if (std::abs(s) > 1000) return (static_cast<double>(startNs) + (i / 2) * 1e9 / 48000) / 1e9;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double window = argc > 1 ? std::atof(argv[1]) : 8.0;
  char tmpl[] = "/tmp/manless-icbenchXXXXXX";
  const std::string root = mkdtemp(tmpl);
  std::printf("%-34s %10s %10s\n", "controller", "CPU %core", "RSS MiB");
  auto row = [](const char* what, std::pair<double, long> m) {
    std::printf("%-34s %10.1f %10.1f\n", what, m.first, m.second / 1024.0);
  };
  {
    auto site = StartSite(root + "/off", false);
    std::this_thread::sleep_for(2s);
    row("intercom off", Measure(site->Pid(), std::chrono::duration<double>(window)));
    site->Stop();
  }
  auto site = StartSite(root + "/on", true);
  std::this_thread::sleep_for(2s);
  row("intercom on, idle (engine running)", Measure(site->Pid(), std::chrono::duration<double>(window)));

  // A call: the console's tone for its first second, the gate's microphone tone from 3 s on.
  const std::string url = "http://" + site->WebAddress();
  const double callSeconds = window + 6;
  auto console = std::async(std::launch::async, [&] {
    std::string cmd = "/usr/bin/python3 " CONSOLE_SCRIPT " --url " + url + " --tone 440 --tone-seconds 1 --seconds " +
                      std::to_string(callSeconds) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
  });
  if (!site->WaitLog("PeerConnection state: connected", 15s)) {
    std::cerr << "no call\n";
    return 1;
  }
  std::this_thread::sleep_for(3s);
  std::ofstream(site->Dir() + "/mic.tone") << "1000 500\n";
  row("intercom on, in a call", Measure(site->Pid(), std::chrono::duration<double>(window)));
  std::string out = console.get();
  auto j = nlohmann::json::parse(out.substr(out.rfind('{')), nullptr, false);
  if (j.is_discarded()) {
    std::cerr << "console: " << out << "\n";
    return 1;
  }
  std::ifstream micLog(site->Dir() + "/mic.log");
  long long micOnsetNs = 0;
  micLog >> micOnsetNs;
  const double toSpeaker = SpeakerOnsetSeconds(site->Dir()) - j.value("tone_onset", 0.0);
  const double toConsole = j.value("heard_onset", 0.0) - static_cast<double>(micOnsetNs) / 1e9;
  std::printf("mouth to ear, console -> gate loudspeaker: %.0f ms\n", toSpeaker * 1000);
  std::printf("mouth to ear, gate microphone -> console:  %.0f ms\n", toConsole * 1000);
  site->Stop();
  std::filesystem::remove_all(root);
  return 0;
}
