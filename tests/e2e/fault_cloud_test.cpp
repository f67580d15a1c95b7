// The back office failing one request of a vehicle's cycle at a time, on both gate types: down,
// slower than the controller's time limit, answering 500, answering garbage, closing mid-answer.
// Each row checks what the driver is shown and whether the barrier moves, then that the local
// control server kept answering, the money records hold what the card reader and the back office
// saw, and the controller's threads and descriptors came back to their level.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "base/timetext.h"
#include "site_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using Kind = sim::BackOffice::FaultKind;
using nlohmann::json;

enum class Step { PlateCheck, GateIn, RateCheck, GateOut, Qris, Status, Help, Tracking };

struct Row {
  std::string gate;  // "in" or "out"
  Step step;
  Kind fault;
};

const char* StepName(Step s) {
  switch (s) {
    case Step::PlateCheck: return "PlateCheck";
    case Step::GateIn: return "GateIn";
    case Step::RateCheck: return "RateCheck";
    case Step::GateOut: return "GateOut";
    case Step::Qris: return "Qris";
    case Step::Status: return "QrisStatus";
    case Step::Help: return "Help";
    case Step::Tracking: return "Tracking";
  }
  return "?";
}

const char* FaultName(Kind k) {
  switch (k) {
    case Kind::Down: return "Down";
    case Kind::Slow: return "Slow";
    case Kind::Status500: return "Status500";
    case Kind::Garbage: return "Garbage";
    case Kind::Truncated: return "Truncated";
    case Kind::None: break;
  }
  return "None";
}

std::vector<Row> Rows() {
  const std::vector<std::pair<Step, std::vector<std::string>>> steps = {
      {Step::PlateCheck, {"in", "out"}}, {Step::GateIn, {"in"}},         {Step::RateCheck, {"out"}},
      {Step::GateOut, {"out"}},          {Step::Qris, {"out"}},          {Step::Status, {"out"}},
      {Step::Help, {"in", "out"}},       {Step::Tracking, {"in", "out"}}};
  std::vector<Row> rows;
  for (const auto& [step, gates] : steps)
    for (const auto& gate : gates)
      for (Kind k : {Kind::Down, Kind::Slow, Kind::Status500, Kind::Garbage, Kind::Truncated})
        rows.push_back({gate, step, k});
  return rows;
}

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.gate << " " << StepName(r.step) << " " << FaultName(r.fault);
}

std::string RowName(const testing::TestParamInfo<Row>& info) {
  return std::string(info.param.gate == "in" ? "Entry" : "Exit") + "_" + StepName(info.param.step) + "_" +
         FaultName(info.param.fault);
}

// The path each request goes to.
std::string PathOf(Step s, const std::string& gate) {
  switch (s) {
    case Step::PlateCheck: return "/api/v2/gate/" + gate + "/check-lpr";
    case Step::GateIn: return "/api/v2/gate/in";
    case Step::RateCheck: return "/api/v2/check-parking-rates";
    case Step::GateOut: return "/api/v2/gate/out";
    case Step::Qris: return "/api/v2/gate/generate-qris";
    case Step::Status: return "/api/v2/gate/check-xendit-status";
    case Step::Help: return "/api/v2/gate/ask-help";
    case Step::Tracking: return "/api/v2/gate/log/tracking";
  }
  return {};
}

// The line the client logs for the failure: the answer's status for a 500, the decoding failure
// for garbage, the transport failure for the rest.
std::string FailureLine(Step s, Kind k) {
  struct Lines {
    const char *transport, *decode, *status;
  };
  static const std::map<Step, Lines> lines = {
      {Step::PlateCheck, {"Check LPR failed1 ", "Check LPR failed2 ", "Check LPR Status Code: 500"}},
      {Step::GateIn, {"Gate in failed 1 : ", "Gate in failed 2: ", "Gate In Status Code: 500"}},
      {Step::RateCheck,
       {"Check parking rate failed 1: ", "Check parking rate failed 2: ", "Check Parking Rate Status Code: 500"}},
      {Step::GateOut, {"Gate out failed: 911", "Gate out failed: 912", "Gate Out Status Code: 500"}},
      {Step::Qris, {"Generate QRIS failed 2, ", "Generate QRIS failed 2, ", "generate QRIS Status Code: 500"}},
      {Step::Status,
       {"Check xendit status failed: ", "Check xendit status failed: ", "check xendit status Status Code: 500"}},
      {Step::Help, {"Ask help failed 2, ", "Ask help failed 3, ", "Ask Help Status Code: 500"}},
      {Step::Tracking,
       {"Life Cycle Trackingfailed 2, ", "Life Cycle Tracking failed 2, ", "Life Cycle Tracking Status Code: 500"}},
  };
  const Lines& l = lines.at(s);
  return k == Kind::Status500 ? l.status : k == Kind::Garbage ? l.decode : l.transport;
}

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

