// manless-site: a whole simulated site around the real controller, for a person at a terminal.
//
//   manless-site [--dir DIR] [--gate in|out] [--manless PATH] [--demo] [--cycles N] [--quiet]
//
// Starts everything in DIR (default ./run-site), prints where things are and follows the gate:
// screens, printed tickets, requests to the back office and the controller's log lines. --demo
// drives one vehicle through a whole cycle; --cycles N drives N cycles (0: until stopped). Exit
// vehicles take turns paying by card, by QRIS after scanning their ticket, and in cash.
// Ctrl-C stops everything.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "sim/site/site.h"

namespace {

using namespace std::chrono_literals;

struct Args {
  std::string dir = "./run-site";
  std::string gate = "in";
  std::string manless = MANLESS_BINARY;
  bool demo = false;
  long cycles = -1;  // -1: none
  bool quiet = false;
};

void Usage() {
  std::fprintf(stderr,
               "usage: manless-site [--dir DIR] [--gate in|out] [--manless PATH] [--demo] [--cycles N] [--quiet]\n");
}

bool Parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string o = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (o == "--dir") {
      if (!value(a.dir)) return false;
    } else if (o == "--gate") {
      if (!value(a.gate) || (a.gate != "in" && a.gate != "out")) return false;
    } else if (o == "--manless") {
      if (!value(a.manless)) return false;
    } else if (o == "--demo") {
      a.demo = true;
    } else if (o == "--cycles") {
      if (!value(v)) return false;
      a.cycles = std::strtol(v.c_str(), nullptr, 10);
      if (a.cycles < 0) return false;
    } else if (o == "--quiet") {
      a.quiet = true;
    } else {
      return false;
    }
  }
  return true;
}

std::mutex outMu;

void Say(const std::string& prefix, const std::string& text) {
  std::lock_guard<std::mutex> lk(outMu);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) std::cout << prefix << line << "\n";
  std::cout.flush();
}

// Prints what happened at the site since the last call.
class Follower {
 public:
  explicit Follower(sim::Site& s) : s_(s) {}
  void Poll() {
    std::string log = s_.Log();
    if (log.size() > logAt_) {
      std::string fresh = log.substr(logAt_);
      size_t end = fresh.rfind('\n');
      if (end != std::string::npos) {
        std::istringstream in(fresh.substr(0, end + 1));
        for (std::string line; std::getline(in, line);)
          if (line.find("[CONTROL]") != std::string::npos || line.find("[GPIO") != std::string::npos)
            Say("log     | ", line);
        logAt_ += end + 1;
      }
    }
    auto screens = s_.display().Requests();
    for (; screenAt_ < screens.size(); ++screenAt_) {
      const auto& r = screens[screenAt_];
      if (sim::DisplayStandIn::IsScreenPath(r.path)) Say("screen  | ", sim::SummarizeScreen(r));
    }
    auto jobs = s_.printer().Jobs();
    for (; jobAt_ < jobs.size(); ++jobAt_) Say("ticket  | ", jobs[jobAt_].decoded.Text());
    auto requests = s_.backOffice().Requests();
    for (; requestAt_ < requests.size(); ++requestAt_)
      Say("cloud   | ", requests[requestAt_].method + " " + requests[requestAt_].path);
  }

 private:
  sim::Site& s_;
  size_t logAt_ = 0, screenAt_ = 0, jobAt_ = 0, requestAt_ = 0;
};

