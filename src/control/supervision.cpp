/*
 * Turns kernel text files into processor, memory and temperature figures, sends these and the
 * device indicators through the injected sendLog, and runs the display restart watchdog, the
 * journal extract and the delayed process end. The reporter thread drives sendHardwareResource,
 * which takes the three readings in turn and gives up at the first error. lastCpu_, guarded by
 * cpuMu_, carries one processor reading over to the next, while mu_ guards the stop flag and the
 * thread handles. Background tasks use this object directly, so the destructor joins them before
 * the members go away.
 */
#include "control/supervision.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/gofmt.h"
#include "base/jitter.h"
#include "base/strings.h"
#include "logger/task.h"

namespace control {
namespace {

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of zero. An empty file gives empty text and no error, so each caller must reject text that
// lacks what it needs.
base::Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, base::Error("open " + path + ": " + std::strerror(errno))};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {{}, base::Error("read " + path + ": " + std::strerror(errno))};
  return {ss.str(), {}};
}

// The whole text must be one decimal number: "", "-1", "12kB" and values beyond 64 bits give
// false. After "12kB" out already holds 12, so use it only when the result is true.
bool ParseU64(std::string_view text, std::uint64_t& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

const char* Bool(bool b) {
  return b ? "true" : "false";
}

// For log text only: arguments are not quoted, so one that contains a space looks like two.
std::string JoinArgv(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

Supervision::Supervision(logger::LoggerSync& log, SupervisionDeps deps) : log_(log), deps_(std::move(deps)) {
  // The first CPU reading counts from here; if the file cannot be read it counts from boot.
  auto first = readCpuTimes();
  if (!first.err) lastCpu_ = std::move(first.value);
}

// The restart handles are moved out under mu_ and joined without it. Destroying a joinable
// std::thread would end the program, so a restart task still in its sleep is waited for here.
Supervision::~Supervision() {
  StopReporter();
  std::vector<std::thread> restarts;
  {
    std::lock_guard<std::mutex> lk(mu_);
    restarts.swap(restarts_);
  }
  for (auto& t : restarts) {
    if (t.joinable()) t.join();
  }
}

std::string Supervision::BridgeTimestamp(base::SystemTime t) {
  auto f = base::ToLocal(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
  return buf;
}

// ---- readings ----

base::Result<std::map<std::string, Supervision::CpuTimes>> Supervision::readCpuTimes() const {
  auto text = ReadText(deps_.procStatPath);
  if (text.err) return {{}, text.err};
  std::map<std::string, CpuTimes> out;
  std::istringstream lines(text.value);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the per-processor lines: "cpu0 ...", not the "cpu " total.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') {
      continue;
    }
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    // user nice system idle iowait irq softirq steal (guest time is already inside user).
    std::uint64_t v[8] = {};
    int n = 0;
    std::string word;
    // Reads at most eight counters; later columns are ignored, and missing ones after the fourth
    // stay 0. The first four are required because idle is the fourth.
    while (n < 8 && fields >> word) {
      if (!ParseU64(word, v[n])) {
        return {{}, base::Error("invalid " + deps_.procStatPath + " line: " + line)};
      }
      ++n;
    }
    if (n < 4) return {{}, base::Error("invalid " + deps_.procStatPath + " line: " + line)};
    CpuTimes t;
    // Waiting for I/O counts as idle. For "cpu0 100 0 50 800 50 0 0 0" idle is 850, busy 150 and
    // total 1000.
    std::uint64_t idle = v[3] + v[4];
    t.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    t.total = t.busy + idle;
    out[name] = t;
  }
  // A successful reading therefore has at least one processor, which GetCPUUsageAvg relies on when
  // it divides by the count.
  if (out.empty()) return {{}, base::Error("no processor found in " + deps_.procStatPath)};
  return {std::move(out), {}};
}

// All callers share one baseline: each successful call replaces it, so an extra call shortens the
// interval that the next report covers.
base::Result<std::vector<double>> Supervision::GetCPUUsage() {
  auto now = readCpuTimes();
  if (now.err) return {{}, now.err};
  std::vector<double> out;
  std::lock_guard<std::mutex> lk(cpuMu_);
  // The map is sorted by name as text, so "cpu10" comes before "cpu2" and a position in the result
  // is not a processor number.
  for (const auto& [name, cur] : now.value) {
    CpuTimes prev;
    auto it = lastCpu_.find(name);
    if (it != lastCpu_.end()) prev = it->second;
    // Stays 0 when no ticks have passed, which would divide by zero, or when a counter went back,
    // which would wrap the unsigned subtraction.
    double pct = 0;
    // Counters only grow; a processor brought back online may restart them, so guard both.
    if (cur.total > prev.total && cur.busy >= prev.busy) {
      // From busy 150 of total 1000 to busy 180 of total 1100 gives 30 of 100 ticks, or 30
      // percent.
      pct = 100.0 * static_cast<double>(cur.busy - prev.busy) / static_cast<double>(cur.total - prev.total);
      if (pct > 100) pct = 100;
    }
    out.push_back(pct);
  }
  // Replaces the whole map, so a processor missing from this reading loses its baseline and is
  // measured from zero when it returns.
  lastCpu_ = std::move(now.value);
  return {std::move(out), {}};
}

base::Result<double> Supervision::GetCPUUsageAvg() {
  auto per = GetCPUUsage();
  if (per.err) return {0, per.err};
  double sum = 0;
  for (double p : per.value) sum += p;
  return {sum / static_cast<double>(per.value.size()), {}};
}

base::Result<Supervision::MemoryMiB> Supervision::readMemory() const {
  auto text = ReadText(deps_.procMeminfoPath);
  if (text.err) return {{}, text.err};
  std::map<std::string, std::uint64_t> kb;
  std::istringstream lines(text.value);
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream rest(line.substr(colon + 1));
    std::string num;
    rest >> num;
    std::uint64_t v = 0;
    // In "MemTotal: 4096000 kB" the stream stops at the space, so the unit never reaches the
    // parser. Lines without a plain number are skipped.
    if (ParseU64(num, v)) kb[line.substr(0, colon)] = v;
  }
  auto total = kb.find("MemTotal");
  // A total below 1024 kB would round down to 0 MiB and become a zero divisor in
  // GetMemoryUsageAvg.
  if (total == kb.end() || total->second / 1024 == 0) {
    return {{}, base::Error("no MemTotal in " + deps_.procMeminfoPath)};
  }
  std::uint64_t available = 0;
  if (auto a = kb.find("MemAvailable"); a != kb.end()) {
    available = a->second;
  } else {
    // Kernels before 3.14 lack the estimate; approximate it from the reclaimable parts.
    for (const char* k : {"MemFree", "Buffers", "Cached", "SReclaimable"}) {
      if (auto it = kb.find(k); it != kb.end()) available += it->second;
    }
  }
  // Keeps the unsigned subtraction below from wrapping around.
  if (available > total->second) available = total->second;
  // Total 4096000 kB with 1024000 kB available gives 3000 used of 4000 MiB, which
  // GetMemoryUsageAvg reports as 75 percent.
  return {{(total->second - available) / 1024, total->second / 1024}, {}};
}