template <class F>
bool Poll(F done, std::chrono::milliseconds limit) {
  return support::WaitUntil(done, limit, 20ms);
}

constexpr auto kSlow = 1500ms;  // past the controller's time limit of 1 s
constexpr auto kPingBound = 1000ms;

class CloudFault : public e2e::SiteTest, public testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    auto o = Options(GetParam().gate);
    o.requestTimeout = 1;
    o.properties["check_lpr_delay"] = "100";
    o.properties["manless_delay_check_xendit"] = "1";
    StartGate(o);
  }

  sim::BackOffice& office() { return site().backOffice(); }
  std::string Path() const { return PathOf(GetParam().step, GetParam().gate); }
  void Inject() { office().SetRouteFault(Path(), {GetParam().fault, kSlow}); }
  void Heal() { office().ClearRouteFaults(); }
  bool Exit() const { return GetParam().gate == "out"; }

  // The controller's threads and descriptors, sorted by who owns them. Two thread pools outlive
  // a cycle by design: the local server's workers (idle for 30 s) and the display check that
  // the cycle reset starts (one at a time, several seconds long). Outgoing connections stay in
  // the HTTP clients' handle pools (8 handles each for the back office and the display), closed
  // by the peer or not, each handle with the socket pair libcurl wakes itself with.
  struct Usage {
    std::multiset<std::string> tasks;  // threads by name, pools left out
    size_t workers = 0, displayChecks = 0;
    std::multiset<std::string> files;   // every descriptor but outgoing TCP connections
    std::multiset<std::string> pooled;  // outgoing TCP connections, libcurl's socket pairs
  };
  Usage Read() const {
    Usage u;
    const std::string proc = "/proc/" + std::to_string(site_->Pid());
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(proc + "/task", ec)) {
      std::ifstream in(t.path() / "comm");
      std::string name;
      std::getline(in, name);
      if (name == "http-request")
        ++u.workers;
      else if (name == "ui-memory-check")
        ++u.displayChecks;
      else
        u.tasks.insert(name);
    }
    const auto tcp = Connections(proc);
    const auto unnamed = UnnamedUnixSockets(proc);
    for (const auto& f : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      std::error_code lec;
      std::string target = std::filesystem::read_symlink(f.path(), lec).string();
      if (lec) continue;
      auto it = tcp.find(target);
      if (it == tcp.end()) {
        if (unnamed.count(target))
          u.pooled.insert("unix pair");
        else
          u.files.insert(target.rfind("socket:[", 0) == 0 ? "socket" : target);
        continue;
      }
      const auto [local, remote] = it->second;
      if (local == site_->WebPort() || remote == 0)
        u.files.insert("tcp :" + std::to_string(local) + (remote == 0 ? " listening" : " incoming"));
      else
        u.pooled.insert("tcp :" + std::to_string(local) + " > :" + std::to_string(remote));
    }
    return u;
  }
  // TCP sockets of the process by their descriptor text "socket:[inode]": local and remote port.
  static std::map<std::string, std::pair<int, int>> Connections(const std::string& proc) {
    std::map<std::string, std::pair<int, int>> out;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
      std::ifstream in(proc + table);
      std::string line;
      std::getline(in, line);  // header
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
        auto port = [](const std::string& a) { return std::stoi(a.substr(a.rfind(':') + 1), nullptr, 16); };
        out["socket:[" + inode + "]"] = {port(local), port(remote)};
      }
    }
    return out;
  }
  // Unix sockets without a path: the wake-up pairs libcurl keeps with each pooled handle.
  static std::set<std::string> UnnamedUnixSockets(const std::string& proc) {
    std::set<std::string> out;
    std::ifstream in(proc + "/net/unix");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string num, ref, protocol, flags, type, st, inode, path;
      f >> num >> ref >> protocol >> flags >> type >> st >> inode >> path;
      if (path.empty()) out.insert("socket:[" + inode + "]");
    }
    return out;
  }
  static std::string Extra(const std::multiset<std::string>& now, const std::multiset<std::string>& base) {
    std::vector<std::string> extra;
    std::set_difference(now.begin(), now.end(), base.begin(), base.end(), std::back_inserter(extra));
    std::string out;
    for (const auto& e : extra) out += " " + e;
    return out;
  }
  static bool Within(const std::multiset<std::string>& now, const std::multiset<std::string>& base) {
    return std::includes(base.begin(), base.end(), now.begin(), now.end());
  }
  // Once the start-up is over and its own tasks have settled: the same reading for a second.
  Usage Settled() {
    EXPECT_TRUE(site().WaitLog("Logger server begin"));
    Usage last = Read();
    auto since = std::chrono::steady_clock::now();
    Poll(
        [&] {
          Usage u = Read();
          if (u.tasks != last.tasks || u.files != last.files) since = std::chrono::steady_clock::now();
          last = u;
          return std::chrono::steady_clock::now() - since >= 1s;
        },
        6s);
    return last;
  }
  void ExpectBackToLevel(const Usage& base) {
    static constexpr size_t kPooledHandles = 2 * 8;
    Usage now;
    const bool back = Poll(
        [&] {
          now = Read();
          return Within(now.tasks, base.tasks) && Within(now.files, base.files) && now.displayChecks <= 1 &&
                 now.workers <= 32 && now.pooled.size() <= base.pooled.size() + 3 * kPooledHandles;
        },
        8s);
    EXPECT_TRUE(back) << "threads left:" << Extra(now.tasks, base.tasks)
                      << "\ndescriptors left:" << Extra(now.files, base.files) << "\ndisplay checks "
                      << now.displayChecks << ", workers " << now.workers << ", pooled connections "
                      << now.pooled.size() << " (were " << base.pooled.size() << ")";
  }
  // The local control server answers its ping within the bound.
  void ExpectPing(const char* when) {
    const auto start = std::chrono::steady_clock::now();
    auto a = site().Get("/api/v1/gate/ping");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.status, 200) << when << ": " << a.error;
    EXPECT_LT(took, kPingBound) << when;
  }
  // The request met its fault and the client logged the failure; the local server answered
  // while the request was out (a slow one still is when the ping goes).
  void ExpectFailureSeen(size_t n = 1, std::chrono::milliseconds limit = 8s) {
    ASSERT_TRUE(site().WaitRequest(Path(), n, limit)) << Path();
    ExpectPing("during the fault");
    EXPECT_TRUE(site().WaitLog(FailureLine(GetParam().step, GetParam().fault), 8s))
        << FailureLine(GetParam().step, GetParam().fault);
  }

  bool WaitScreen(const std::function<bool(const sim::ScreenRequest&)>& match, std::chrono::milliseconds limit = 8s) {
    return site().display().WaitFor(
        [&](const std::vector<sim::ScreenRequest>& rs) {
          for (const auto& r : rs)
            if (match(r)) return true;
          return false;
        },
        limit);
  }
  bool WaitAlert(const std::string& message, const std::string& code, std::chrono::milliseconds limit = 8s) {
    return WaitScreen(
        [&](const sim::ScreenRequest& r) {
          return r.path == "/alert" && r.json.value("message", "") == message &&
                 r.json.value("custom_code", "") == code;
        },
        limit);
  }

  std::string SettlementFile() const {
    return dir_ + "/log_deduct/" + base::LocalDateText(std::chrono::system_clock::now()) + ":GATE-01.csv";
  }
  std::string FailedFile() const { return dir_ + "/log_failed_transaction.csv"; }
  // Data rows of the settlement file and of the failed-transaction file.
  size_t SettlementRows() const {
    auto l = FileLines(SettlementFile());
    return l.empty() ? 0 : l.size() - 1;
  }
  std::vector<std::string> FailedRows() const {
    auto l = FileLines(FailedFile());
    if (!l.empty()) l.erase(l.begin());
    return l;
  }
  // Every deduction the card reader made has its settlement row; every one whose gate-out the
  // back office did not answer with success is still in the failed-transaction file.
  void ExpectRecords(size_t unconfirmedGateOuts) {
    if (!Exit()) return;
    const int deductions = site().cardReader()->Count(sim::CardReaderTwin::Deduct);
    EXPECT_EQ(SettlementRows(), static_cast<size_t>(deductions));
    EXPECT_EQ(FailedRows().size(), unconfirmedGateOuts);
    for (const auto& row : FailedRows()) EXPECT_EQ(row.rfind("GATE-01,TRX-0001,", 0), 0u) << row;
  }

  // The vehicle leaves, through the barrier when it was let out, backing off loop 1 otherwise;
  // either way the cycle resets.
  void EndCycle(bool released) {
    if (released) {
      auto err = site().PassAndClose();
      ASSERT_TRUE(err.Ok()) << err.Text();
    } else {
      const size_t resets = site().LogCount("reset control.");
      site().Set("loop1", false);
      ASSERT_TRUE(site().WaitLogCount("reset control.", resets + 1, 5s));
    }
  }
  void ExpectClosedAndRunning() {
    EXPECT_TRUE(site().Running());
    ExpectPing("after the cycle");
    // In the sanitizer builds the controller reports there, without ending.
    const std::string out = site().Output();
    for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:"})
      EXPECT_EQ(out.find(report), std::string::npos) << out;
  }
};