const char* Name(sim::Site::Credential c) {
  switch (c) {
    case sim::Site::Credential::TicketButton: return "ticket button";
    case sim::Site::Credential::NfcCard: return "NFC card";
    case sim::Site::Credential::QrTicket: return "QR ticket";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!Parse(argc, argv, a)) {
    Usage();
    return 2;
  }
  // Signals are taken by sigtimedwait below; every thread started from here inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sim::SiteOptions opt;
  opt.dir = a.dir;
  opt.manless = a.manless;
  opt.gateType = a.gate;
  sim::Site site(opt);
  if (auto err = site.Prepare()) {
    std::fprintf(stderr, "manless-site: %s\n", err.Text().c_str());
    return 1;
  }
  {
    std::ofstream env(site.Dir() + "/site.env");
    env << "SITE_DIR=" << site.Dir() << "\nWEB_URL=http://" << site.WebAddress()
        << "\nBACKOFFICE_URL=" << site.backOffice().BaseUrl() << "\nDISPLAY_URL=" << site.display().BaseUrl() << "\n";
  }
  std::printf(
      "Simulated site in %s\n"
      "  back office, bridge, main engine  %s\n"
      "  display stand-in                  %s\n"
      "  local control server              http://%s  (e.g. curl http://%s/api/v1/gate/get_gate_state)\n"
      "  pins                              %s/gpio.pins  (simpin --dir %s list)\n"
      "  printer / scanner sockets         %s/printer.sock  %s/scanner.sock\n"
      "  log files                         %s/log_files/  (controller output: manless.out)\n"
      "  service commands                  %s/commands.log\n",
      site.Dir().c_str(), site.backOffice().BaseUrl().c_str(), site.display().BaseUrl().c_str(),
      site.WebAddress().c_str(), site.WebAddress().c_str(), site.Dir().c_str(), site.Dir().c_str(), site.Dir().c_str(),
      site.Dir().c_str(), site.Dir().c_str(), site.Dir().c_str());
  if (site.cardReader()) std::printf("  card reader twin                  %s\n", site.cardReader()->Path().c_str());
  std::fflush(stdout);

  if (auto err = site.Launch()) {
    std::fprintf(stderr, "manless-site: %s\n", err.Text().c_str());
    return 1;
  }
  Follower follow(site);
  if (!site.WaitInputsTaken()) {
    if (!a.quiet) follow.Poll();
    std::fprintf(stderr, "manless-site: the controller did not come up; see %s/manless.out\n", site.Dir().c_str());
    int status = site.Stop();
    return status > 0 ? status : 1;
  }
  Say("", "The gate is up (pid " + std::to_string(site.Pid()) + "). Ctrl-C stops the site.");

  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::thread driver;
  const long cycles = a.demo && a.cycles < 0 ? 1 : a.cycles;
  if (cycles >= 0 && a.gate == "out") {
    driver = std::thread([&] {
      using Payment = sim::Site::ExitPayment;
      const std::pair<Payment, const char*> order[] = {{Payment::Card, "pays by card"},
                                                       {Payment::QrisTicket, "scans its ticket and pays by QRIS"},
                                                       {Payment::Cash, "scans its ticket and pays in cash"}};
      for (long i = 0; !stop && (cycles == 0 || i < cycles); ++i) {
        const auto& [payment, how] = order[i % 3];
        Say("vehicle | ", "#" + std::to_string(i + 1) + " arrives and " + how);
        auto t0 = std::chrono::steady_clock::now();
        if (auto err = site.ExitCycle(payment)) {
          Say("vehicle | ", "#" + std::to_string(i + 1) + " failed: " + err.Text());
          failed = true;
          return;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        Say("vehicle | ", "#" + std::to_string(i + 1) + " left in " + std::to_string(ms.count()) + " ms");
      }
      if (a.demo) Say("", "Demo done; the site keeps running. Ctrl-C stops it.");
    });
  } else if (cycles >= 0 && a.gate == "in") {
    driver = std::thread([&] {
      const sim::Site::Credential order[] = {sim::Site::Credential::TicketButton, sim::Site::Credential::NfcCard,
                                             sim::Site::Credential::QrTicket};
      for (long i = 0; !stop && (cycles == 0 || i < cycles); ++i) {
        auto c = order[i % 3];
        Say("vehicle | ", "#" + std::to_string(i + 1) + " arrives and uses the " + Name(c));
        auto t0 = std::chrono::steady_clock::now();
        if (auto err = site.EntryCycle(c)) {
          Say("vehicle | ", "#" + std::to_string(i + 1) + " failed: " + err.Text());
          failed = true;
          return;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        Say("vehicle | ", "#" + std::to_string(i + 1) + " passed in " + std::to_string(ms.count()) + " ms");
      }
      if (a.demo) Say("", "Demo done; the site keeps running. Ctrl-C stops it.");
    });
  }

  timespec tick{0, 100 * 1000 * 1000};
  int status = 0;
  for (;;) {
    if (!a.quiet) follow.Poll();
    if (!site.Running()) {
      status = site.Stop();
      Say("", "manless ended with status " + std::to_string(status));
      break;
    }
    if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) break;
  }
  stop = true;
  // Stopped first, so a cycle in progress fails at its next step instead of running on.
  if (site.Running()) status = site.Stop();
  if (driver.joinable()) driver.join();
  if (!a.quiet) follow.Poll();
  Say("", "Site stopped.");
  return failed ? 1 : (status > 0 ? status : 0);
}