base::Result<double> Supervision::GetMemoryUsageAvg() {
  auto m = readMemory();
  if (m.err) return {0, m.err};
  return {static_cast<double>(m.value.used) / static_cast<double>(m.value.total) * 100.0, {}};
}

base::Result<double> Supervision::GetCPUTemperature() {
  auto text = ReadText(deps_.thermalPath);
  if (text.err) return {0, text.err};
  std::string t = base::TrimSpace(text.value);
  std::int64_t milli = 0;
  // The file holds thousandths of a degree, so "48312" becomes 48.312. The type is signed to
  // accept readings below zero.
  auto r = std::from_chars(t.data(), t.data() + t.size(), milli);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return {0, base::Error("invalid temperature " + base::Sprintf("%q", t) + " in " + deps_.thermalPath)};
  }
  return {static_cast<double>(milli) / 1000.0, {}};
}

// ---- reports ----

base::Error Supervision::sendItem(const std::string& tag, const std::string& message) {
  base::Error err = deps_.sendLog(tag, BridgeTimestamp(deps_.now()), message);
  if (err) return base::Error("error send data: " + err.Text());
  return {};
}

base::Error Supervision::sendHardwareResource() {
  auto cpu = GetCPUUsageAvg();
  if (cpu.err) return cpu.err;
  auto mem = GetMemoryUsageAvg();
  if (mem.err) return mem.err;
  auto temp = GetCPUTemperature();
  if (temp.err) return temp.err;
  // Tested after the readings, so the processor baseline moves on even while offline and the next
  // report does not cover the whole outage.
  if (!deps_.internetReachable()) return base::Error("no internet connection");
  return sendItem("RESOURCES", base::Sprintf("{\"cpu\": %.2f, \"memory\": %.2f, \"temperature\": %.2f}", cpu.value,
                                             mem.value, temp.value));
}

