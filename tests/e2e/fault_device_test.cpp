// Device and disk faults at a gate run by the real manless in a simulated site: the display down
// and hung, the printer missing and cut off mid-job, the scanner and the card reader unplugged,
// the card reader answering garbage, service 2 absent, busy, hung and talking garbage, and the
// disk full under the settlement records and under the logs. Every row checks that the local
// control server keeps answering in time, that no money record is lost or torn, and that the
// controller's threads and descriptors come back to their level once the cycle is over.
#include <errno.h>
#include <stdio.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/timetext.h"
#include "site_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::SiteTest;
using nlohmann::json;
using sim::CardReaderTwin;
namespace fs = std::filesystem;

// How long the local control server may take to answer its ping while a device misbehaves.
constexpr auto kPingBound = 1000ms;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

template <class F>
bool Poll(F done, std::chrono::milliseconds limit) {
  return support::WaitUntil(done, limit, 20ms);
}

// Pings the local control server every 100 ms for as long as it lives, and keeps the slowest
// answer and the misses.
class Pinger {
 public:
  explicit Pinger(sim::Site& s) : site_(s), thread_([this] { run(); }) {}
  ~Pinger() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::milliseconds Slowest() const { return std::chrono::milliseconds(slowest_.load()); }
  int Misses() const { return misses_; }
  int Pings() const { return pings_; }

 private:
  void run() {
    while (!stop_) {
      const auto t0 = Clock::now();
      auto a = site_.Get("/api/v1/gate/ping");
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      if (a.status != 200 || a.json.value("status", false) != true) ++misses_;
      if (took > slowest_) slowest_ = took;
      ++pings_;
      std::this_thread::sleep_for(100ms);
    }
  }
  sim::Site& site_;
  std::atomic<bool> stop_{false};
  std::atomic<long> slowest_{0};
  std::atomic<int> misses_{0}, pings_{0};
  std::thread thread_;
};

// A tmpfs of a few hundred kB over one folder of the gate, filled up by a filler file; unmounted
// when done. Where mounting is refused the folder's file is made a link to /dev/full instead,
// which refuses every write with ENOSPC the same way: `how` says which way was taken.
class FullDisk {
 public:
  FullDisk(std::string folder, std::string fileName) : folder_(std::move(folder)), file_(std::move(fileName)) {
    fs::create_directories(folder_);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") == 0) {
      mounted_ = true;
      how_ = "tmpfs";
    } else {
      how_ = std::string("/dev/full link (mount refused: ") + std::strerror(errno) + ")";
    }
  }
  ~FullDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  const std::string& How() const { return how_; }
  bool Mounted() const { return mounted_; }

  // Leaves no byte free (the file named at construction may already be open).
  void Fill() {
    if (!mounted_) {
      std::error_code ec;
      if (fs::is_regular_file(folder_ + "/" + file_)) fs::rename(folder_ + "/" + file_, folder_ + "/.aside", ec);
      fs::create_symlink("/dev/full", folder_ + "/" + file_, ec);
      return;
    }
    std::ofstream f(folder_ + "/.filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (f.write(block.data(), block.size())) {
    }
    f.close();
    // The last pages of a filler may still leave a few bytes: take them one by one.
    std::ofstream g(folder_ + "/.filler", std::ios::binary | std::ios::app);
    g.rdbuf()->pubsetbuf(nullptr, 0);
    while (g.put('x')) {
    }
  }
  void Free() {
    std::error_code ec;
    if (mounted_) {
      fs::remove(folder_ + "/.filler", ec);
    } else if (fs::is_symlink(folder_ + "/" + file_)) {
      fs::remove(folder_ + "/" + file_, ec);
      if (fs::exists(folder_ + "/.aside")) fs::rename(folder_ + "/.aside", folder_ + "/" + file_, ec);
    }
  }

 private:
  std::string folder_, file_, how_;
  bool mounted_ = false;
};

