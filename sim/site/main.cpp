// manless-site: a whole simulated site around the real controller, for a person at a browser or a
// terminal.
//
//   manless-site [--dir DIR] [--gate in|out] [--manless PATH] [--dashboard|--no-dashboard]
//                [--port N] [--demo] [--cycles N] [--quiet] [--arm-travel MS]
//                [--traffic N [--rate PER_HOUR] [--speed X] [--faults SHARE] [--mix ticket=1,card=1,qr=1,cash=1]
//                 [--seed S]]
//   manless-site --fleet N [--dir DIR] [--manless PATH] [--quiet] [--arm-travel MS] [--traffic N ...]
//
// Starts an entry and an exit gate (DIR/in and DIR/out, default DIR ./run-site) sharing one fake
// back office, or one gate in DIR with --gate. The dashboard (on by default with both gates) is a
// web page on 127.0.0.1 that shows both gates live and lets a person drive them. Each controller
// is supervised as its service unit has it: restarted 5 s after it exits. Prints where
// things are and follows the gates: screens, printed tickets, requests to the back office and the
// controller's log lines. --demo drives one vehicle through a whole cycle at the first gate;
// --cycles N drives N cycles (0: until stopped). Exit vehicles take turns paying by card, by QRIS
// after scanning their ticket, and in cash. --traffic N sends N vehicles through the gates at a
// rate (per gate and hour of site time, the site's clock running --speed times faster), with a mix
// of credentials and faults, and prints the summary (also DIR/traffic.json); without the dashboard
// the site then stops. The barrier arm takes --arm-travel ms (3000) from one limit switch to the
// other. Ctrl-C stops everything.
//
// --fleet N starts N gates (DIR/g01 ..., entry and exit gates taking turns) against one back
// office, without the dashboard, and writes DIR/fleet.json (the gates and their addresses) and
// DIR/backoffice.log (every request the back office saw: time, gate, route, status and bytes).
// SIGUSR1 takes the back office down (connections refused), SIGUSR2 brings it back, SIGHUP cuts
// the site's power (every controller killed; each is started again 5 s later).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/task.h"
#include "sim/dashboard/dashboard.h"
#include "sim/site/fleet.h"
#include "sim/site/site.h"
#include "sim/site/traffic.h"

