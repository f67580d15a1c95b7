// Many vehicle cycles through one entry and one exit controller, each gate a site of its own
// driven on its own thread: every credential and every payment in turn, and every fourth cycle of
// a gate with a fault injected (slow back office, a refused gate-in or gate-out, a hung or failing
// display, a spoiled card-reader answer). A faulted cycle is counted however it ends and must
// leave the gate at rest, since the next cycle runs clean. Threads, descriptors, resident and
// private memory of both controllers are sampled at rest every few cycles. After the warm-up the
// threads and the descriptors other than sockets stay at most at its level, the sockets (kept-
// alive connections come and go) within a quarter + 4 of it, memory within 10 % + 1 MB of it.
// At the end every deduction the reader made is in a settlement file and exactly the refused
// gate-outs are in the failed-transaction file.
// MANLESS_SOAK_CYCLES sets the number of cycles (both gates together, 48 by default); samples are
// taken every MANLESS_SOAK_EVERY cycles (100 from 1000 cycles on, 8 below).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "control/csv.h"
#include "sim/site/site.h"
#include "tests/e2e/record_files.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFaultEvery = 4;  // per gate: cycles 3, 7, 11, ... carry a fault

long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end != nullptr && *end == '\0' && n > 0) ? n : fallback;
}

template <class F>
bool Poll(F done, std::chrono::milliseconds limit) {
  return support::WaitUntil(done, limit, 20ms);
}

using e2e::Column;
using e2e::HexOf;
using e2e::Lower;

size_t Milestones(const sim::Site& site, const std::string& order) {
  size_t n = 0;
  for (const auto& r : site.Requests("/api/v2/gate/log/tracking"))
    if (r.Form()["order"] == order) ++n;
  return n;
}

// The controller at rest after a cycle: its per-cycle tasks end on their own (prompts, tracking,
// and the display memory watchdog, which on a machine with more than 900 MB in use asks for a
// front-end restart and waits 10 s), so the thread count is awaited, up to a deadline, rather
// than read once.
std::multiset<std::string> FdTargets(pid_t pid);

// Usage at rest, with the number of its descriptors that are sockets counted at the same moment.
// Once the warm-up level is known, waits (with a deadline) for threads and non-socket descriptors
// to come down to it: a request or command in flight holds a pipe or an event descriptor briefly.
sim::ProcessUsage SettledUsage(pid_t pid, const sim::ProcessUsage* baseline, long baselineFiles, long* sockets) {
  auto socketsNow = [&] { return static_cast<long>(FdTargets(pid).count("socket")); };
  sim::ProcessUsage u = sim::UsageOf(pid);
  *sockets = socketsNow();
  if (baseline == nullptr) {
    // Before the warm-up level is known: the lowest thread count seen over a watch longer than
    // any per-cycle task lives is the resting one.
    auto end = Clock::now() + 15s;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      sim::ProcessUsage v = sim::UsageOf(pid);
      const long vs = socketsNow();
      if (v.threads < u.threads || (v.threads == u.threads && v.fds - vs < u.fds - *sockets)) {
        u = v;
        *sockets = vs;
      }
    }
    return u;
  }
  Poll(
      [&] {
        u = sim::UsageOf(pid);
        *sockets = socketsNow();
        return u.threads <= baseline->threads && u.fds - *sockets <= baselineFiles;
      },
      20s);
  return u;
}

// What the descriptors of a process point at, for the report of a leak.
std::multiset<std::string> FdTargets(pid_t pid) {
  std::multiset<std::string> out;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code rl;
    auto target = fs::read_symlink(it->path(), rl).string();
    // Socket and pipe inode numbers differ per descriptor; their kind is what matters.
    if (auto colon = target.find(":["); colon != std::string::npos) target.resize(colon);
    out.insert(target);
  }
  return out;
}

struct GateRun {
  std::string type;  // "in" or "out"
  std::string dir;
  std::unique_ptr<sim::Site> site;
  int cycles = 0;
  int faulted = 0;
  int admitted = 0;  // cycles whose vehicle left through the barrier
  int backedOut = 0;
  std::map<std::string, int> faults;  // kind -> count
  std::string error;
  std::vector<sim::ProcessUsage> samples;  // at rest, after 0, every, 2 * every ... own cycles
  std::vector<long> sockets;               // of the descriptors of each sample
  size_t warm = 0;                         // the sample the later ones are held to
  std::multiset<std::string> warmFds, lastFds;
};