class FaultSite : public SiteTest {
 protected:
  void StartEntry() { StartGate("in"); }
  void StartExit() { StartExit(Options("out")); }
  void StartExit(sim::SiteOptions o) {
    StartGate(std::move(o));
    rateTrx_ = 0;
    site().backOffice().Route("POST", "/api/v2/check-parking-rates", [this](const sim::Request&) {
      json d = {{"in_date", "2026-12-15 08:00:00"},
                {"out_date", "2026-12-15 09:05:03"},
                {"parking_rate", "3000"},
                {"amount_fine", "0"},
                {"ewallet_balance", "0"},
                {"qris_value", ""},
                {"transaction_id", "TRX-" + std::to_string(++rateTrx_)},
                {"plate_number", "B1234XYZ"},
                {"ewallet_name", ""},
                {"ipl_amount", json::array()}};
      return sim::JsonReply({{"status", 1}, {"code", 200}, {"message", "rate"}, {"data", d}});
    });
  }
  // The level of threads and descriptors of a gate at rest.
  // One clean cycle with the server pinged meanwhile, so the pools a cycle fills (the local
  // server's workers, the HTTP clients' connections) are at their level; then that level.
  void WarmUp() {
    Pinger pinger(site());
    auto err = site().Options().gateType == "out" ? site().ExitCycle()
                                                  : site().EntryCycle(sim::Site::Credential::TicketButton);
    ASSERT_TRUE(err.Ok()) << err.Text();
    pinger.Stop();
    TakeBaseline();
  }
  void TakeBaseline() {
    base_ = sim::UsageOf(site().Pid());
    basePassing_ = Passing(site().Pid());
    basePooled_ = Pooled(site().Pid());
    baseWhat_ = What(site().Pid());
  }
  // A socket by its TCP ends ("tcp <local port> -> <remote port> <state>") or its kind.
  static std::string SocketName(pid_t pid, const std::string& inode) {
    for (const char* table : {"tcp", "tcp6"}) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
      std::string l;
      std::getline(in, l);
      while (std::getline(in, l)) {
        std::istringstream f(l);
        std::string sl, local, remote, st, q, tr, rt, uid, to, ino;
        f >> sl >> local >> remote >> st >> q >> tr >> rt >> uid >> to >> ino;
        if (ino != inode) continue;
        auto port = [](const std::string& a) {
          return std::to_string(std::stoi(a.substr(a.find(':') + 1), nullptr, 16));
        };
        return std::string("tcp ") + port(local) + "->" + port(remote) + " st" + st;
      }
    }
    // A unix socket by its own path, or by its peer's: the client end of a connection to a twin
    // names the twin's socket; both ends of a pair (an HTTP client handle's wake-up) have none.
    const auto paths = UnixPaths();
    if (auto it = paths.find(inode); it != paths.end() && !it->second.empty()) return "unix " + it->second;
    const auto peers = UnixPeers();
    if (auto it = peers.find(inode); it != peers.end()) {
      auto p = paths.find(it->second);
      return p != paths.end() && !p->second.empty() ? "unix ->" + p->second : "unix pair";
    }
    return "socket";
  }
  static std::map<std::string, std::string> UnixPaths() {
    std::map<std::string, std::string> out;
    std::ifstream in("/proc/net/unix");
    std::string l;
    std::getline(in, l);
    while (std::getline(in, l)) {
      std::istringstream f(l);
      std::string num, ref, proto, flags, type, st, ino, path;
      f >> num >> ref >> proto >> flags >> type >> st >> ino >> path;
      out[ino] = path;
    }
    return out;
  }
  // Inode to peer inode of every connected unix stream socket, as `ss -xn` tells.
  static std::map<std::string, std::string> UnixPeers() {
    std::map<std::string, std::string> out;
    FILE* p = ::popen("ss -xn 2>/dev/null", "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
      std::istringstream f(buf);
      std::string net, st, rq, sq, local, port, peer, peerPort;
      if (f >> net >> st >> rq >> sq >> local >> port >> peer >> peerPort) out[port] = peerPort;
    }
    ::pclose(p);
    return out;
  }
  // The controller's threads by name and descriptors by target, for a failure message.
  static std::string What(pid_t pid) {
    std::multiset<std::string> items;
    std::error_code ec;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (auto it = fs::directory_iterator(proc + "/task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::ifstream comm(it->path() / "comm");
      std::string name;
      std::getline(comm, name);
      items.insert("thread " + name);
    }
    for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      std::string target = fs::read_symlink(it->path(), e2).string();
      if (target.rfind("socket:[", 0) == 0) target = SocketName(pid, target.substr(8, target.size() - 9));
      items.insert("fd " + target);
    }
    std::string out;
    for (const auto& i : items) out += i + "; ";
    return out;
  }
  // Threads of a task with a bounded end of its own that a cycle's reset starts (the display
  // memory check sleeps 13 s) or that start-up leaves running for a while: not counted.
  static long Passing(pid_t pid) {
    long n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::ifstream comm(it->path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == "ui-memory-check" || name == "fe-install";
    }
    return n;
  }
  // What the HTTP clients' pools of handles keep for reuse (at most 8 handles a client): their
  // connections to the back office and the display and each handle's wake-up pair. Their number
  // follows the peak of requests at once, not the cycle.
  long Pooled(pid_t pid) {
    const std::string bo = "->" + std::to_string(site().backOffice().Port()) + " ";
    const std::string ui = "->" + std::to_string(site().display().Port()) + " ";
    const std::string what = What(pid);
    long n = 0;
    for (size_t at = what.find("fd "); at != std::string::npos; at = what.find("fd ", at + 1)) {
      const std::string item = what.substr(at, what.find(';', at) - at);
      n += item == "fd unix pair" || (item.rfind("fd tcp ", 0) == 0 &&
                                      (item.find(bo) != std::string::npos || item.find(ui) != std::string::npos));
    }
    return n;
  }
  // Polls until the controller's threads and descriptors are back at the level taken at rest.
  void ExpectSettled(std::chrono::milliseconds limit = 10s) {
    sim::ProcessUsage now;
    const bool back = Poll(
        [&] {
          now = sim::UsageOf(site().Pid());
          return now.threads - Passing(site().Pid()) <= base_.threads - basePassing_ &&
                 now.fds - Pooled(site().Pid()) <= base_.fds - basePooled_;
        },
        limit);
    EXPECT_TRUE(back) << "threads " << now.threads << " (at rest " << base_.threads << "), descriptors " << now.fds
                      << " (at rest " << base_.fds << "); web " << site().WebPort() << ", display "
                      << site().display().Port() << ", back office " << site().backOffice().Port()
                      << "\nat rest: " << baseWhat_ << "\nnow: " << What(site().Pid());
  }
  void ExpectPingsHeld(const Pinger& p) {
    std::cout << "ping: " << p.Pings() << " answers during the fault, slowest " << p.Slowest().count() << " ms\n";
    EXPECT_GT(p.Pings(), 0);
    EXPECT_EQ(p.Misses(), 0);
    EXPECT_LT(p.Slowest(), kPingBound);
  }
  bool WaitScreen(const std::string& path, const std::string& message, std::chrono::milliseconds limit = 8s) {
    return site().display().WaitScreen(path, message, limit);
  }
  std::vector<std::string> HelpTypes() {
    std::vector<std::string> out;
    for (const auto& r : site().Requests("/api/v2/gate/ask-help")) out.push_back(r.Form()["type"]);
    return out;
  }
  bool WaitHelp(const std::string& type, std::chrono::milliseconds limit = 8s) {
    return Poll(
        [&] {
          auto t = HelpTypes();
          return std::find(t.begin(), t.end(), type) != t.end();
        },
        limit);
  }
  std::string SettlementFile() const {
    return dir_ + "/log_deduct/" + base::LocalDateText(std::chrono::system_clock::now()) + ":GATE-01.csv";
  }
  // The card reader's own log.
  bool WaitStiLog(const std::string& text, std::chrono::milliseconds limit = 5s) const {
    const std::string path =
        dir_ + "/log_STI/" + base::LocalDateText(std::chrono::system_clock::now()) + ":GATE-01.txt";
    return Poll(
        [&] {
          std::ifstream in(path);
          std::stringstream ss;
          ss << in.rdbuf();
          return ss.str().find(text) != std::string::npos;
        },
        limit);
  }
  std::string FailedFile() const { return dir_ + "/log_failed_transaction.csv"; }
  std::string LogFile() const {
    return dir_ + "/log_files/" + base::LocalDateText(std::chrono::system_clock::now()) + ":GATE-01.txt";
  }
  // Every deduction the reader made is a settlement row with its record; every file reads whole.
  void ExpectDeductionsOnRecord() {
    const auto rows = Lines(SettlementFile());
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0],
              "TrxID,TicketId,Date,CardName,CardNumber,AmountRate,AmountFine,AmountTotal,Settlement,CodeIdentifier");
    for (size_t i = 1; i < rows.size(); ++i)
      EXPECT_EQ(std::count(rows[i].begin(), rows[i].end(), ','), 9) << "torn row: " << rows[i];
    static const char* hex = "0123456789abcdef";
    for (const auto& rec : site().cardReader()->Deductions()) {
      std::string raw;
      for (size_t i = 3; i < rec.size(); ++i) raw += {hex[rec[i] >> 4], hex[rec[i] & 15]};
      const bool found = std::any_of(
          rows.begin(), rows.end(), [&](const std::string& r) { return r.find("," + raw + ",") != std::string::npos; });
      EXPECT_TRUE(found) << "a deduction is in no settlement row: " << raw;
    }
  }
  // The card exit started after `since` went through: deducted once, gate-out sent, barrier pulsed.
  struct Counts {
    size_t outs = 0, deductions = 0;
    int opened = 0;
  };
  Counts Now() {
    return {site().Requests("/api/v2/gate/out").size(), site().cardReader()->Deductions().size(),
            site().Rises("relay1")};
  }
  void ExpectCardExitReleased(const Counts& since) {
    ASSERT_TRUE(site().WaitRequest("/api/v2/gate/out", since.outs + 1, 15s));
    ASSERT_TRUE(site().WaitRises("relay1", since.opened + 1, 5s));
    EXPECT_EQ(site().cardReader()->Deductions().size(), since.deductions + 1);
  }

  sim::ProcessUsage base_;
  std::string baseWhat_;
  long basePassing_ = 0, basePooled_ = 0;
  std::atomic<int> rateTrx_{0};
};