namespace {

using namespace std::chrono_literals;

struct Args {
  std::string dir = "./run-site";
  std::string gate;  // empty: both
  std::string manless = MANLESS_BINARY;
  int dashboard = -1;  // -1: on with both gates
  int port = 0;
  bool demo = false;
  long cycles = -1;  // -1: none
  bool quiet = false;
  long armTravelMs = 3000;
  std::optional<sim::TrafficOptions> traffic;
  int fleet = 0;  // 0: not a fleet
};

void Usage() {
  std::fprintf(
      stderr,
      "usage: manless-site [--dir DIR] [--gate in|out] [--manless PATH] [--dashboard|--no-dashboard] [--port N]\n"
      "                    [--demo] [--cycles N] [--quiet] [--arm-travel MS]\n"
      "                    [--traffic N [--rate PER_HOUR] [--speed X] [--faults SHARE] [--mix "
      "ticket=1,card=1,qr=1,cash=1]\n"
      "                     [--seed S]]\n"
      "       manless-site --fleet N [--dir DIR] [--manless PATH] [--quiet] [--arm-travel MS] [--traffic N ...]\n");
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
    } else if (o == "--dashboard") {
      a.dashboard = 1;
    } else if (o == "--no-dashboard") {
      a.dashboard = 0;
    } else if (o == "--port") {
      if (!value(v)) return false;
      a.port = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
      if (a.port < 0 || a.port > 65535) return false;
    } else if (o == "--demo") {
      a.demo = true;
    } else if (o == "--cycles") {
      if (!value(v)) return false;
      a.cycles = std::strtol(v.c_str(), nullptr, 10);
      if (a.cycles < 0) return false;
    } else if (o == "--fleet") {
      if (!value(v)) return false;
      a.fleet = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
      if (a.fleet < 1 || a.fleet > 99) return false;
    } else if (o == "--quiet") {
      a.quiet = true;
    } else if (o == "--arm-travel") {
      if (!value(v)) return false;
      a.armTravelMs = std::strtol(v.c_str(), nullptr, 10);
      if (a.armTravelMs < 100 || a.armTravelMs > 20000) return false;
    } else if (o == "--traffic" || o == "--rate" || o == "--speed" || o == "--faults" || o == "--seed") {
      if (!value(v)) return false;
      if (!a.traffic) a.traffic = sim::TrafficOptions{};
      char* end = nullptr;
      const double n = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0') return false;
      nlohmann::json j = sim::ToJson(*a.traffic);
      j[o == "--traffic" ? "vehicles" : o == "--rate" ? "per_hour" : o.substr(2)] = n;
      auto t = sim::TrafficOptionsFrom(j);
      if (t.err) {
        std::fprintf(stderr, "manless-site: %s\n", t.err.Text().c_str());
        return false;
      }
      a.traffic = t.value;
    } else if (o == "--mix") {
      if (!value(v)) return false;
      if (!a.traffic) a.traffic = sim::TrafficOptions{};
      if (auto err = sim::ParseMix(v, a.traffic->mix)) {
        std::fprintf(stderr, "manless-site: %s\n", err.Text().c_str());
        return false;
      }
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
  // cloud: this follower also prints the requests to the (shared) back office.
  Follower(sim::Site& s, std::string gate, bool cloud) : s_(s), gate_(std::move(gate)), cloud_(cloud) {}
  void Poll() {
    std::string log = s_.Log();
    if (log.size() > logAt_) {
      std::string fresh = log.substr(logAt_);
      size_t end = fresh.rfind('\n');
      if (end != std::string::npos) {
        std::istringstream in(fresh.substr(0, end + 1));
        for (std::string line; std::getline(in, line);)
          if (line.find("[CONTROL]") != std::string::npos || line.find("[GPIO") != std::string::npos)
            Say(gate_ + "log     | ", line);
        logAt_ += end + 1;
      }
    }
    auto screens = s_.display().Requests();
    for (; screenAt_ < screens.size(); ++screenAt_) {
      const auto& r = screens[screenAt_];
      if (sim::DisplayStandIn::IsScreenPath(r.path)) Say(gate_ + "screen  | ", sim::SummarizeScreen(r));
    }
    auto jobs = s_.printer().Jobs();
    for (; jobAt_ < jobs.size(); ++jobAt_) Say(gate_ + "ticket  | ", jobs[jobAt_].decoded.Text());
    if (!cloud_) return;
    auto requests = s_.backOffice().Requests();
    for (; requestAt_ < requests.size(); ++requestAt_)
      Say(gate_ + "cloud   | ", requests[requestAt_].method + " " + requests[requestAt_].path);
  }

 private:
  sim::Site& s_;
  const std::string gate_;
  const bool cloud_;
  size_t logAt_ = 0, screenAt_ = 0, jobAt_ = 0, requestAt_ = 0;
};

// Prints a traffic run in the terminal: each vehicle once it is through (or failed), then the
// summary.
struct TrafficReport {
  std::mutex mu;
  std::set<int> printed;
  void Print(const nlohmann::json& state) {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& v : state["vehicles"]) {
      const int n = v.value("n", 0);
      if (v.value("outcome", std::string()).empty() || printed.count(n)) continue;
      printed.insert(n);
      auto t = [&](const char* k) { return v[k].is_number() ? std::to_string(v[k].get<double>()).substr(0, 6) : "-"; };
      Say("traffic | ", "#" + std::to_string(n) + " " + v.value("gate", "") + " " + v.value("credential", "") +
                            (v.value("fault", "").empty() ? "" : " (" + v.value("fault", "") + ")") + ": " +
                            v.value("outcome", "") + "  arrived " + t("arrival") + " s, plate " + t("plate") +
                            ", paid " + t("payment") + ", up " + t("up") + ", passed " + t("passed"));
    }
    if (state.value("running", true) || !state.contains("summary")) return;
    const auto& s = state["summary"];
    Say("traffic | ", "summary: " + std::to_string(s.value("vehicles", 0)) + " vehicles, " +
                          std::to_string(s.value("through", 0)) + " through, " + std::to_string(s.value("failed", 0)) +
                          " failed; entries " + std::to_string(s.value("entries", 0)) + "; payments card " +
                          std::to_string(s["payments"].value("card", 0)) + ", QRIS " +
                          std::to_string(s["payments"].value("qris", 0)) + ", cash " +
                          std::to_string(s["payments"].value("cash", 0)) + "; refusals " +
                          std::to_string(s.value("refusals", 0)) + "; help requests " +
                          std::to_string(s.value("help_requests", 0)) + "; controller restarts " +
                          std::to_string(s.value("restarts", 0)) + "; deductions not in the records " +
                          std::to_string(s["unmatched_deductions"].size()) + "; " +
                          std::to_string(s.value("seconds", 0.0)).substr(0, 6) + " s");
  }
};