// Ten positional flags of one type: the compiler cannot catch a swapped pair, and the order here
// differs from the order in the message. limit_buttom is sent as "limit_down", and "network" is
// true in every message sent.
base::Error Supervision::sendIndicatorToBridge(bool loop1, bool loop2, bool limit_top, bool limit_buttom, bool network,
                                               bool payment_reader, bool qr_reader, bool printer, bool button_1,
                                               bool button_2) {
  if (!network) return base::Error("no internet connection");
  return sendItem("INDICATOR",
                  base::Sprintf("{\"loop_1\":%s,\"loop_2\":%s,\"payment_reader\":%s,\"qr_reader\":%s,"
                                "\"printer\":%s,\"button_1\":%s,\"button_2\":%s,\"limit_top\":%s,"
                                "\"limit_down\":%s,\"network\":%s}",
                                Bool(loop1), Bool(loop2), Bool(payment_reader), Bool(qr_reader), Bool(printer),
                                Bool(button_1), Bool(button_2), Bool(limit_top), Bool(limit_buttom), Bool(network)));
}

void Supervision::loggerHandlerRoutine() {
  log_.Info("Logger server begin");
  std::lock_guard<std::mutex> lk(mu_);
  // A second call starts no second reporter, and since stop_ is never cleared, none starts after
  // StopReporter either.
  if (reporter_.joinable() || stop_) return;
  reporter_ = logger::Spawn("resources", [this] { reporterLoop(); });
}

void Supervision::reporterLoop() {
  const auto period = deps_.reportPeriod;
  // Each tick a little early or late, so that gates started together drift apart (base/jitter.h).
  auto next = std::chrono::steady_clock::now() + base::Jittered(period);
  std::unique_lock<std::mutex> lk(mu_);
  while (!cv_.wait_until(lk, next, [this] { return stop_; })) {
    // Sending without the lock lets StopReporter set stop_ meanwhile. A notification missed during
    // the send does no harm, as the next wait tests stop_ first.
    lk.unlock();
    (void)sendHardwareResource();  // a failed report is simply dropped
    lk.lock();
    // Like a ticker: keep the cadence and drop ticks missed by a slow report.
    next += base::Jittered(period);
    // With a 60 s period and jitter left out, a tick due at 100 whose report ends at 250 moves on
    // to 160, 220 and then 280.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += period;
  }
}