// The vehicle that was not admitted backs out of loop 1, which ends the cycle.
base::Error BackOut(sim::Site& site) {
  const size_t resets = site.LogCount("reset control.");
  site.Set("loop1", false);
  if (!site.WaitLogCount("reset control.", resets + 1, 8s))
    return base::Error("the cycle did not reset after backing out");
  return {};
}

// Ends a faulted cycle at rest: through the barrier when it was opened, else backing out.
base::Error Finish(GateRun& g, int opened) {
  sim::Site& site = *g.site;
  if (site.Rises("relay1") > opened) {
    ++g.admitted;
    return site.PassAndClose();
  }
  ++g.backedOut;
  return BackOut(site);
}

// Presents QR tickets until one is admitted: after a refused gate-in the gate takes a credential
// again once its error handling is over.
base::Error QrUntilAdmitted(sim::Site& site, int& serial) {
  const int opened = site.Rises("relay1");
  for (auto end = Clock::now() + 15s; Clock::now() < end;) {
    const size_t ins = site.Requests("/api/v2/gate/in").size();
    if (!site.scanner().Type("QRT" + std::to_string(900000 + ++serial)))
      return base::Error("the QR scanner lost the gate");
    if (site.WaitRequest("/api/v2/gate/in", ins + 1, 2s)) {
      if (site.WaitRises("relay1", opened + 1, 5s)) return {};
      return base::Error("the gate-in was not followed by an opening");
    }
  }
  return base::Error("no credential was taken again after the refused gate-in");
}

// Waits until the request n of path (0-based) has been answered.
bool Answered(const sim::Site& site, const std::string& path, size_t n) {
  return Poll(
      [&] {
        auto r = site.Requests(path);
        return r.size() > n && r[n].answerStatus != 0;
      },
      10s);
}

base::Error EntryFault(GateRun& g, int kind, int& serial) {
  sim::Site& site = *g.site;
  auto& bo = site.backOffice();
  const int opened = site.Rises("relay1");
  switch (kind) {
    case 0: {  // the back office answers slowly all cycle long
      ++g.faults["back office slow"];
      bo.SetFault({0, 400ms, ""});
      base::Error err = site.EntryCycle(sim::Site::Credential::NfcCard);
      bo.SetFault({});
      if (!err) ++g.admitted;
      return err;
    }
    case 1: {  // the display answers every screen with an error all cycle long
      // (An unplugged printer is not among the faults: the indicator then calls staff and ends
      // the process for a restart, and the soak keeps one process.)
      ++g.faults["display failing"];
      site.display().SetFault(sim::DisplayFault::Error);
      base::Error err = site.EntryCycle(sim::Site::Credential::TicketButton);
      site.display().SetFault(sim::DisplayFault::None);
      if (!err) ++g.admitted;
      return err;
    }
    case 2: {  // the gate-in is refused once; the driver scans the ticket again
      ++g.faults["gate-in refused"];
      if (auto err = site.Arrive()) return err;
      const size_t ins = site.Requests("/api/v2/gate/in").size();
      bo.SetFault({500, 0ms, "/api/v2/gate/in"});
      if (!site.scanner().Type("QRT" + std::to_string(900000 + ++serial))) return base::Error("scanner lost");
      const bool refused = site.WaitRequest("/api/v2/gate/in", ins + 1, 5s) && Answered(site, "/api/v2/gate/in", ins);
      bo.SetFault({});
      if (!refused) return base::Error("the refused gate-in never came");
      if (auto err = QrUntilAdmitted(site, serial)) return err;
      return Finish(g, opened);
    }
    default: {  // the display hangs on the first screen of the cycle, then recovers
      ++g.faults["display hung"];
      const size_t checks = site.Requests("/api/v2/gate/in/check-lpr").size();
      const size_t recognised = Milestones(site, "1");
      const size_t screens = site.display().Requests().size();
      site.display().SetFault(sim::DisplayFault::Hang);
      site.Set("loop1", true);
      const bool hung = site.display().WaitForCount(screens + 1, 8s);
      site.display().SetFault(sim::DisplayFault::None);
      if (!hung) return base::Error("no screen reached the hung display");
      if (!site.WaitRequest("/api/v2/gate/in/check-lpr", checks + 1, 8s)) return base::Error("no plate check");
      if (!Poll([&] { return Milestones(site, "1") > recognised; }, 8s))
        return base::Error("the plate check did not recognise the vehicle");
      if (auto err = site.Present(sim::Site::Credential::QrTicket)) return err;
      return Finish(g, opened);
    }
  }
}