const char* Name(sim::Site::Credential c) {
  switch (c) {
    case sim::Site::Credential::TicketButton: return "ticket button";
    case sim::Site::Credential::NfcCard: return "NFC card";
    case sim::Site::Credential::QrTicket: return "QR ticket";
  }
  return "?";
}

// A fault that keeps ending a controller: one fault however often the controller ends of it.
struct Fault {
  bool active = false;
  std::string cause;  // the controller's last error line before it ended, or how it was ended
  int status = 0;     // the exit status (-1: a signal)
  int ends = 0;       // ends of the controller while it lasts
  int restarts = 0;   // restarts while it lasts
  std::chrono::steady_clock::time_point since;
};

// One gate of the site and its supervision.
struct GateRun {
  std::string name;
  std::unique_ptr<sim::Site> site;
  std::mutex busy;  // held by whoever drives the site: an action, the demo driver, the supervisor
  std::unique_ptr<Follower> follow;
  std::optional<std::chrono::steady_clock::time_point> restartAt;
  std::atomic<int> restarts{0};
  std::uintmax_t launchMark = 0;  // the log's length at the last start
  std::chrono::steady_clock::time_point launched;
  Fault fault;
};

// The controller runs under its service unit (packaging/manless.service: Restart=always,
// RestartSec=5), which starts it again 5 s after it ends.
constexpr auto kRestartPause = 5s;
// A fault is gone once the restarted controller has run this long: longer than the device
// indicator's 5 s period, at which a missing printer ends it again.
constexpr auto kFaultClears = 15s;

void Note(sim::dashboard::Dashboard* dash, const std::string& gate, const std::string& text) {
  Say("", "[" + gate + "] " + text);
  if (dash) dash->hub().Publish({{"type", "supervision"}, {"gate", gate}, {"text", text}});
}

