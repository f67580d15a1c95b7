// simpin: drive and watch the simulated pins of a controller running with MANLESS_SIM_DIR.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/pins/pins.h"

namespace {

// Exit code 2 marks a wrong command line, apart from 1 for a failed open, an unknown pin or a wait
// that timed out.
int Usage() {
  std::fprintf(stderr,
               "usage: simpin [--dir DIR] COMMAND\n"
               "  set PIN active|inactive|low|high|release   drive an input (inputs are active low)\n"
               "  get PIN                                    print the level: 1 high, 0 low\n"
               "  wait PIN 0|1 [TIMEOUT_MS]                  wait for a level (default 5000 ms); exit 1 on time-out\n"
               "  pulses PIN                                 print rises and the last pulse length in ms\n"
               "  list                                       every configured pin\n"
               "PIN is a GPIO number or a name the controller gave (loop1, loop2, limit_up, limit_down,\n"
               "ticket, emergency, relay1 ... relay5). DIR defaults to $MANLESS_SIM_DIR.\n");
  return 2;
}

const char* ModeName(int m) {
  return m == 1 ? "in" : m == 2 ? "out" : "-";
}
const char* PullName(int p) {
  return p == 1 ? "up" : p == 2 ? "down" : "none";
}
const char* DriveName(platform::sim::Drive d) {
  return d == platform::sim::Drive::Low ? "low" : d == platform::sim::Drive::High ? "high" : "none";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // An unset variable gives a null pointer, which a string cannot be built from, so it becomes an
  // empty folder name.
  std::string dir = std::getenv("MANLESS_SIM_DIR") ? std::getenv("MANLESS_SIM_DIR") : "";
  // Removing the option and its value leaves the command at args[0] for everything below.
  if (args.size() >= 2 && args[0] == "--dir") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (dir.empty() || args.empty()) return Usage();
  auto opened = sim::pins::Pins::Open(dir);
  if (opened.err) {
    std::fprintf(stderr, "simpin: %s\n", opened.err.Text().c_str());
    return 1;
  }
  auto& pins = opened.value;
  const std::string& cmd = args[0];

  // Handled before the pin argument is required, as it is the one command that takes none.
  if (cmd == "list") {
    for (int p = 0; p < platform::sim::kPinCount; ++p) {
      auto s = pins.State(p);
      // Skips pins that the controller has not configured and nobody drives from outside. A pin
      // that is only driven is still listed.
      if (s.mode == 0 && s.drive == platform::sim::Drive::None) continue;
      std::printf("%2d %-12s %-3s pull=%-4s drive=%-4s level=%d rises=%u\n", p, s.name.empty() ? "-" : s.name.c_str(),
                  ModeName(s.mode), PullName(s.pull), DriveName(s.drive), s.level ? 1 : 0, s.rises);
    }
    return 0;
  }
  if (args.size() < 2) return Usage();
  // Resolved once for all remaining commands, so an unknown pin is reported before an unknown
  // command is.
  int pin = pins.Resolve(args[1]);
  if (pin < 0) {
    std::fprintf(stderr, "simpin: unknown pin %s\n", args[1].c_str());
    return 1;
  }
  if (cmd == "get") {
    std::printf("%d\n", pins.Level(pin) ? 1 : 0);
    return 0;
  }
  if (cmd == "set" && args.size() == 3) {
    const std::string& v = args[2];
    // The words for activity and for level meet here because inputs are active low: "active" and
    // "low" both drive the pin low.
    if (v == "active" || v == "low") {
      pins.SetActive(pin, true);
    } else if (v == "inactive" || v == "high") {
      pins.SetActive(pin, false);
    } else if (v == "release") {
      pins.Release(pin);
    } else {
      return Usage();
    }
    return 0;
  }
  if (cmd == "wait" && (args.size() == 3 || args.size() == 4)) {
    // Text that is not a number reads as 0, which makes the wait a single look at the level.
    long ms = args.size() == 4 ? std::strtol(args[3].c_str(), nullptr, 10) : 5000;
    return pins.WaitLevel(pin, args[2] == "1", std::chrono::milliseconds(ms)) ? 0 : 1;
  }
  if (cmd == "pulses") {
    auto s = pins.State(pin);
    // The last fall must be later than the last rise; while a pulse is still high the length
    // prints as 0. A rise at 2,000,000,000 ns and a fall at 2,500,000,000 ns give 500.0 ms.
    double width = s.lastFallNs > s.lastRiseNs ? double(s.lastFallNs - s.lastRiseNs) / 1e6 : 0;
    std::printf("rises=%u last_ms=%.1f level=%d\n", s.rises, width, s.level ? 1 : 0);
    return 0;
  }
  return Usage();
}