base::Error ExitFault(GateRun& g, int kind) {
  sim::Site& site = *g.site;
  auto& bo = site.backOffice();
  const int opened = site.Rises("relay1");
  switch (kind) {
    case 0: {  // slow back office through a QRIS payment
      ++g.faults["back office slow"];
      bo.SetFault({0, 400ms, ""});
      base::Error err = site.ExitCycle(sim::Site::ExitPayment::QrisTicket);
      bo.SetFault({});
      if (!err) ++g.admitted;
      return err;
    }
    case 1: {  // the gate-out of a card payment is refused: released anyway, the row stays on file
      ++g.faults["gate-out refused"];
      bo.SetFault({500, 0ms, "/api/v2/gate/out"});
      base::Error err = site.Arrive();
      if (!err) err = site.PayByCard();
      bo.SetFault({});
      if (err) return err;
      return Finish(g, opened);
    }
    case 2: {  // the reader's first balance answer is spoiled; the next round reads the card
      ++g.faults["card reader garbage"];
      site.cardReader()->CorruptNextChecksum(sim::CardReaderTwin::CheckBalance);
      base::Error err = site.ExitCycle(sim::Site::ExitPayment::Card);
      if (!err) ++g.admitted;
      return err;
    }
    default: {  // the display hangs while the cash ticket is scanned
      ++g.faults["display hung"];
      if (auto err = site.Arrive()) return err;
      const size_t screens = site.display().Requests().size();
      site.display().SetFault(sim::DisplayFault::Hang);
      base::Error err = site.ScanTicket();
      bool reached = site.display().WaitForCount(screens + 1, 1s);
      site.display().SetFault(sim::DisplayFault::None);
      if (!reached) return base::Error("no screen reached the hung display");
      if (err) {
        // The payment screen was held back past the scan's wait; it arrives now.
        if (!site.display().WaitFor(
                [&](const std::vector<sim::ScreenRequest>& rs) {
                  for (size_t i = screens; i < rs.size(); ++i)
                    if (rs[i].path == "/payment" && rs[i].json.value("qris", "").rfind("000201", 0) == 0) return true;
                  return false;
                },
                8s))
          return base::Error("no payment screen after the display came back");
      }
      if (auto e = site.PayCash()) return e;
      return Finish(g, opened);
    }
  }
}

base::Error CleanCycle(GateRun& g, int j) {
  sim::Site& site = *g.site;
  base::Error err;
  if (g.type == "in") {
    static const sim::Site::Credential kCreds[] = {sim::Site::Credential::TicketButton, sim::Site::Credential::NfcCard,
                                                   sim::Site::Credential::QrTicket};
    err = site.EntryCycle(kCreds[j % 3]);
  } else {
    static const sim::Site::ExitPayment kPays[] = {sim::Site::ExitPayment::Card, sim::Site::ExitPayment::QrisTicket,
                                                   sim::Site::ExitPayment::Cash};
    err = site.ExitCycle(kPays[j % 3]);
  }
  if (!err) ++g.admitted;
  return err;
}

// Per gate, the cycles before the sample the later ones are held to: every fault kind and every
// credential once, so that what a process opens once (connections kept alive, day files) is open.
constexpr int kWarmUpCycles = 4 * kFaultEvery;