void PublishFault(sim::dashboard::Dashboard* dash, const GateRun& g) {
  if (!dash) return;
  const auto& f = g.fault;
  dash->SetFault(g.name,
                 {{"active", f.active},
                  {"cause", f.cause},
                  {"status", f.status},
                  {"ends", f.ends},
                  {"restarts", f.restarts},
                  {"restarts_total", g.restarts.load()},
                  {"restart_pause_s", std::chrono::duration_cast<std::chrono::seconds>(kRestartPause).count()},
                  {"seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - f.since).count()}});
}

// Why the controller ended: its last error line since it started, or the signal that ended it.
std::string CauseOfEnd(const GateRun& g, int status) {
  std::istringstream in(g.site->LogSince(g.launchMark));
  std::string last;
  for (std::string line; std::getline(in, line);)
    if (line.find("[ERROR]") != std::string::npos) last = line;
  if (status < 0) return "it was killed (as by a power cut)";
  const auto at = last.find("]: ");
  return last.empty() ? "no error in its log" : "\"" + last.substr(at == std::string::npos ? 0 : at + 3, 200) + "\"";
}

// Restarts a controller that ended, as systemd does with Restart=always. Skips a gate that is
// being driven; the next tick looks again.
void Supervise(GateRun& g, sim::dashboard::Dashboard* dash) {
  std::unique_lock<std::mutex> lk(g.busy, std::try_to_lock);
  if (!lk.owns_lock()) return;
  auto now = std::chrono::steady_clock::now();
  if (g.restartAt) {
    if (now < *g.restartAt) return;
    g.restartAt.reset();
    g.launchMark = g.site->LogMark();
    if (auto err = g.site->Launch()) {
      Note(dash, g.name, "restart failed: " + err.Text());
      g.restartAt = now + kRestartPause;
      return;
    }
    g.launched = now;
    ++g.restarts;
    ++g.fault.restarts;
    // The first restart of a fault is said; the ones after it only count in the fault.
    if (g.fault.restarts == 1)
      Note(dash, g.name,
           "manless restarted (pid " + std::to_string(g.site->Pid()) + ", restart " +
               std::to_string(g.restarts.load()) + ")");
    else
      Say("",
          "[" + g.name + "] manless restarted again (restart " + std::to_string(g.fault.restarts) + " of this fault)");
    PublishFault(dash, g);
    return;
  }
  if (g.site->Running()) {
    if (g.fault.active && now - g.launched >= kFaultClears) {
      g.fault.active = false;
      Note(dash, g.name,
           "fault cleared: the controller has run " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kFaultClears).count()) +
               " s since its last restart (" + std::to_string(g.fault.restarts) + " restarts while it lasted)");
      PublishFault(dash, g);
    }
    return;
  }
  int status = g.site->Stop();
  const std::string cause = CauseOfEnd(g, status);
  if (!g.fault.active || g.fault.cause != cause) {
    g.fault = Fault{true, cause, status, 0, 0, now};
    Note(dash, g.name,
         "manless ended with status " + std::to_string(status) + ": " + cause + "; the site restarts it in " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRestartPause).count()) +
             " s, as its service unit does (RestartSec=5)");
  } else {
    Say("", "[" + g.name + "] manless ended again with status " + std::to_string(status) + " (" + cause + ")");
  }
  ++g.fault.ends;
  g.fault.status = status;
  PublishFault(dash, g);
  g.restartAt = now + kRestartPause;
}