// --- the display

TEST_F(FaultSite, DisplayDownTheEntryGoesOnAndScreensComeBack) {
  StartEntry();
  WarmUp();
  site().display().Stop();
  Pinger pinger(site());
  auto err = site().EntryCycle(sim::Site::Credential::TicketButton);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_TRUE(site().WaitLog("Failed to send request: "));
  pinger.Stop();
  ExpectPingsHeld(pinger);
  ExpectSettled();

  // The display back on its port: the next vehicle's screens reach it.
  ASSERT_TRUE(site().StartDisplay().Ok());
  err = site().EntryCycle(sim::Site::Credential::TicketButton);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_TRUE(site().display().WaitFor(
      [](const std::vector<sim::ScreenRequest>& rs) {
        return std::any_of(rs.begin(), rs.end(), [](const auto& r) { return r.path == "/gate_in"; });
      },
      5s));
  EXPECT_TRUE(site().Running());
}

TEST_F(FaultSite, DisplayHungEachScreenIsBoundedAndTheVehicleIsAdmitted) {
  StartEntry();
  WarmUp();
  site().display().SetFault(sim::DisplayFault::Hang);
  Pinger pinger(site());
  const auto t0 = Clock::now();
  const size_t checks = site().Requests("/api/v2/gate/in/check-lpr").size();
  size_t known = 0;
  for (const auto& r : site().Requests("/api/v2/gate/log/tracking")) known += r.Form()["order"] == "1";
  site().Set("loop1", true);
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/in/check-lpr", checks + 1, 15s));
  // The card counts once the plate check's answer is in (milestone 1 reported).
  auto recognised = [&] {
    size_t n = 0;
    for (const auto& r : site().Requests("/api/v2/gate/log/tracking")) n += r.Form()["order"] == "1";
    return n;
  };
  ASSERT_TRUE(Poll([&] { return recognised() > known; }, 10s));
  const size_t gateIns = site().Requests("/api/v2/gate/in").size();
  const int opened = site().Rises("relay1");
  auto nfc = site().Post(
      "/api/v1/gate/set_nfc",
      {{"status", 1}, {"raw", "04A1B2C3"}, {"card_type", "BCA Flazz"}, {"card_number", "6032260000009999"}});
  EXPECT_EQ(nfc.status, 200) << nfc.error;
  // Each hung screen costs at most its time limit: the vehicle is admitted, not held for ever.
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/in", gateIns + 1, 20s));
  ASSERT_TRUE(site().WaitRises("relay1", opened + 1, 20s));
  EXPECT_LT(Clock::now() - t0, 25s);
  EXPECT_TRUE(site().WaitLog("Failed to send request: ", 8s));
  // The local commands still go through while screens hang.
  auto state = site().Get("/api/v1/gate/get_gate_state");
  EXPECT_EQ(state.json.value("status", false), true);
  site().display().SetFault(sim::DisplayFault::None);
  ASSERT_TRUE(site().PassAndClose().Ok());
  pinger.Stop();
  ExpectPingsHeld(pinger);
  ExpectSettled(15s);
  EXPECT_TRUE(site().Running());
}