TEST_P(CloudFault, Row) {
  const Row row = GetParam();
  // A barrier still read as opening stops the QRIS checker at its first tick.
  if (row.step == Step::Status) {
    ASSERT_TRUE(site().SettleBarrier().Ok());
  }
  const Usage base = Settled();

  switch (row.step) {
    case Step::PlateCheck: {
      // The check fails: the plate stays unknown, the wait screen stays, nothing is admitted on it.
      Inject();
      site().Set("loop1", true);
      ExpectFailureSeen();
      // A failure is no result code: the wait screen stays, with at most the watcher's call for
      // help over it when the answer was late.
      EXPECT_TRUE(WaitScreen([](const sim::ScreenRequest& r) {
        return r.path == "/wait" && r.json.value("message", "") == "Sedang membaca plat nomor kendaraan, mohon tunggu.";
      }));
      for (const auto& r : site().display().RequestsTo("/alert"))
        EXPECT_EQ(r.json.value("custom_code", ""), "911") << r.body;
      if (Exit()) {
        // The card reader is not even asked while the plate is unknown.
        site().cardReader()->PlaceCard(site().NextCard(20000));
        EXPECT_FALSE(Poll([&] { return site().cardReader()->Count(sim::CardReaderTwin::CheckBalance) > 0; }, 1500ms));
        EXPECT_TRUE(site().Requests("/api/v2/check-parking-rates").empty());
        site().cardReader()->RemoveCard();
      } else {
        site().Press("ticket");
        EXPECT_TRUE(site().WaitLog("LPR not detected"));
        EXPECT_TRUE(site().Requests("/api/v2/gate/in").empty());
      }
      EXPECT_EQ(site().Rises("relay1"), 0);
      Heal();
      EndCycle(false);
      // The next vehicle's plate is checked afresh.
      auto err = site().Arrive();
      ASSERT_TRUE(err.Ok()) << err.Text();
      EndCycle(false);
      break;
    }
    case Step::GateIn: {
      // A refused gate-in tells the driver, keeps the barrier down and takes the next credential.
      ASSERT_TRUE(site().Arrive().Ok());
      Inject();
      auto a = site().Post("/api/v1/gate/set_nfc",
                           {{"status", 1}, {"raw", "04A1B2C3"}, {"card_type", "BCA Flazz"}, {"card_number", "6032"}});
      EXPECT_EQ(a.status, 200);
      ExpectFailureSeen();
      const std::string failed = "Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas";
      EXPECT_TRUE(WaitScreen([&](const sim::ScreenRequest& r) {
        return r.path == "/alert" && r.json.value("message", "") == failed &&
               (row.fault != Kind::Status500 || r.json.value("custom_code", "") == "500");
      }));
      EXPECT_EQ(site().Rises("relay1"), 0);
      Heal();
      auto err = site().Present(sim::Site::Credential::NfcCard);
      ASSERT_TRUE(err.Ok()) << err.Text();
      EndCycle(true);
      break;
    }
    case Step::RateCheck: {
      // No rate, no charge: the card is read again each round until the back office answers.
      ASSERT_TRUE(site().Arrive().Ok());
      Inject();
      site().cardReader()->PlaceCard(site().NextCard(20000));
      ExpectFailureSeen();
      EXPECT_TRUE(site().WaitLog("check parking rate failed"));
      EXPECT_EQ(site().cardReader()->Count(sim::CardReaderTwin::Deduct), 0);
      EXPECT_TRUE(site().Requests("/api/v2/gate/out").empty());
      EXPECT_EQ(site().Rises("relay1"), 0);
      Heal();
      ASSERT_TRUE(site().cardReader()->WaitForCount(sim::CardReaderTwin::Deduct, 1, 10s));
      ASSERT_TRUE(site().WaitRequest("/api/v2/gate/out", 1, 8s));
      ASSERT_TRUE(site().WaitRises("relay1", 1, 8s));
      site().cardReader()->RemoveCard();
      ExpectRecords(0);
      EndCycle(true);
      break;
    }
    case Step::GateOut: {
      // The money has left the card: the vehicle goes, the exit stays on disk for service 2.
      ASSERT_TRUE(site().Arrive().Ok());
      Inject();
      auto err = site().PayByCard(20000);
      ASSERT_TRUE(err.Ok()) << err.Text();
      ExpectFailureSeen();
      EXPECT_TRUE(WaitAlert("Transaksi berhasil", ""));
      ASSERT_TRUE(Poll([&] { return SettlementRows() == 1; }, 5s));
      ExpectRecords(1);
      Heal();
      EndCycle(true);
      break;
    }
    case Step::Qris: {
      // No QRIS code after five tries: the screen says so and the driver still pays by card.
      ASSERT_TRUE(site().Arrive().Ok());
      Inject();
      ASSERT_TRUE(site().scanner().WaitConnected(5s));
      ASSERT_TRUE(site().scanner().Type("QRT100001"));
      ExpectFailureSeen(5, 12s);
      EXPECT_TRUE(site().WaitLog("failed generate QRIS for 5x attempts", 15s));
      EXPECT_TRUE(WaitScreen([](const sim::ScreenRequest& r) {
        return r.json.is_object() && r.json.value("qris", "") == "unavailable" &&
               r.json.value("qris_message", "") == "QRIS Tidak tersedia";
      }));
      // Five attempts (libcurl may send one of them twice when a kept connection gives nothing back).
      EXPECT_EQ(site().LogCount(FailureLine(row.step, row.fault)), 5u);
      EXPECT_EQ(site().Rises("relay1"), 0);
      Heal();
      site().cardReader()->PlaceCard(site().NextCard(20000));
      ASSERT_TRUE(site().cardReader()->WaitForCount(sim::CardReaderTwin::Deduct, 1, 8s));
      ASSERT_TRUE(site().WaitRises("relay1", 1, 8s));
      site().cardReader()->RemoveCard();
      ExpectRecords(0);
      EndCycle(true);
      break;
    }
    case Step::Status: {
      // Status errors are only logged; the checker keeps polling, and the paid QRIS releases.
      ASSERT_TRUE(site().Arrive().Ok());
      Inject();
      auto err = site().ScanTicket();
      ASSERT_TRUE(err.Ok()) << err.Text();
      ExpectFailureSeen(2);
      EXPECT_TRUE(site().WaitLog("Xendit check error: "));
      EXPECT_EQ(site().Rises("relay1"), 0);
      Heal();
      err = site().PayByQris();
      ASSERT_TRUE(err.Ok()) << err.Text();
      EXPECT_TRUE(site().WaitLog("Xendit checker stopped"));
      const size_t polls = site().Requests(Path()).size();
      EndCycle(true);
      // Stopped means stopped: no status checks once the barrier went up.
      EXPECT_LE(site().Requests(Path()).size(), polls + 1);
      break;
    }
    case Step::Help: {
      // A help request that does not arrive says so; the next press reaches staff.
      ASSERT_TRUE(site().Arrive().Ok());
      Inject();
      site().Press("emergency");
      ExpectFailureSeen();
      EXPECT_TRUE(WaitAlert("Gagal memanggil Petugas", "913"));
      Heal();
      site().Press("emergency");
      EXPECT_TRUE(WaitAlert("Berhasil memanggil petugas. Mohon tunggu...", ""));
      EXPECT_EQ(site().Rises("relay1"), 0);
      EndCycle(false);
      break;
    }
    case Step::Tracking: {
      // Tracking is reported on the side: a whole cycle goes through while every report fails.
      Inject();
      auto err = Exit() ? site().ExitCycle() : site().EntryCycle(sim::Site::Credential::NfcCard);
      ASSERT_TRUE(err.Ok()) << err.Text();
      ExpectFailureSeen(5);
      std::set<std::string> orders;
      for (const auto& r : site().Requests(Path())) orders.insert(r.Form()["order"]);
      EXPECT_EQ(orders, (std::set<std::string>{"1", "2", "3", "4", "5"}));
      ExpectRecords(0);
      break;
    }
  }
  ExpectClosedAndRunning();
  Heal();
  ExpectBackToLevel(base);
}

INSTANTIATE_TEST_SUITE_P(Cloud, CloudFault, testing::ValuesIn(Rows()), RowName);

}  // namespace