void Drive(GateRun& g, long cycles, bool demo, const std::atomic<bool>& stop, std::atomic<bool>& failed) {
  sim::Site& site = *g.site;
  for (long i = 0; !stop && (cycles == 0 || i < cycles); ++i) {
    std::lock_guard<std::mutex> lk(g.busy);
    std::string how;
    auto t0 = std::chrono::steady_clock::now();
    base::Error err;
    if (site.Options().gateType == "out") {
      using Payment = sim::Site::ExitPayment;
      const std::pair<Payment, const char*> order[] = {{Payment::Card, "pays by card"},
                                                       {Payment::QrisTicket, "scans its ticket and pays by QRIS"},
                                                       {Payment::Cash, "scans its ticket and pays in cash"}};
      const auto& [payment, text] = order[i % 3];
      Say("vehicle | ", "#" + std::to_string(i + 1) + " arrives and " + text);
      err = site.ExitCycle(payment);
    } else {
      const sim::Site::Credential order[] = {sim::Site::Credential::TicketButton, sim::Site::Credential::NfcCard,
                                             sim::Site::Credential::QrTicket};
      auto c = order[i % 3];
      Say("vehicle | ", "#" + std::to_string(i + 1) + " arrives and uses the " + Name(c));
      err = site.EntryCycle(c);
    }
    if (err) {
      Say("vehicle | ", "#" + std::to_string(i + 1) + " failed: " + err.Text());
      failed = true;
      return;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    Say("vehicle | ", "#" + std::to_string(i + 1) + " done in " + std::to_string(ms.count()) + " ms");
  }
  if (demo) Say("", "Demo done; the site keeps running. Ctrl-C stops it.");
}

// Appends the back office's requests to DIR/backoffice.log once answered (or given up on), one a
// line: seconds since the start, gate, method, path, status (0: no answer), bytes in and out.
class RequestLog {
 public:
  RequestLog(sim::Fleet& f, const std::string& path, std::chrono::steady_clock::time_point start)
      : f_(f), out_(path), start_(start) {}
  void Flush(bool all) {
    const auto requests = f_.backOffice().Requests();
    const auto now = std::chrono::steady_clock::now();
    for (; at_ < requests.size(); ++at_) {
      const auto& r = requests[at_];
      const bool done = r.bytesOut > 0 || (r.answerStatus != 0 && now - r.answered > 1s);
      if (!done && !all && now - r.received < 10s) break;
      const int gate = f_.GateOf(r);
      char t[32];
      std::snprintf(t, sizeof t, "%.3f", std::chrono::duration<double>(r.received - start_).count());
      out_ << t << " " << (gate < 0 ? "-" : f_.Name(static_cast<size_t>(gate))) << " " << r.method << " " << r.path
           << " " << r.answerStatus << " " << r.bytesIn << " " << r.bytesOut << "\n";
    }
    out_.flush();
  }
  void Mark(const std::string& what) {
    Flush(true);
    char t[32];
    std::snprintf(t, sizeof t, "%.3f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    out_ << "# " << t << " " << what << "\n";
    out_.flush();
  }

 private:
  sim::Fleet& f_;
  std::ofstream out_;
  const std::chrono::steady_clock::time_point start_;
  size_t at_ = 0;
};

// --fleet: N gates against one back office, watched through the back office's request log.
int RunFleet(const Args& a, const sigset_t& signals) {
  sim::FleetOptions o;
  o.gates = a.fleet;
  o.dir = a.dir;
  o.manless = a.manless;
  o.media = MANLESS_MEDIA_DIR;
  o.armTravel = std::chrono::milliseconds(a.armTravelMs);
  sim::Fleet fleet(o);
  if (auto err = fleet.Prepare()) {
    std::fprintf(stderr, "manless-site: %s\n", err.Text().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  RequestLog requests(fleet, a.dir + "/backoffice.log", start);
  if (auto err = fleet.Launch()) {
    std::fprintf(stderr, "manless-site: %s\n", err.Text().c_str());
    return 1;
  }
  if (auto err = fleet.WaitReady(std::chrono::seconds(30 + 5 * a.fleet))) {
    std::fprintf(stderr, "manless-site: %s\n", err.Text().c_str());
    return 1;
  }
  nlohmann::json gates = nlohmann::json::array();
  for (size_t i = 0; i < fleet.Size(); ++i) {
    sim::Site& s = fleet.site(i);
    gates.push_back({{"name", fleet.Name(i)},
                     {"gate_id", s.GateId()},
                     {"type", s.Options().gateType},
                     {"dir", s.Dir()},
                     {"web", s.WebAddress()},
                     {"backoffice_port", s.Options().backOfficePort},
                     {"pid", s.Pid()}});
    Say("", fleet.Name(i) + " " + s.GateId() + " (" + s.Options().gateType + ") in " + s.Dir() + ", local server " +
                s.WebAddress() + ", pid " + std::to_string(s.Pid()));
  }
  std::ofstream(a.dir + "/fleet.json")
      << nlohmann::json{{"backoffice", fleet.backOffice().BaseUrl()}, {"gates", gates}}.dump(1) << "\n";
  requests.Mark("up " + std::to_string(fleet.Size()) + " gates");
  Say("", "A fleet of " + std::to_string(fleet.Size()) + " gates is up. Ctrl-C stops it.");

  std::atomic<bool> failed{false}, trafficDone{false};
  std::unique_ptr<sim::Traffic> traffic;
  if (a.traffic) {
    auto progress = std::make_shared<TrafficReport>();
    traffic = std::make_unique<sim::Traffic>(
        fleet.Driven(), fleet.backOffice(), *a.traffic, [&, progress](const nlohmann::json& state) {
          const bool end = !state.value("running", true) && state.contains("summary");
          if (!a.quiet || end) progress->Print(state);
          if (!end) return;
          std::ofstream(a.dir + "/traffic.json") << state.dump(1) << "\n";
          const auto& sum = state["summary"];
          if (sum.value("failed", 0) > 0) failed = true;
          trafficDone = true;
        });
    requests.Mark("traffic");
    traffic->Start();
  }
  timespec tick{0, 100 * 1000 * 1000};
  auto flushed = std::chrono::steady_clock::now();
  for (;;) {
    for (const auto& line : fleet.Supervise()) Say("", line);
    if (std::chrono::steady_clock::now() - flushed > 500ms) {
      requests.Flush(false);
      flushed = std::chrono::steady_clock::now();
    }
    const int sig = sigtimedwait(&signals, nullptr, &tick);
    if (sig == SIGUSR1) {
      // The listeners close at once; Stop then waits for the connections still open to end.
      requests.Mark("backoffice down");
      fleet.backOffice().Stop();
      Say("", "The back office is down.");
    } else if (sig == SIGUSR2) {
      const bool back = fleet.backOffice().Restart();
      requests.Mark(back ? "backoffice up" : "backoffice up failed");
      Say("", back ? "The back office is back." : "The back office could not listen again.");
    } else if (sig == SIGHUP) {
      fleet.PowerCut();
      requests.Mark("power cut");
      Say("", "The site's power was cut: every controller ended.");
    } else if (sig > 0) {
      break;
    }
    if (trafficDone) break;
  }
  if (traffic) {
    traffic->Stop();
    traffic.reset();
  }
  fleet.Stop();
  requests.Mark("stopped");
  Say("", "Fleet stopped.");
  return failed ? 1 : 0;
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
  if (a.fleet > 0) {
    sigaddset(&stopSignals, SIGUSR1);
    sigaddset(&stopSignals, SIGUSR2);
    sigaddset(&stopSignals, SIGHUP);
  }
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (a.fleet > 0) return RunFleet(a, stopSignals);

  const bool both = a.gate.empty();
  const bool withDashboard = a.dashboard < 0 ? both : a.dashboard == 1;
  // Both gates share one back office, as the gates of one site do.
  sim::BackOffice shared;
  if (both) {
    if (shared.Start() < 0) {
      std::fprintf(stderr, "manless-site: the fake back office cannot listen\n");
      return 1;
    }
    shared.SetGateList(nlohmann::json::array());
  }
  // A person at the site meets vehicles of their own: each a plate, a transaction and an entry
  // time, and at the exit the tickets printed at the entry.
  shared.SetVaryingStays(true);
  std::vector<std::unique_ptr<GateRun>> gates;
  for (const std::string name : {"in", "out"}) {
    if (!both && a.gate != name) continue;
    auto g = std::make_unique<GateRun>();
    g->name = name;
    sim::SiteOptions opt;
    opt.dir = both ? a.dir + "/" + name : a.dir;
    opt.manless = a.manless;
    opt.gateType = name;
    opt.media = MANLESS_MEDIA_DIR;
    opt.armFollowsRelays = true;
    opt.armTravel = std::chrono::milliseconds(a.armTravelMs);
    if (both) {
      opt.gateId = name == "in" ? "GATE-IN" : "GATE-OUT";
      opt.sharedBackOffice = &shared;
      // A port of its own onto the back office, so each request names the gate that sent it.
      opt.backOfficePort = name == "in" ? shared.Port() : shared.Listen();
      if (opt.backOfficePort < 0) {
        std::fprintf(stderr, "manless-site: the fake back office cannot listen\n");
        return 1;
      }
    }
    g->site = std::make_unique<sim::Site>(opt);
    if (!both) g->site->backOffice().SetVaryingStays(true);
    if (auto err = g->site->Prepare()) {
      std::fprintf(stderr, "manless-site: %s\n", err.Text().c_str());
      return 1;
    }
    gates.push_back(std::move(g));
  }
  for (auto& g : gates) {
    sim::Site& site = *g->site;
    {
      std::ofstream env(site.Dir() + "/site.env");
      env << "SITE_DIR=" << site.Dir() << "\nWEB_URL=http://" << site.WebAddress()
          << "\nBACKOFFICE_URL=" << site.backOffice().BaseUrl() << "\nDISPLAY_URL=" << site.display().BaseUrl() << "\n";
    }
    std::printf(
        "Simulated %s gate %s in %s\n"
        "  back office, bridge, main engine  %s\n"
        "  display stand-in                  %s\n"
        "  local control server              http://%s  (e.g. curl http://%s/api/v1/gate/get_gate_state)\n"
        "  pins                              %s/gpio.pins  (simpin --dir %s list)\n"
        "  printer / scanner sockets         %s/printer.sock  %s/scanner.sock\n"
        "  log files                         %s/log_files/  (controller output: manless.out)\n"
        "  service commands                  %s/commands.log\n",
        g->name == "in" ? "entry" : "exit", site.GateId().c_str(), site.Dir().c_str(),
        site.backOffice().BaseUrl().c_str(), site.display().BaseUrl().c_str(), site.WebAddress().c_str(),
        site.WebAddress().c_str(), site.Dir().c_str(), site.Dir().c_str(), site.Dir().c_str(), site.Dir().c_str(),
        site.Dir().c_str(), site.Dir().c_str());
    if (site.cardReader()) std::printf("  card reader twin                  %s\n", site.cardReader()->Path().c_str());
  }

  std::unique_ptr<sim::dashboard::Dashboard> dash;
  if (withDashboard) {
    std::vector<sim::dashboard::Gate> dg;
    for (auto& g : gates) dg.push_back({g->name, g->site.get(), &g->busy, &g->restarts});
    dash = std::make_unique<sim::dashboard::Dashboard>(dg, gates.front()->site->backOffice());
    if (auto err = dash->Start(a.port)) {
      std::fprintf(stderr, "manless-site: %s\n", err.Text().c_str());
      return 1;
    }
    std::printf("  dashboard                         %s\n", dash->Url().c_str());
  }
  std::fflush(stdout);

  for (auto& g : gates) {
    g->launchMark = g->site->LogMark();
    g->launched = std::chrono::steady_clock::now();
    if (auto err = g->site->Launch()) {
      std::fprintf(stderr, "manless-site: %s\n", err.Text().c_str());
      return 1;
    }
    g->follow = std::make_unique<Follower>(*g->site, both ? g->name + " " : "", g.get() == gates.front().get());
  }
  for (auto& g : gates) {
    if (!g->site->WaitInputsTaken()) {
      if (!a.quiet) g->follow->Poll();
      std::fprintf(stderr, "manless-site: the controller did not come up; see %s/manless.out\n",
                   g->site->Dir().c_str());
      int status = 1;
      for (auto& o : gates) status = std::max(status, o->site->Stop());
      return status;
    }
    // The arm's homing run shows the controller the barrier down before the first vehicle.
    if (auto err = g->site->SettleBarrier()) Say("", "The " + g->name + " gate's barrier: " + err.Text());
    Say("", "The " + g->name + " gate is up (pid " + std::to_string(g->site->Pid()) + ").");
  }
  if (dash)
    Say("", "Open " + dash->Url() + " to watch and drive the site. Ctrl-C stops it.");
  else
    Say("", "Ctrl-C stops the site.");

  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::thread driver;
  const long cycles = a.demo && a.cycles < 0 ? 1 : a.cycles;
  if (cycles >= 0) driver = logger::Spawn("site-driver", [&] { Drive(*gates.front(), cycles, a.demo, stop, failed); });

  // Every traffic run, from the command line or the page, is printed and kept in traffic.json.
  std::atomic<bool> trafficDone{false};
  auto report = [&]() -> sim::Traffic::Listener {
    auto progress = std::make_shared<TrafficReport>();
    return [&a, progress](const nlohmann::json& state) {
      progress->Print(state);
      if (state.value("running", true) || !state.contains("summary")) return;
      std::ofstream(a.dir + "/traffic.json") << state.dump(1) << "\n";
      Say("traffic | ", "the whole run is in " + a.dir + "/traffic.json");
    };
  };
  if (dash) dash->SetTrafficListener(report);
  std::unique_ptr<sim::Traffic> traffic;
  if (a.traffic) {
    // The run asked for on the command line decides the site's exit status.
    auto onState = [&, print = report()](const nlohmann::json& state) {
      print(state);
      if (state.value("running", true) || !state.contains("summary")) return;
      const auto& sum = state["summary"];
      if (sum.value("failed", 0) > 0 || !sum["unmatched_deductions"].empty()) failed = true;
      trafficDone = true;
    };
    if (dash) {
      auto r = dash->StartTraffic(*a.traffic, onState);
      if (!r.value("ok", false)) Say("", "traffic: " + r.value("error", std::string()));
    } else {
      std::vector<sim::DrivenGate> driven;
      for (auto& g : gates) driven.push_back({g->name, g->site.get(), &g->busy, &g->restarts});
      traffic = std::make_unique<sim::Traffic>(driven, gates.front()->site->backOffice(), *a.traffic, onState);
      traffic->Start();
    }
  }

  timespec tick{0, 100 * 1000 * 1000};
  bool interrupted = false;
  for (;;) {
    for (auto& g : gates) {
      if (!a.quiet) g->follow->Poll();
      Supervise(*g, dash.get());
    }
    if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
      interrupted = true;
      break;
    }
    if (trafficDone && !dash) break;
  }
  stop = true;
  if (interrupted) {
    // Stopped by hand: say what stops, end the controllers at once and leave without waiting for
    // the vehicles and actions under way (each would only run into its own deadline).
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::string> what;
    nlohmann::json run = traffic ? traffic->State() : dash ? dash->TrafficState() : nlohmann::json();
    if (run.is_object() && run.value("running", false)) {
      int through = 0;
      for (const auto& v : run["vehicles"]) through += !v.value("outcome", std::string()).empty();
      what.push_back("the traffic run (" + std::to_string(through) + " of " + std::to_string(run["vehicles"].size()) +
                     " vehicles done; the state so far goes to " + a.dir + "/traffic.json)");
      std::ofstream(a.dir + "/traffic.json") << run.dump(1) << "\n";
    }
    if (driver.joinable()) what.push_back("the demo driver");
    for (auto& g : gates) {
      std::unique_lock<std::mutex> lk(g->busy, std::try_to_lock);
      if (!lk.owns_lock()) what.push_back("what drives the " + g->name + " gate now (it is cut short)");
    }
    if (dash) what.push_back("the dashboard at " + dash->Url());
    for (auto& g : gates)
      what.push_back("the " + g->name + " gate's controller (pid " + std::to_string(g->site->Pid()) + ")");
    std::string text = "Stopping ";
    for (size_t i = 0; i < what.size(); ++i) text += (i ? i + 1 == what.size() ? " and " : ", " : "") + what[i];
    Say("", text + ".");
    if (traffic) traffic->Stop();
    for (auto& g : gates) g->site->Terminate();
    int status = 0;
    for (auto& g : gates) {
      const auto left = 1200ms - (std::chrono::steady_clock::now() - began);
      auto done = g->site->WaitExit(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(left, 0ns)));
      if (!done) {
        Say("", "The " + g->name + " gate's controller did not end within 1.2 s of SIGTERM: killed.");
        g->site->Kill();
      }
    }
    for (auto& g : gates)
      if (!a.quiet) g->follow->Poll();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    Say("", "Site stopped in " + std::to_string(ms.count()) + " ms.");
    std::fflush(nullptr);
    // Threads still waiting on a stopped controller are not joined: the process ends here.
    std::_Exit(failed ? 1 : status);
  }
  if (traffic) {
    traffic->Stop();
    traffic.reset();
  }
  // Whoever drives a gate finishes first (an action or a cycle ends within its own deadlines), so
  // no one drives a controller while it is being stopped.
  if (dash) dash->Stop();
  if (driver.joinable()) driver.join();
  for (auto& g : gates) {
    std::lock_guard<std::mutex> lk(g->busy);
    g->site->Stop();
  }
  for (auto& g : gates)
    if (!a.quiet) g->follow->Poll();
  Say("", "Site stopped.");
  return failed ? 1 : 0;
}