// --- the printer

TEST_F(FaultSite, PrinterMissingCallsStaffAndRestartsUntilItIsBack) {
  StartEntry();
  site().printer().Unplug();
  // The device indicator runs every 5 s: it finds the printer gone.
  auto status = site().WaitExit(12s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(WaitScreen("/alert", "Printer tidak terhubung", 1s));
  EXPECT_TRUE(WaitHelp("emergency_printerdisconnected", 1s));
  EXPECT_TRUE(site().WaitLog("printer disconnected", 1s));

  // Plugged back, the restarted controller prints again.
  site().printer().Plug();
  site().Stop();
  ASSERT_TRUE(site().Launch().Ok());
  ASSERT_TRUE(site().WaitInputsTaken());
  Pinger pinger(site());
  auto err = site().EntryCycle(sim::Site::Credential::TicketButton);
  ASSERT_TRUE(err.Ok()) << err.Text();
  pinger.Stop();
  ExpectPingsHeld(pinger);
  EXPECT_TRUE(site().Running());
}

TEST_F(FaultSite, PrinterCutOffMidJobCancelsTheEntryAndCallsStaff) {
  StartEntry();
  WarmUp();
  const size_t jobs = site().printer().Jobs().size(), gateIns = site().Requests("/api/v2/gate/in").size();
  const int opened = site().Rises("relay1");
  ASSERT_TRUE(site().Arrive().Ok());
  Pinger pinger(site());
  site().printer().CutNextJob(16);
  site().Press("ticket");
  ASSERT_TRUE(site().WaitRequest("/api/v2/gate/in", gateIns + 1, 5s));
  ASSERT_TRUE(
      WaitScreen("/alert", "Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!"));
  EXPECT_TRUE(site().WaitRequest("/api/v2/gate/delete-transaction", 1, 5s));
  EXPECT_TRUE(WaitHelp("emergency_printer"));
  EXPECT_TRUE(site().WaitLog("print operation error: "));
  EXPECT_EQ(site().printer().CutJobs(), 1);
  EXPECT_EQ(site().printer().Jobs().size(), jobs);
  EXPECT_EQ(site().Rises("relay1"), opened);

  // The vehicle backs out; the next one gets its ticket.
  const size_t resets = site().LogCount("reset control.");
  site().Set("loop1", false);
  ASSERT_TRUE(site().WaitLogCount("reset control.", resets + 1, 5s));
  auto err = site().EntryCycle(sim::Site::Credential::TicketButton);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(site().printer().Jobs().size(), jobs + 1);
  pinger.Stop();
  ExpectPingsHeld(pinger);
  ExpectSettled();
  EXPECT_TRUE(site().Running());
}

// --- the scanner

TEST_F(FaultSite, ScannerUnpluggedAtAnEntryCallsStaffAndRestarts) {
  StartEntry();
  ASSERT_TRUE(site().scanner().WaitConnected(5s));
  site().scanner().Unplug();
  auto status = site().WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(WaitScreen("/alert", "Pemindai QR tidak terhubung\nSilahkan hubungi petugas", 1s));
  EXPECT_TRUE(WaitHelp("emergency_qrscannerdisconnected", 1s));
  EXPECT_TRUE(site().WaitLog("QR disconnected!", 1s));

  site().scanner().Plug();
  site().Stop();
  ASSERT_TRUE(site().Launch().Ok());
  ASSERT_TRUE(site().WaitInputsTaken());
  auto err = site().EntryCycle(sim::Site::Credential::QrTicket);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_TRUE(site().Running());
}

// --- the card reader

// The reader is unplugged after it took the money and before its answer: staff are called and the
// controller restarts; once the reader is back, the deduction is put on record from its memory.
TEST_F(FaultSite, CardReaderUnpluggedMidDeductionKeepsTheMoneyOnRecord) {
  StartExit();
  ASSERT_TRUE(site().Arrive().Ok());
  site().cardReader()->DropNextAnswer(CardReaderTwin::Deduct, true);
  site().cardReader()->PlaceCard(site().NextCard(20000));
  ASSERT_TRUE(Poll([&] { return site().cardReader()->Deductions().size() == 1; }, 10s));
  site().cardReader()->Disconnect();
  auto status = site().WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(WaitHelp("emergency_emoneyscannerdisconnected", 1s));
  EXPECT_TRUE(WaitScreen("/alert", "Emoney scanner tidak terhubung", 1s));
  EXPECT_TRUE(site().Requests("/api/v2/gate/out").empty());

  std::string why;
  const std::string port = site().cardReader()->Reconnect(&why);
  ASSERT_FALSE(port.empty()) << why;
  site().backOffice().SetProperty(site().GateId(), "payment_port", port);
  site().cardReader()->RemoveCard();
  site().Set("loop1", false);
  site().Stop();
  ASSERT_TRUE(site().Launch().Ok());
  ASSERT_TRUE(site().WaitInputsTaken());
  // The journal knew what the deduction was for: the row names its transaction, and the payment
  // goes to the back office.
  ASSERT_TRUE(site().WaitLog("was taken by the card reader before the restart: ", 8s));
  ASSERT_TRUE(Poll([&] { return Lines(SettlementFile()).size() == 2u; }, 8s));
  ExpectDeductionsOnRecord();
  EXPECT_EQ(Lines(SettlementFile()).at(1).rfind("TRX-", 0), 0u) << Lines(SettlementFile()).at(1);
  EXPECT_TRUE(site().WaitRequest("/api/v2/gate/out", 1, 8s));
  EXPECT_TRUE(site().Running());
}

// Answers the controller cannot read, to the deduction: the money the reader took is fetched
// from its last-transaction memory, put on record once, and the vehicle leaves.
struct GarbageRow {
  const char* name;
  CardReaderTwin::Fault fault;
};

void PrintTo(const GarbageRow& r, std::ostream* os) {
  *os << r.name;
}

class CardReaderGarbage : public FaultSite, public testing::WithParamInterface<GarbageRow> {};

TEST_P(CardReaderGarbage, DeductionIsFetchedAgainAndRecordedOnce) {
  StartExit();
  WarmUp();
  const Counts since = Now();
  ASSERT_TRUE(site().Arrive().Ok());
  Pinger pinger(site());
  site().cardReader()->Inject(CardReaderTwin::Deduct, GetParam().fault);
  const int asked = site().cardReader()->Count(CardReaderTwin::LastTransaction);
  site().cardReader()->PlaceCard(site().NextCard(20000));
  ExpectCardExitReleased(since);
  EXPECT_EQ(site().cardReader()->Count(CardReaderTwin::LastTransaction), asked + 1);
  EXPECT_TRUE(WaitStiLog("Retrieved deduct via fallback (GetLastTransaction)"));
  ExpectDeductionsOnRecord();
  EXPECT_EQ(Lines(SettlementFile()).size(), 3u);
  EXPECT_EQ(Lines(FailedFile()).size(), 1u);  // the header: the gate-outs went through
  site().cardReader()->RemoveCard();
  ASSERT_TRUE(site().PassAndClose().Ok());
  pinger.Stop();
  ExpectPingsHeld(pinger);
  ExpectSettled();
}

CardReaderTwin::Fault BadChecksum() {
  CardReaderTwin::Fault f;
  f.CorruptChecksum = true;
  return f;
}
CardReaderTwin::Fault ShortPayload() {
  CardReaderTwin::Fault f;
  f.PayloadBytes = 12;
  return f;
}
CardReaderTwin::Fault UnknownResponse() {
  CardReaderTwin::Fault f;
  f.Resp = 2;
  return f;
}

INSTANTIATE_TEST_SUITE_P(Rows, CardReaderGarbage,
                         testing::Values(GarbageRow{"BadChecksum", BadChecksum()},
                                         GarbageRow{"ShortPayload", ShortPayload()},
                                         GarbageRow{"ResponseCode2", UnknownResponse()}),
                         [](const testing::TestParamInfo<GarbageRow>& i) { return std::string(i.param.name); });

TEST_F(FaultSite, CardReaderGarbageToTheBalanceCheckOffersQris) {
  StartExit();
  const Counts since = Now();
  ASSERT_TRUE(site().Arrive().Ok());
  site().cardReader()->CorruptNextChecksum(CardReaderTwin::CheckBalance);
  site().cardReader()->PlaceCard(site().NextCard(20000));
  ASSERT_TRUE(WaitScreen("/alert", "silahkan scan tiket dan melakukan pembayaran menggunakan QRIS"));
  // The card still on the reader is read again on a later round and pays.
  ExpectCardExitReleased(since);
  ExpectDeductionsOnRecord();
  EXPECT_TRUE(site().Running());
}

// --- service 2

struct Service2Row {
  const char* name;
  std::function<void(sim::service2::Service2Twin&, const std::string& failedFile)> fault;
  const char* logLine;
};

void PrintTo(const Service2Row& r, std::ostream* os) {
  *os << r.name;
}

class Service2Fault : public FaultSite, public testing::WithParamInterface<Service2Row> {};

// Whatever service 2 does, a paid vehicle leaves within a bound and its money is on record.
TEST_P(Service2Fault, PaidCardExitIsReleasedAndRecorded) {
  StartExit();
  WarmUp();
  const Counts since = Now();
  ASSERT_TRUE(site().Arrive().Ok());
  Pinger pinger(site());
  GetParam().fault(site().service2(), FailedFile());
  const auto t0 = Clock::now();
  site().cardReader()->PlaceCard(site().NextCard(20000));
  ExpectCardExitReleased(since);
  EXPECT_LT(Clock::now() - t0, 12s);
  EXPECT_TRUE(site().WaitLog(GetParam().logLine));
  ExpectDeductionsOnRecord();
  // The gate-out went through, so its row was taken out again; a row service 2 wrote stays.
  auto failed = Lines(FailedFile());
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0],
            "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,AmountTotal");
  const std::string trx = site().Requests("/api/v2/gate/out").back().Form()["transaction_id"];
  ASSERT_FALSE(trx.empty());
  for (const auto& row : failed) EXPECT_EQ(row.find("," + trx + ","), std::string::npos) << row;
  site().cardReader()->RemoveCard();
  site().service2().SetMode(sim::service2::Mode::Normal);
  ASSERT_TRUE(site().PassAndClose().Ok());
  pinger.Stop();
  ExpectPingsHeld(pinger);
  ExpectSettled();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Service2Fault,
    testing::Values(Service2Row{"Absent", [](auto& s2, const auto&) { s2.SetMode(sim::service2::Mode::Absent); },
                                "CSV R/W maximum retry reached, aborting"},
                    Service2Row{"Busy",
                                [](auto& s2, const auto& file) {
                                  s2.BusyFor(
                                      3s, file,
                                      "GATE-01,TRX-OLD,00,MANDIRI eMoney Card,1,B1,2026-12-15 07:00:00,,1000,0,1000\n");
                                },
                                "CSV R/W state is idle, continue the process"},
                    Service2Row{"Hung", [](auto& s2, const auto&) { s2.SetMode(sim::service2::Mode::Hung); },
                                "i/o timeout"},
                    Service2Row{"Garbage", [](auto& s2, const auto&) { s2.SetMode(sim::service2::Mode::Garbage); },
                                "CSV R/W error: answer without csv state"}),
    [](const testing::TestParamInfo<Service2Row>& i) { return std::string(i.param.name); });