void Supervision::StopReporter() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
    // Taking the handle under the lock leaves a repeated call nothing to join. The join itself
    // must happen without mu_, which the loop needs in order to see stop_.
    t.swap(reporter_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

// ---- memory watchdog ----

bool Supervision::checkMemoryUsage(std::int64_t memoryLimitMiB) {
  auto m = readMemory();
  // An unreadable figure counts as within the limit, so it never leads to a restart.
  if (m.err) {
    log_.Errorf("Failed to get system memory usage: %v", m.err);
    return false;
  }
  auto used = static_cast<std::int64_t>(m.value.used);
  log_.Infof("System used memory: %d MB", used);
  // Strictly above: with a limit of 900, a use of 900 MiB gives false and 901 gives true.
  if (used > memoryLimitMiB) {
    log_.Warnf("System memory usage too high: %d MB. Try to restart frontend system", used);
    return true;
  }
  return false;
}

void Supervision::restartUI() {
  // Held through all the sleeps below, so an overlapping run returns at once instead of queueing a
  // second restart.
  std::unique_lock<std::shared_mutex> guard(restartFEMu, std::try_to_lock);
  if (!guard.owns_lock()) {
    log_.Warn("another restart UI process is running, skip this");
    return;
  }
  if (deps_.loop1Occupied()) return;

  std::int64_t delay = deps_.restartFeDelay();
  log_.Infof("wait for %d seconds", delay);
  if (delay > 0) deps_.sleep(std::chrono::seconds(delay));
  // Loop 1 is tested again after each sleep, because it may have become occupied in the meantime.
  // Memory is read only after the delay, so the decision rests on a current figure.
  if (deps_.loop1Occupied()) return;

  if (!checkMemoryUsage(900)) return;

  // A failed restart request is logged by the display client; the standby screen below is
  // still wanted so the front-end comes back to a known screen.
  (void)deps_.restartUiService();
  log_.Info("wait for 10 seconds");
  deps_.sleep(std::chrono::seconds(10));
  if (deps_.loop1Occupied()) return;
  log_.Info("set UI to standby");
  (void)deps_.standby();
}

// ---- journal and restart routes ----

base::Result<std::string> Supervision::serverGetLogHandler(const std::string& dateSince, const std::string& hourSince,
                                                           const std::string& dateUntil, const std::string& hourUntil,
                                                           const std::string& tag) {
  return GrepJournalCtl("manless.service", dateSince + " " + hourSince, dateUntil + " " + hourUntil, tag);
}

base::Result<std::string> Supervision::GrepJournalCtl(const std::string& serviceName, const std::string& since,
                                                      const std::string& until, std::string tag) {
  if (tag.empty() || tag == " ") tag = "all";
  log_.Info(serviceName + " | " + since + " | " + until + " | " + tag);

  // Each value is its own argument: "--since" always consumes the next one, so a value cannot
  // turn into an option of its own.
  // manless.service is a system unit: kiv's user journal ("--user") holds none of its lines. The
  // service user reads the system journal through its group systemd-journal (the package adds it).
  std::vector<std::string> argv = {"journalctl", "-u", serviceName, "--since", since, "--until", until};
  // The value is used even when err is set: the error lines, the dropped count and outputExceeded
  // are read from it on failure too.
  auto out = deps_.runCommand(argv, deps_.maxJournalBytes);
  // What journalctl says on its standard error is for the controller's log, never the answer;
  // quoted, so its bytes cannot pass for log lines of their own.
  std::istringstream errors(out.value.errors);
  for (std::string line; std::getline(errors, line);) log_.Warnf("%s: %q", argv[0], line);
  if (out.value.errorsDropped > 0) {
    log_.Warnf("%s: %d more bytes of standard error not logged", argv[0], out.value.errorsDropped);
  }
  if (out.err) {
    log_.Errorf("Error Execute command: %v", JoinArgv(argv));
    // An output over the limit gets its own message, so the caller learns that a shorter period
    // helps; other failures pass on the runner's error.
    if (out.value.outputExceeded) {
      return {{},
              base::Error(base::Sprintf("the journal from %s to %s is longer than %d bytes; ask for a shorter period",
                                        since, until, deps_.maxJournalBytes))};
    }
    return {{}, out.err};
  }
  if (tag == "all") return {std::move(out.value.output), {}};

  // Only the controller's own lines; the tag names no other filter.
  std::string filtered;
  std::istringstream lines(out.value.output);
  std::string line;
  while (std::getline(lines, line)) {
    // When no line matches, the answer is empty text and not an error.
    if (line.find("CONTROL") != std::string::npos) filtered += line + "\n";
  }
  return {std::move(filtered), {}};
}

base::Error Supervision::serverRestartServiceHandler() {
  auto task = logger::Spawn("restart", [this] {
    log_.Error("Restart service");
    deps_.sleep(std::chrono::seconds(1));
    deps_.exitProcess(0);
  });
  std::lock_guard<std::mutex> lk(mu_);
  // The handle is kept for the destructor to join, which matters when the injected exitProcess
  // returns.
  restarts_.push_back(std::move(task));
  return {};
}

}  // namespace control