void Drive(GateRun& g, int cycles, int every) {
  sim::Site& site = *g.site;
  int serial = 0;
  g.samples.push_back(sim::UsageOf(site.Pid()));  // before any cycle: shown, not held to
  g.sockets.push_back(static_cast<long>(FdTargets(site.Pid()).count("socket")));
  for (int j = 0; j < cycles; ++j) {
    base::Error err;
    if (j % kFaultEvery == kFaultEvery - 1) {
      ++g.faulted;
      const int kind = (j / kFaultEvery) % 4;
      err = g.type == "in" ? EntryFault(g, kind, serial) : ExitFault(g, kind);
    } else {
      err = CleanCycle(g, j);
    }
    if (err) {
      g.error = "cycle " + std::to_string(j) + ": " + err.Text();
      return;
    }
    if (!site.Running()) {
      g.error = "the controller ended in cycle " + std::to_string(j);
      return;
    }
    ++g.cycles;
    if (g.cycles % every == 0) {
      // The first sample after the warm-up sets the level the later ones are held to.
      const sim::ProcessUsage* base = g.warm != 0 ? &g.samples[g.warm] : nullptr;
      const long baseFiles = base != nullptr ? base->fds - g.sockets[g.warm] : 0;
      const bool warmNow = g.warm == 0 && g.cycles >= kWarmUpCycles;
      long sockets = 0;
      if (warmNow || base != nullptr) {
        g.samples.push_back(SettledUsage(site.Pid(), base, baseFiles, &sockets));
      } else {
        g.samples.push_back(sim::UsageOf(site.Pid()));
        sockets = static_cast<long>(FdTargets(site.Pid()).count("socket"));
      }
      if (g.warm == 0 && g.cycles >= kWarmUpCycles) {
        g.warm = g.samples.size() - 1;
        g.warmFds = FdTargets(site.Pid());
      }
      g.lastFds = FdTargets(site.Pid());
      g.sockets.push_back(sockets);
      // As it goes, so that a long run shows its progress.
      const auto& u = g.samples.back();
      std::printf("sample: %s gate after %d cycles: %ld threads, %ld fds (%ld sockets), RSS %ld kB, private %ld kB\n",
                  g.type.c_str(), g.cycles, u.threads, u.fds, g.sockets.back(), u.rssKb, u.privateKb);
      std::fflush(stdout);
    }
  }
}

base::Error StartGate(GateRun& g) {
  char tmpl[] = "/tmp/manless-soakXXXXXX";
  const char* d = mkdtemp(tmpl);
  if (d == nullptr) return base::Error("no scratch folder");
  g.dir = d;
  sim::SiteOptions o;
  o.dir = g.dir;
  o.manless = MANLESS_BINARY;
  o.gateType = g.type;
  o.gateId = g.type == "in" ? "GATE-IN" : "GATE-OUT";
  o.properties["check_lpr_delay"] = "300";
  o.properties["manless_delay_check_xendit"] = "1";  // the QRIS checker polls every second
  g.site = std::make_unique<sim::Site>(o);
  if (auto err = g.site->Start()) return err;
  if (!g.site->WaitInputsTaken(30s)) return base::Error("the controller did not come up\n" + g.site->Output());
  return g.site->SettleBarrier();
}

// Every deduction the reader made is in a settlement file, and the failed-transaction file holds
// exactly the gate-outs the back office refused.
base::Error CheckRecords(GateRun& g) {
  std::multiset<std::string> settled;
  std::error_code none;
  for (const auto& e : fs::directory_iterator(g.dir + "/log_deduct", none)) {
    auto col = Column(e.path().string(),
                      "TrxID,TicketId,Date,CardName,CardNumber,AmountRate,AmountFine,AmountTotal,Settlement,"
                      "CodeIdentifier",
                      8);
    if (col.err) return col.err;
    settled.insert(col.value.begin(), col.value.end());
  }
  for (const auto& rec : g.site->cardReader()->Deductions())
    if (!settled.count(HexOf(rec, 3))) return base::Error("a deduction is in no settlement file: " + HexOf(rec, 3));
  std::multiset<std::string> refused;
  for (const auto& r : g.site->Requests("/api/v2/gate/out")) {
    auto settlement = Lower(r.Form()["transaction_data"]);
    if (r.answerStatus != 200 && !settlement.empty()) refused.insert(settlement);
  }
  const std::string failedPath = g.dir + "/log_failed_transaction.csv";
  std::multiset<std::string> failed;
  if (fs::exists(failedPath)) {
    auto col = Column(failedPath,
                      "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,"
                      "AmountTotal",
                      2);
    if (col.err) return col.err;
    failed = col.value;
  }
  if (failed != refused)
    return base::Error("failed-transaction rows " + std::to_string(failed.size()) + ", refused card gate-outs " +
                       std::to_string(refused.size()));
  return {};
}