// --- the disk full

std::string HexRecord(const CardReaderTwin::Bytes& rec) {
  static const char* hex = "0123456789abcdef";
  std::string raw;
  for (size_t i = 3; i < rec.size(); ++i) raw += {hex[rec[i] >> 4], hex[rec[i] & 15]};
  return raw;
}

// The settlement folder has no room when the day's first row is due: the failure is reported on
// the console, the gate-out still carries the reader's record to the back office, the vehicle
// leaves, no file without its header or with half a row is left behind, and the row is kept: once
// there is room the next exit writes it before its own.
TEST_F(FaultSite, DiskFullForTheRecordsReportsAndKeepsTheFileWhole) {
  auto o = Options("out");
  FullDisk disk(o.dir + "/log_deduct", base::LocalDateText(std::chrono::system_clock::now()) + ":GATE-01.csv");
  std::cout << "disk full by " << disk.How() << "\n";
  StartExit(o);
  WarmUp();
  // The warm-up's file is taken away, as a day's first exit finds no file.
  const std::string warm = Slurp(SettlementFile());
  fs::remove(SettlementFile());
  disk.Fill();
  Pinger pinger(site());
  auto err = site().ExitCycle();
  ASSERT_TRUE(err.Ok()) << err.Text();
  ASSERT_TRUE(Poll([&] { return site().Output().find("Failed to save settlement data: ") != std::string::npos; }, 5s));
  const auto made = site().cardReader()->Deductions();
  ASSERT_EQ(made.size(), 2u);
  auto out = site().Requests("/api/v2/gate/out");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].Form()["transaction_data"], HexRecord(made[1]));
  EXPECT_FALSE(fs::exists(SettlementFile()) && !fs::is_symlink(SettlementFile()));

  disk.Free();
  err = site().ExitCycle();
  ASSERT_TRUE(err.Ok()) << err.Text();
  // The row kept while the disk was full comes first, then the new one.
  const auto rows = Lines(SettlementFile());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0],
            "TrxID,TicketId,Date,CardName,CardNumber,AmountRate,AmountFine,AmountTotal,Settlement,CodeIdentifier");
  EXPECT_NE(rows[1].find("," + HexRecord(made[1]) + ","), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("," + HexRecord(site().cardReader()->Deductions()[2]) + ","), std::string::npos) << rows[2];
  for (const auto& r : rows) EXPECT_EQ(std::count(r.begin(), r.end(), ','), 9) << "torn row: " << r;
  EXPECT_TRUE(site().WaitLog("settlement row saved after an earlier failed write: " + HexRecord(made[1])));
  EXPECT_NE(warm.find("," + HexRecord(made[0]) + ","), std::string::npos);
  pinger.Stop();
  ExpectPingsHeld(pinger);
  ExpectSettled();
  EXPECT_TRUE(site().Running());
}

// The log folder has no room: the gate goes on (its lines still reach the console), and the log
// file holds only whole lines, from before the fault and after room came back.
TEST_F(FaultSite, DiskFullForTheLogsKeepsTheGateServingAndTheFileWhole) {
  auto o = Options("in");
  FullDisk disk(o.dir + "/log_files", base::LocalDateText(std::chrono::system_clock::now()) + ":GATE-01.txt");
  std::cout << "disk full by " << disk.How() << "\n";
  if (!disk.Mounted()) disk.Fill();  // a link must be in place before the logger opens its file
  StartGate(o);
  WarmUp();
  disk.Fill();
  Pinger pinger(site());
  // The site's helpers read the log files; here the console and the devices tell.
  auto consoleCount = [&](const std::string& text) {
    const std::string all = site().Output();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  const size_t resets = consoleCount("reset control.");
  const int closed = site().Rises("relay2");
  ASSERT_TRUE(site().Arrive().Ok());
  ASSERT_TRUE(site().Present(sim::Site::Credential::TicketButton).Ok());
  ASSERT_TRUE(site().BarrierUp().Ok());
  site().Set("loop1", false);
  site().Set("loop2", true);
  site().Set("loop2", false);
  ASSERT_TRUE(site().WaitRises("relay2", closed + 1, 5s));
  ASSERT_TRUE(site().BarrierDown().Ok());
  ASSERT_TRUE(Poll([&] { return consoleCount("reset control.") > resets; }, 5s));
  EXPECT_GT(consoleCount("Write success"), 0u);
  pinger.Stop();
  ExpectPingsHeld(pinger);
  ExpectSettled();
  if (!disk.Mounted()) return;

  disk.Free();
  const size_t printed = site().LogCount("print operation success");
  auto err = site().EntryCycle(sim::Site::Credential::TicketButton);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_TRUE(site().WaitLogCount("print operation success", printed + 1));
  // A torn line runs into the next one: a time stamp then stands inside a line.
  static const std::regex stamp(R"(.\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[)");
  const auto lines = Lines(LogFile());
  ASSERT_GT(lines.size(), 10u);
  for (const auto& l : lines) EXPECT_FALSE(std::regex_search(l, stamp)) << "torn line: " << l;
  EXPECT_TRUE(site().Running());
}

}  // namespace