TEST(Soak, CyclesLeaveNoTraceButTheRecords) {
  const int total = static_cast<int>(EnvLong("MANLESS_SOAK_CYCLES", 48));
  const int every = static_cast<int>(EnvLong("MANLESS_SOAK_EVERY", total >= 1000 ? 100 : 8));
  const int perGate = (total + 1) / 2;
  const int perGateEvery = std::max(1, every / 2);

  GateRun in, out;
  in.type = "in";
  out.type = "out";
  ASSERT_FALSE(StartGate(in)) << in.site->Output();
  ASSERT_FALSE(StartGate(out)) << out.site->Output();
  const auto started = Clock::now();
  std::thread ti(Drive, std::ref(in), perGate, perGateEvery);
  std::thread to(Drive, std::ref(out), total - perGate, perGateEvery);
  ti.join();
  to.join();
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();

  // The table: both controllers side by side, one row per sample.
  std::printf("\nsoak: %d cycles (%d entry, %d exit; %d faulted) in %.0f s\n", in.cycles + out.cycles, in.cycles,
              out.cycles, in.faulted + out.faulted, secs);
  for (const GateRun* g : {&in, &out}) {
    std::printf("  %s gate: %d through the barrier, %d backed out; faults:", g->type.c_str(), g->admitted,
                g->backedOut);
    for (const auto& [k, n] : g->faults) std::printf(" %s %d,", k.c_str(), n);
    std::printf("\n");
  }
  std::printf(
      "| cycles | entry threads | entry fds (sockets) | entry RSS kB | entry private kB | exit threads | "
      "exit fds (sockets) | exit RSS kB | exit private kB |\n|---|---|---|---|---|---|---|---|---|\n");
  const size_t rows = std::min(in.samples.size(), out.samples.size());
  for (size_t i = 0; i < rows; ++i) {
    const auto& a = in.samples[i];
    const auto& b = out.samples[i];
    std::printf("| %zu%s | %ld | %ld (%ld) | %ld | %ld | %ld | %ld (%ld) | %ld | %ld |\n", i * perGateEvery * 2,
                i == in.warm && i != 0 ? " (warm)" : "", a.threads, a.fds, in.sockets[i], a.rssKb, a.privateKb,
                b.threads, b.fds, out.sockets[i], b.rssKb, b.privateKb);
  }
  std::fflush(stdout);

  for (GateRun* g : {&in, &out}) {
    EXPECT_EQ(g->error, "") << g->type << " gate";
    if (!g->error.empty()) {
      std::string log = g->site->Log();
      if (log.size() > 8000) log = "...\n" + log.substr(log.size() - 8000);
      std::cerr << g->type << " gate folder kept: " << g->dir << "\n" << log;
    }
    ASSERT_NE(g->warm, 0u) << g->type << " gate: no sample after the warm-up of " << kWarmUpCycles << " cycles";
    const auto& warm = g->samples[g->warm];
    for (size_t i = g->warm + 1; i < g->samples.size(); ++i) {
      const auto& s = g->samples[i];
      // A task that ends on its own time (a display memory check waiting for an empty loop, an
      // installer) may be alive in one sample and gone in the next: no growth is the check.
      EXPECT_LE(s.threads, warm.threads) << g->type << " gate, sample " << i;
      // Files, pipes and event descriptors: never more than after the warm-up. Sockets follow
      // the recent traffic: an idle kept-alive connection stays open until it is reused or too
      // old, so their count moves within the handles' reach; a leak passes that bound.
      const long files = s.fds - g->sockets[i], warmFiles = warm.fds - g->sockets[g->warm];
      const long warmSockets = g->sockets[g->warm];
      EXPECT_LE(files, warmFiles) << g->type << " gate, sample " << i;
      EXPECT_LE(g->sockets[i], warmSockets + warmSockets / 4 + 4) << g->type << " gate, sample " << i;
      if (files > warmFiles && i + 1 == g->samples.size()) {
        std::set<std::string> kinds(g->lastFds.begin(), g->lastFds.end());
        for (const auto& t : kinds)
          if (g->lastFds.count(t) != g->warmFds.count(t))
            std::cerr << g->type << " gate descriptors to " << t << ": " << g->warmFds.count(t) << " -> "
                      << g->lastFds.count(t) << "\n";
      }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // The sanitizers keep freed memory (quarantine) and access histories by design: their runs
      // hold threads and descriptors, the plain run memory too.
      EXPECT_LE(s.rssKb, warm.rssKb + warm.rssKb / 10 + 1024) << g->type << " gate, sample " << i;
      EXPECT_LE(s.privateKb, warm.privateKb + warm.privateKb / 10 + 1024) << g->type << " gate, sample " << i;
#endif
    }
  }
  EXPECT_FALSE(CheckRecords(out)) << CheckRecords(out).Text();
  EXPECT_FALSE(out.site->cardReader()->Deductions().empty());
  const bool ok = !HasFailure();
  for (GateRun* g : {&in, &out}) {
    g->site->Stop();
    if (ok) {
      std::error_code ec;
      g->site.reset();
      fs::remove_all(g->dir, ec);
    }
  }
}

}  // namespace
