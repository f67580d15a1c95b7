#include "sim/site/site.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "sim/common/build_speed.h"

extern char** environ;

namespace sim {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
bool Poll(F cond, std::chrono::milliseconds limit, std::chrono::milliseconds step = 10ms) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Error WriteFile(const std::string& path, const std::string& text, fs::perms mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return base::Error("cannot write " + path);
  }
  std::error_code ec;
  fs::permissions(path, mode, ec);
  if (ec) return base::Error("cannot set the mode of " + path + ": " + ec.message());
  return {};
}

// Single quotes for a POSIX shell word.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

namespace {

bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Claims `port` for this process among every process on the machine: a write lock on one byte of
// a shared file, held while the process lives (the kernel drops it when the process ends, however
// it ends). Test processes run side by side, and a port free now may be bound by another one's
// server a second later.
bool ClaimAcrossProcesses(int port) {
  static const int fd = ::open("/tmp/manless-sim-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no shared file: the bind check alone
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = port;
  l.l_len = 1;
  return ::fcntl(fd, F_SETLK, &l) == 0;
}

}  // namespace

// Below the kernel's ephemeral range (32768 and up by default), so that no outgoing connection of
// this machine takes the port before its server binds it; never the same port twice in one
// process, nor in two processes at once, so that sites prepared side by side do not share one.
int FreePort() {
  static std::mutex mu;
  static std::set<int> given;
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr)));
  std::lock_guard<std::mutex> lk(mu);
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = pick(rng);
    if (given.count(port) || !ClaimAcrossProcesses(port) || !Bindable(port)) continue;
    given.insert(port);
    return port;
  }
  return -1;
}

std::string TimeZoneAvoidingHour(int hour) {
  // UTC, or two hours east of it when UTC's hour is the one to avoid now or half an hour on.
  const std::time_t now = std::time(nullptr);
  for (int east : {0, 2}) {
    bool clear = true;
    for (std::time_t t : {now, now + 30 * 60}) {
      const std::time_t local = t + east * 3600;
      std::tm tm{};
      gmtime_r(&local, &tm);
      clear = clear && tm.tm_hour != hour;
    }
    if (clear) return east == 0 ? "UTC0" : "UTC-" + std::to_string(east);
  }
  return "UTC0";
}

Site::Site(SiteOptions options)
    : opt_(std::move(options)),
      backOffice_(opt_.sharedBackOffice ? *opt_.sharedBackOffice : ownBackOffice_),
      armTravel_(opt_.armTravel) {}

Site::~Site() {
  stopArm();
  Stop();
}

std::string Site::WebAddress() const {
  return "127.0.0.1:" + std::to_string(webPort_);
}

base::Error Site::Prepare() {
  std::error_code ec;
  fs::create_directories(opt_.dir, ec);
  if (ec) return base::Error("cannot create " + opt_.dir + ": " + ec.message());
  opt_.dir = fs::absolute(opt_.dir).lexically_normal().string();
  if (!opt_.dir.empty() && opt_.dir.back() == '/') opt_.dir.pop_back();
  // The controller starts in the folder: a relative path would no longer lead to it.
  if (!opt_.manless.empty()) opt_.manless = fs::absolute(opt_.manless).lexically_normal().string();

  if (!opt_.media.empty() && fs::is_directory(opt_.media)) {
    const fs::path link = opt_.dir + "/media";
    fs::remove(link, ec);
    fs::create_directory_symlink(fs::absolute(opt_.media), link, ec);
    if (ec) return base::Error("cannot link the prompts into " + opt_.dir + ": " + ec.message());
  }
  if (opt_.sharedBackOffice) {
    backOfficePort_ = opt_.backOfficePort > 0 ? opt_.backOfficePort : backOffice_.Port();
    if (backOfficePort_ <= 0) return base::Error("the shared back office is not listening");
  } else if (opt_.backOfficeDown) {
    backOfficePort_ = FreePort();
  } else {
    backOfficePort_ = backOffice_.Start();
    if (backOfficePort_ < 0) return base::Error("the fake back office cannot listen");
  }
  if (opt_.displayDown) {
    displayPort_ = FreePort();
  } else {
    if (auto err = display_.Start()) return err;
    displayPort_ = display_.Port();
  }
  printer_ = std::make_unique<printer::PrinterTwin>(opt_.dir + "/printer.sock");
  scanner_ = std::make_unique<scanner::ScannerTwin>(opt_.dir + "/scanner.sock");
  // Service 2 on its socket, where the controller finds it once re-rooted under the folder.
  service2_ = std::make_unique<service2::Service2Twin>(opt_.dir + "/tmp/manless_uds/uds.sock", opt_.gateType);
  if (opt_.gateType == "out") {
    std::string why;
    cardReader_ = CardReaderTwin::Start(&why);
    if (!cardReader_) return base::Error("the card reader twin cannot start: " + why);
  }
  auto p = pins::Pins::Open(opt_.dir);
  if (p.err) return p.err;
  pins_ = std::make_unique<pins::Pins>(std::move(p.value));
  // At rest: no vehicle, no button pressed, the barrier down.
  for (const char* name : {"loop1", "loop2", "limit_up", "emergency", "ticket"}) Set(name, false);
  Set("limit_down", true);
  {
    std::lock_guard<std::mutex> lk(armMu_);
    arm_ = {};
  }
  if (opt_.armFollowsRelays && !armTask_.joinable()) armTask_ = std::thread([this] { armLoop(); });

  webPort_ = FreePort();
  if (webPort_ < 0) return base::Error("no free port for the local control server");

  auto gate = BackOffice::DefaultGate(opt_.gateId, opt_.gateType);
  auto& props = gate["property_list"];
  const std::string site = "http://127.0.0.1:" + std::to_string(backOfficePort_);
  props["ui_base_url"] = "http://127.0.0.1:" + std::to_string(displayPort_);
  props["bridge_url"] = site;
  props["main_engine_base_url"] = site;
  props["webserver_base_url"] = WebAddress();
  props["check_lpr_delay"] = "200";
  props["version_update_url"] = site + BackOffice::kVersionPath;
  props["version_fe_update_url"] = site + BackOffice::kFEVersionPath;
  props["version_service2_update_url"] = site + BackOffice::kService2VersionPath;
  if (cardReader_) props["payment_port"] = cardReader_->Path();
  for (const auto& [k, v] : opt_.properties) props[k] = v;
  for (const auto& k : opt_.removeProperties) props.erase(k);
  if (opt_.sharedBackOffice)
    backOffice_.AddGate(gate);
  else
    backOffice_.SetGateList(nlohmann::json::array({gate}));
  if (!opt_.features.is_null()) backOffice_.SetFeatures(opt_.features);

  if (auto err = writeConfig()) return err;
  return writeTools();
}

base::Error Site::writeConfig() {
  std::ostringstream y;
  y << "base_url: http://127.0.0.1:" << backOfficePort_ << "\n"
    << "user_name: gate-user\n"
    << "password: gate-pass\n"
    << "timeout: " << opt_.requestTimeout << "\n"
    << "renew_rate: 0\n"
    << "location: 7\n"
    << "gate: " << opt_.gateId << "\n";
  return WriteFile(opt_.dir + "/config.yaml", y.str(), fs::perms::owner_read | fs::perms::owner_write);
}

// The controller manages services through sudo, systemctl and journalctl; in the simulated site
// these record what was asked and succeed. systemctl keeps which units it started in units/
// ("user-" in front for --user units) so is-active answers as a service manager would, and a file
// systemctl.fail-<verb> in the folder makes that verb fail.
base::Error WriteServiceTools(const std::string& dir) {
  const std::string bin = dir + "/bin";
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) return base::Error("cannot create " + bin + ": " + ec.message());
  const std::string log = ShellQuote(dir + "/commands.log");
  const std::string units = ShellQuote(dir + "/units");
  const auto mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  const std::string head = "#!/bin/sh\n";
  if (auto err = WriteFile(bin + "/sudo", head + "echo \"sudo $*\" >> " + log + "\nexec \"$@\"\n", mode)) return err;
  const std::string systemctl =
      head + "echo \"systemctl $*\" >> " + log + "\nunits=" + units +
      "\nuser=\nif [ \"$1\" = --user ]; then user=user-; shift; fi\nverb=\"$1\"\nshift\n"
      "[ -e " +
      ShellQuote(dir) +
      "/systemctl.fail-\"$verb\" ] && exit 1\n"
      "case \"$verb\" in\n"
      "  start|restart) mkdir -p \"$units\"; for u in \"$@\"; do : > \"$units/$user$u\"; done ;;\n"
      "  stop) for u in \"$@\"; do rm -f \"$units/$user$u\"; done ;;\n"
      "  is-active) if [ -e \"$units/$user$1\" ]; then echo active; exit 0; fi; echo inactive; exit 3 ;;\n"
      "esac\nexit 0\n";
  if (auto err = WriteFile(bin + "/systemctl", systemctl, mode)) return err;
  // The journal of the simulated site is the controller's own log.
  return WriteFile(
      bin + "/journalctl",
      head + "echo \"journalctl $*\" >> " + log + "\ncat " + ShellQuote(dir) + "/log_files/*.txt 2>/dev/null\nexit 0\n",
      mode);
}

base::Error Site::writeTools() {
  // The folders a gate's system has before anything is installed, re-rooted here.
  for (const char* d : {"/home/kiv/Programs/kiv-frontend", "/home/kiv/Programs/kiv-embedded", "/etc/systemd/system"}) {
    std::error_code ec;
    fs::create_directories(opt_.dir + d, ec);
    if (ec) return base::Error(std::string("cannot create ") + opt_.dir + d + ": " + ec.message());
  }
  // The simulated board's memory (a 4 GB board with about 480 MB in use), so that the display's
  // memory watchdog sees the board and not the machine running the site. A test may replace it.
  if (!fs::exists(opt_.dir + "/meminfo"))
    std::ofstream(opt_.dir + "/meminfo") << "MemTotal:        3977308 kB\nMemFree:         3011240 kB\n"
                                         << "MemAvailable:    3485100 kB\n";
  return WriteServiceTools(opt_.dir);
}

std::string Site::pathEnv() const {
  const char* path = std::getenv("PATH");
  return opt_.dir + "/bin:" + (path ? path : "/usr/local/bin:/usr/bin:/bin");
}

base::Error Site::Launch() {
  if (pid_ > 0) return base::Error("manless is already running");
  if (opt_.manless.empty() || ::access(opt_.manless.c_str(), X_OK) != 0)
    return base::Error("no manless binary at \"" + opt_.manless + "\"");
  // The child gets everything ready-made: between fork and exec only async-signal-safe calls.
  std::vector<std::string> env;
  static const char* const kDropped[] = {"MANLESS_SIM_DIR=", "PATH=",        "http_proxy=", "https_proxy=",
                                         "HTTP_PROXY=",      "HTTPS_PROXY=", "all_proxy=",  "ALL_PROXY="};
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool drop = false;
    for (const char* d : kDropped) drop = drop || v.rfind(d, 0) == 0;
    if (!drop) env.push_back(v);
  }
  env.push_back("MANLESS_SIM_DIR=" + opt_.dir);
  env.push_back("PATH=" + pathEnv());
  if (!opt_.timeZone.empty()) {
    std::erase_if(env, [](const std::string& v) { return v.rfind("TZ=", 0) == 0; });
    env.push_back("TZ=" + opt_.timeZone);
  }
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string exe = opt_.manless;
  char* argv[] = {exe.data(), nullptr};
  const std::string out = opt_.dir + "/manless.out";
  const std::uintmax_t mark = LogMark();
  int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (outFd < 0) return base::Error("cannot open " + out + ": " + std::strerror(errno));
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(outFd);
    return base::Error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Never outlive the site that started us.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    if (::chdir(opt_.dir.c_str()) != 0) ::_exit(127);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    int nul = ::open("/dev/null", O_RDONLY);
    if (nul >= 0) ::dup2(nul, 0);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  pid_ = pid;
  status_.reset();
  if (opt_.armFollowsRelays) {
    std::lock_guard<std::mutex> lk(armMu_);
    launchMark_ = mark;
    homing_ = true;
  }
  return {};
}

namespace {

// A sanitizer report of the controller fails whatever test ran it: the test process ends here,
// with the report on its standard error, rather than pass over a race or a bad access.
void FailOnSanitizerReport(const std::string& out) {
  for (const char* mark :
       {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "}) {
    const auto at = out.find(mark);
    if (at == std::string::npos) continue;
    const auto from = out.rfind('\n', at);
    std::fprintf(stderr, "the controller reported:\n%s\n",
                 out.substr(from == std::string::npos ? 0 : from + 1, 20000).c_str());
    std::abort();
  }
}

}  // namespace

void Site::Kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  WaitExit(5s);
  pid_ = -1;
  FailOnSanitizerReport(Output());
}

base::Error Site::Start() {
  if (auto err = Prepare()) return err;
  return Launch();
}

base::Error Site::StartDisplay() {
  return display_.Start(displayPort_);
}

bool Site::Running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  return r == 0;
}

std::optional<int> Site::WaitExit(std::chrono::milliseconds limit) {
  Poll([&] { return !Running(); }, limit);
  return status_;
}

void Site::Terminate() {
  if (pid_ > 0 && Running()) ::kill(pid_, SIGTERM);
}

int Site::Stop() {
  if (pid_ <= 0) return -1;
  if (Running()) {
    ::kill(pid_, SIGTERM);
    if (!WaitExit(3s)) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      WaitExit(5s);
    }
  }
  // Children it left behind (the stand-in tools) go with it.
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
  FailOnSanitizerReport(Output());
  return status_.value_or(-1);
}

bool Site::WaitReady(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (!Running()) return false;
    httplib::Client cli("127.0.0.1", webPort_);
    cli.set_connection_timeout(0, 200000);
    cli.set_read_timeout(2, 0);
    if (auto r = cli.Get("/api/v1/gate/ping"); r && r->status == 200) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool Site::WaitInputsTaken(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  // The poller starts right after the pins are configured and ignores inputs for one second.
  const int loop1 = Pin("loop1");
  // A pin configured by an earlier controller process tells nothing of this one: then count from
  // the moment it serves, by which its poller has started.
  const bool configuredBefore = pins_->State(loop1).mode != 0;
  if (!Poll([&] { return !Running() || pins_->State(loop1).mode != 0; }, limit)) return false;
  auto taken = Clock::now() + 1200ms;
  if (!WaitReady(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) return false;
  if (configuredBefore) taken = Clock::now() + 1000ms;
  std::this_thread::sleep_until(taken);
  return Running();
}

int Site::Pin(const std::string& name) const {
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::atoi(name.c_str());
  const std::string key = "pinout_" + name;
  if (auto it = opt_.properties.find(key); it != opt_.properties.end()) return std::atoi(it->second.c_str());
  auto defaults = BackOffice::DefaultProperties();
  if (auto it = defaults.find(key); it != defaults.end()) return std::atoi(it->second.c_str());
  return pins_ ? pins_->Resolve(name) : -1;
}

void Site::Set(const std::string& name, bool active) {
  const int pin = Pin(name);
  // The GPIO handler refuses an event of the kind it delivered less than a second ago, and takes
  // quicker changes of a loop or a limit switch for bouncing; a button is pressed and let go.
  const bool button = pin == Pin("ticket") || pin == Pin("emergency");
  Clock::time_point due;
  {
    std::lock_guard<std::mutex> lk(setMu_);
    for (bool state : {active, !active}) {
      if (state != active && button) continue;
      auto it = lastSet_.find({pin, state});
      if (it != lastSet_.end()) due = std::max(due, it->second + 1100ms);
    }
  }
  std::this_thread::sleep_until(due);
  pins_->SetActive(pin, active);
  std::lock_guard<std::mutex> lk(setMu_);
  lastSet_[{pin, active}] = Clock::now();
}

bool Site::Level(const std::string& name) const {
  return pins_->Level(Pin(name));
}

int Site::Rises(const std::string& name) const {
  return static_cast<int>(pins_->State(Pin(name)).rises);
}

bool Site::WaitRises(const std::string& name, int n, std::chrono::milliseconds limit) const {
  return Poll([&] { return Rises(name) >= n; }, limit);
}

void Site::Press(const std::string& name) {
  Set(name, true);
  // Two or three samples of the 100 ms poller.
  std::this_thread::sleep_for(250ms);
  Set(name, false);
}

HttpAnswer Site::Get(const std::string& path) {
  httplib::Client cli("127.0.0.1", webPort_);
  cli.set_connection_timeout(2, 0);
  cli.set_read_timeout(30, 0);
  HttpAnswer a;
  auto r = cli.Get(path.c_str());
  if (!r) {
    a.error = httplib::to_string(r.error());
    return a;
  }
  a.status = r->status;
  a.body = r->body;
  a.json = nlohmann::json::parse(a.body, nullptr, false);
  if (a.json.is_discarded()) a.json = nullptr;
  return a;
}

HttpAnswer Site::Post(const std::string& path, const nlohmann::json& body) {
  httplib::Client cli("127.0.0.1", webPort_);
  cli.set_connection_timeout(2, 0);
  // A camera loop event runs the plate check before it answers.
  cli.set_read_timeout(30, 0);
  HttpAnswer a;
  auto r = cli.Post(path.c_str(), body.dump(), "application/json");
  if (!r) {
    a.error = httplib::to_string(r.error());
    return a;
  }
  a.status = r->status;
  a.body = r->body;
  a.json = nlohmann::json::parse(a.body, nullptr, false);
  if (a.json.is_discarded()) a.json = nullptr;
  return a;
}

std::string Site::Log() const {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(opt_.dir + "/log_files", ec))
    if (e.is_regular_file()) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += Slurp(f);
  return all;
}

std::string Site::Output() const {
  return Slurp(opt_.dir + "/manless.out");
}

std::vector<std::string> Site::Commands() const {
  std::vector<std::string> lines;
  std::istringstream in(Slurp(opt_.dir + "/commands.log"));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

size_t Site::LogCount(const std::string& text) const {
  return Count(Log(), text);
}

bool Site::WaitLog(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitLogCount(text, 1, limit);
}

bool Site::WaitLogCount(const std::string& text, size_t n, std::chrono::milliseconds limit) const {
  return Poll([&] { return LogCount(text) >= n; }, limit, 20ms);
}

namespace {

std::vector<std::pair<std::string, std::uintmax_t>> LogFiles(const std::string& dir) {
  std::vector<std::pair<std::string, std::uintmax_t>> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir + "/log_files", ec)) {
    std::error_code sizeEc;
    const auto size = e.is_regular_file() ? e.file_size(sizeEc) : 0;
    if (e.is_regular_file() && !sizeEc) files.emplace_back(e.path().string(), size);
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::uintmax_t Site::LogMark() const {
  std::uintmax_t n = 0;
  for (const auto& f : LogFiles(opt_.dir)) n += f.second;
  return n;
}

std::string Site::LogSince(std::uintmax_t mark) const {
  std::string out;
  for (const auto& [path, size] : LogFiles(opt_.dir)) {
    if (mark >= size) {
      mark -= size;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(mark));
    std::stringstream ss;
    ss << in.rdbuf();
    out += ss.str();
    mark = 0;
  }
  return out;
}

bool Site::WaitLogSince(const std::string& text, std::uintmax_t mark, std::chrono::milliseconds limit) const {
  return Poll([&] { return LogSince(mark).find(text) != std::string::npos; }, limit, 20ms);
}

// --- the entry vehicle

std::vector<Request> Site::Requests(const std::string& path) const {
  auto all = backOffice_.Requests(path);
  if (opt_.backOfficePort <= 0) return all;
  // Gates of a fleet share the back office: another gate's request is not this one's.
  std::vector<Request> own;
  for (auto& r : all)
    if (r.port == opt_.backOfficePort) own.push_back(std::move(r));
  return own;
}

bool Site::WaitRequest(const std::string& path, size_t n, std::chrono::milliseconds limit) const {
  if (opt_.backOfficePort <= 0) return backOffice_.WaitFor(path, n, limit);
  return Poll([&] { return Requests(path).size() >= n; }, limit);
}

namespace {

size_t MilestoneCount(const Site& site, const std::string& order) {
  size_t n = 0;
  for (const auto& r : site.Requests("/api/v2/gate/log/tracking"))
    if (r.Form()["order"] == order) ++n;
  return n;
}

}  // namespace

std::string DescribeAnswer(const Request& r, std::chrono::milliseconds requestTimeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.answered - r.received);
  const std::string limit = std::to_string(requestTimeout.count() / 1000) + " s";
  if (r.answerStatus == 0) return "not answered (the connection was closed without an answer)";
  std::string text = "answered " + std::to_string(r.answerStatus);
  auto body = nlohmann::json::parse(r.answerBody, nullptr, false);
  if (body.is_object() && body.contains("code") && body["code"].is_number_integer()) {
    const auto code = body["code"].get<int>();
    if (code != r.answerStatus || code != 200)
      text += " with code " + std::to_string(code) +
              (body.contains("message") && body["message"].is_string()
                   ? " (\"" + body["message"].get<std::string>().substr(0, 80) + "\")"
                   : std::string());
  }
  text += " after " + std::to_string(ms.count()) + " ms";
  if (ms >= requestTimeout) text += ", but the controller gave up after " + limit;
  return text;
}

bool AnswerOk(const Request& r) {
  if (r.answerStatus / 100 != 2) return false;
  auto body = nlohmann::json::parse(r.answerBody, nullptr, false);
  return !body.is_object() || !body.contains("code") || body["code"] == 200;
}

std::string Site::LogLineSince(std::uintmax_t mark, const std::vector<std::string>& needles) const {
  std::istringstream in(LogSince(mark));
  for (std::string line; std::getline(in, line);)
    for (const auto& n : needles)
      if (line.find(n) != std::string::npos) {
        // Without the time stamp and level: "[date time] [LEVEL] [MODULE ]: text".
        const auto at = line.find("]: ");
        return at == std::string::npos ? line : line.substr(at + 3);
      }
  return {};
}

base::Error Site::Arrive() {
  const std::string path = "/api/v2/gate/" + opt_.gateType + "/check-lpr";
  const size_t checks = Requests(path).size();
  const size_t recognised = MilestoneCount(*this, "1");
  const auto mark = LogMark();
  Set("loop1", true);
  if (!WaitRequest(path, checks + 1, Scaled(5s))) return base::Error("no plate check after the vehicle arrived");
  // Milestone 1 is reported once the plate check's answer is in the transaction; a check that
  // failed is told by what happened to it: the controller's own line, or the back office's answer.
  const std::chrono::milliseconds limit = std::chrono::seconds(opt_.requestTimeout);
  std::string why;
  bool recognisedNow = false;
  Poll(
      [&] {
        if (MilestoneCount(*this, "1") > recognised) return recognisedNow = true;
        const std::string failed = LogLineSince(mark, {"Check LPR failed"});
        auto all = Requests(path);
        const Request* r = all.size() > checks ? &all[checks] : nullptr;
        if (!failed.empty()) {
          why = "the plate check failed: the controller logged \"" + failed + "\"";
          if (r && r->answerStatus != 0) why += "; the back office " + DescribeAnswer(*r, limit);
          return true;
        }
        // A refusal is in the transaction a moment after its answer, or not at all.
        if (r && r->answerStatus != 0 && !AnswerOk(*r) && Clock::now() - r->answered > 1s) {
          why = "the plate check was " + DescribeAnswer(*r, limit);
          return true;
        }
        return false;
      },
      Scaled(5s) + limit);
  if (recognisedNow) return {};
  return base::Error(why.empty() ? "the plate check did not recognise the vehicle (no answer within " +
                                       std::to_string((Scaled(5s) + limit).count() / 1000) + " s)"
                                 : why);
}

base::Error Site::Present(Credential c) {
  const int opened = Rises("relay1");
  const size_t gateIns = Requests("/api/v2/gate/in").size();
  const size_t jobs = printer_->Jobs().size();
  ++cycles_;
  switch (c) {
    case Credential::TicketButton: Press("ticket"); break;
    case Credential::NfcCard: {
      char number[32];
      std::snprintf(number, sizeof number, "60322600%08d", cycles_ % 100000000);
      auto a = Post("/api/v1/gate/set_nfc",
                    {{"status", 1}, {"raw", "04A1B2C3"}, {"card_type", "BCA Flazz"}, {"card_number", number}});
      if (a.status != 200) return base::Error("set_nfc was not answered: " + a.error);
      break;
    }
    case Credential::QrTicket:
      if (!scanner_->WaitConnected(5s)) return base::Error("the gate never opened the QR scanner");
      if (!scanner_->Type("QRT" + std::to_string(100000 + cycles_))) return base::Error("the QR scanner lost the gate");
      break;
  }
  if (!WaitRequest("/api/v2/gate/in", gateIns + 1, Scaled(5s))) return base::Error("no gate-in request");
  if (c == Credential::TicketButton && !printer_->WaitJobs(jobs + 1, Scaled(5s)))
    return base::Error("no ticket printed");
  if (!WaitRises("relay1", opened + 1, Scaled(5s))) return base::Error("the barrier was not opened");
  return {};
}

bool Site::WaitPosition(const std::string& position, std::chrono::milliseconds limit) {
  return Poll(
      [&] {
        auto a = Get("/api/v1/gate/get_gate_state");
        return a.json.is_object() && a.json.value("position", std::string()) == position;
      },
      limit, 50ms);
}

base::Error Site::BarrierUp() {
  const bool there = !Level("limit_up") && Level("limit_down");
  if (!opt_.armFollowsRelays && !there) travel(true);
  // An arm of its own is watched without asking the controller at every step.
  if (opt_.armFollowsRelays) Poll([&] { return Arm().position == 1.0; }, Scaled(5s) + 2 * ArmTravel(), 20ms);
  // The ticket button is handled on the poller's own thread, so the switches may be seen late;
  // they count as changed from the moment the controller saw them.
  if (!WaitPosition("opened", Scaled(5s) + 2 * ArmTravel())) return base::Error("the barrier never read opened");
  std::lock_guard<std::mutex> lk(setMu_);
  lastSet_[{Pin("limit_down"), false}] = lastSet_[{Pin("limit_up"), true}] = Clock::now();
  return {};
}

base::Error Site::BarrierDown() {
  const bool there = !Level("limit_down") && Level("limit_up");
  if (!opt_.armFollowsRelays && !there) travel(false);
  if (opt_.armFollowsRelays) Poll([&] { return Arm().position == 0.0; }, Scaled(5s) + 2 * ArmTravel(), 20ms);
  if (!WaitPosition("closed", Scaled(5s) + 2 * ArmTravel())) return base::Error("the barrier never read closed");
  return {};
}

base::Error Site::SettleBarrier() {
  if (opt_.armFollowsRelays) {
    // The arm's own homing run after the start does it.
    Poll(
        [&] {
          std::lock_guard<std::mutex> lk(armMu_);
          return !homing_;
        },
        Scaled(10s));
  } else {
    Set("limit_down", false);
    Set("limit_down", true);
  }
  if (!WaitPosition("closed", Scaled(5s))) return base::Error("the barrier never read closed");
  return {};
}

ArmState Site::Arm() const {
  std::lock_guard<std::mutex> lk(armMu_);
  return arm_;
}

void Site::SetArmTravel(std::chrono::milliseconds travel) {
  std::lock_guard<std::mutex> lk(armMu_);
  armTravel_ = travel;
}

std::chrono::milliseconds Site::ArmTravel() const {
  std::lock_guard<std::mutex> lk(armMu_);
  return armTravel_;
}

void Site::travel(bool up) {
  const auto mark = LogMark();
  Set(up ? "limit_down" : "limit_up", false);
  const auto start = Clock::now();
  const auto time = ArmTravel();
  const double travel = std::max<double>(1, static_cast<double>(time.count()));
  for (auto now = start; now < start + time; now = Clock::now()) {
    const double done = std::chrono::duration<double, std::milli>(now - start).count() / travel;
    {
      std::lock_guard<std::mutex> lk(armMu_);
      arm_ = {up ? done : 1 - done, up ? 1 : -1};
    }
    std::this_thread::sleep_for(20ms);
  }
  // A controller that is down sees nothing: the arm arrives all the same after a while.
  WaitLogSince(up ? "limit down rise" : "limit top rise", mark, Scaled(5s));
  Set(up ? "limit_up" : "limit_down", true);
  std::lock_guard<std::mutex> lk(armMu_);
  arm_ = {up ? 1.0 : 0.0, 0};
}

void Site::stopArm() {
  {
    std::lock_guard<std::mutex> lk(armMu_);
    armStop_ = true;
  }
  armCv_.notify_all();
  if (armTask_.joinable()) armTask_.join();
}

// The arm of a site that runs by itself: each open or close pulse sets where it goes (the later
// pulse wins, so a close reversed by a vehicle under the arm goes back up), it leaves its switch,
// travels, and reaches the other switch once the controller has seen it leave.
void Site::armLoop() {
  int opens = Rises("relay1"), closes = Rises("relay2");
  int at = !Level("limit_up") ? 1 : 0;  // the end the arm rests at
  int target = at;
  double pos = at;
  bool inputsSeen = false;  // the controller's poller runs: its first second ends at inputsFrom
  Clock::time_point inputsFrom{};
  auto pause = [&](std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(armMu_);
    armCv_.wait_for(lk, d, [&] { return armStop_; });
    return !armStop_;
  };
  auto pulsed = [&] {
    const int o = Rises("relay1"), c = Rises("relay2");
    if (o == opens && c == closes) return false;
    if (o != opens && c != closes)
      target = pins_->State(Pin("relay1")).lastRiseNs >= pins_->State(Pin("relay2")).lastRiseNs ? 1 : 0;
    else
      target = o != opens ? 1 : 0;
    opens = o;
    closes = c;
    return true;
  };
  auto show = [&](double p, int dir) {
    std::lock_guard<std::mutex> lk(armMu_);
    arm_ = {p, dir};
  };
  // Bounded, and given up when the site stops: a controller that is down sees nothing.
  auto seen = [&](const char* text, std::uintmax_t mark) {
    const auto end = Clock::now() + Scaled(5s);
    while (Clock::now() < end && LogSince(mark).find(text) == std::string::npos)
      if (!pause(20ms)) return;
  };
  // Until the switch may change without the controller taking it for bouncing (the pace Set
  // keeps); false when a pulse sent the arm elsewhere meanwhile, or the site stops.
  auto mayReach = [&](const char* name, int end) {
    const int pin = Pin(name);
    for (;;) {
      Clock::time_point due;
      {
        std::lock_guard<std::mutex> lk(setMu_);
        for (bool state : {true, false})
          if (auto it = lastSet_.find({pin, state}); it != lastSet_.end()) due = std::max(due, it->second + 1100ms);
      }
      if (Clock::now() >= due) return true;
      if (!pause(20ms)) return false;
      pulsed();
      if (target != end) return false;
    }
  };
  // The arm has left the switch named by `left` (the controller's line for it) at mark, and moves
  // towards the target until it reaches an end; a pulse on the way turns it round.
  auto move = [&](const char* left, std::uintmax_t mark) {
    auto last = Clock::now();
    for (;;) {
      pulsed();
      const int dir = target ? 1 : -1;
      const auto now = Clock::now();
      const double travel = std::max<double>(1, static_cast<double>(ArmTravel().count()));
      pos = std::clamp(pos + dir * std::chrono::duration<double, std::milli>(now - last).count() / travel, 0.0, 1.0);
      last = now;
      if (pos == target) {
        const int end = target;
        const char* sw = end ? "limit_up" : "limit_down";
        seen(left, mark);
        if (mayReach(sw, end)) {
          Set(sw, true);
          at = end;
          show(pos, 0);
          return;
        }
        last = Clock::now();
      }
      show(pos, dir);
      if (!pause(20ms)) return;
    }
  };
  while (pause(20ms)) {
    const bool moved = pulsed();
    bool home = false;
    std::uintmax_t launched = 0;
    {
      std::lock_guard<std::mutex> lk(armMu_);
      if (homing_ && moved) homing_ = false;  // the controller moves the arm itself (a locked gate)
      home = homing_;
      launched = launchMark_;
    }
    if (!home) inputsSeen = false;
    if (home) {
      // The controller reads "opening" from its start until a limit switch moves: the arm is
      // lifted off its lower switch and brought back once the controller takes inputs. A pulse
      // meanwhile takes it where the controller sends it instead.
      if (!inputsSeen) {
        inputsSeen = LogSince(launched).find("RPI pin begun") != std::string::npos;
        inputsFrom = Clock::now() + 1500ms;
      } else if (Clock::now() >= inputsFrom) {
        inputsSeen = false;
        if (at == 0 && target == 0) {
          const auto mark = LogMark();
          Set("limit_down", false);
          pos = 0.03;
          show(pos, 1);
          move("limit down rise", mark);
        }
        std::lock_guard<std::mutex> lk(armMu_);
        homing_ = false;
      }
      continue;
    }
    if (target == at) continue;
    const auto mark = LogMark();
    const char* left = at ? "limit top rise" : "limit down rise";
    Set(at ? "limit_up" : "limit_down", false);
    move(left, mark);
  }
}

base::Error Site::PassAndClose() {
  const int closed = Rises("relay2");
  const size_t resets = LogCount("reset control.");
  if (auto err = BarrierUp()) return err;
  const std::string response = "/api/v2/gate/" + opt_.gateType + "/response";
  const size_t responses = Requests(response).size();
  Set("loop1", false);
  if (!WaitRequest(response, responses + 1, Scaled(5s))) return base::Error("no gate response after leaving loop 1");
  // The vehicle leaves loop 2 once the gate has seen it there, and after its debouncing time: a
  // poller woken late on a busy machine would otherwise take the short stay for a glitch.
  const size_t onLoop2 = LogCount("loop 2 detected");
  Set("loop2", true);
  if (!WaitLogCount("loop 2 detected", onLoop2 + 1, Scaled(5s))) return base::Error("the gate never saw loop 2");
  std::this_thread::sleep_for(500ms);
  Set("loop2", false);
  if (!WaitRises("relay2", closed + 1, Scaled(5s))) return base::Error("the barrier was not closed");
  if (auto err = BarrierDown()) return err;
  if (!WaitLogCount("reset control.", resets + 1, Scaled(5s))) return base::Error("the cycle did not reset");
  return {};
}

base::Error Site::EntryCycle(Credential c) {
  if (auto err = Arrive()) return err;
  if (auto err = Present(c)) return err;
  return PassAndClose();
}

CardReaderTwin::Card Site::NextCard(std::uint32_t balance) {
  char number[32];
  std::snprintf(number, sizeof number, "60322600%08d", ++cycles_ % 100000000);
  return {2, number, balance};
}

base::Error Site::PayByCard(std::uint32_t balance) {
  if (!cardReader_) return base::Error("this gate has no card reader");
  const int opened = Rises("relay1");
  const size_t rates = Requests("/api/v2/check-parking-rates").size();
  const size_t outs = Requests("/api/v2/gate/out").size();
  const int deductions = cardReader_->Count(CardReaderTwin::Deduct);
  cardReader_->PlaceCard(NextCard(balance));
  base::Error err;
  if (!WaitRequest("/api/v2/check-parking-rates", rates + 1, Scaled(8s))) {
    err = base::Error("no rate check after the card was tapped");
  } else if (!cardReader_->WaitForCount(CardReaderTwin::Deduct, deductions + 1, Scaled(8s))) {
    err = base::Error("the card was not charged");
  } else if (!WaitRequest("/api/v2/gate/out", outs + 1, Scaled(8s))) {
    err = base::Error("no gate-out request after the deduction");
  } else if (!WaitRises("relay1", opened + 1, Scaled(8s))) {
    err = base::Error("the barrier was not opened");
  }
  cardReader_->RemoveCard();
  return err;
}

base::Error Site::ScanTicket() {
  return ScanTicket("QRT" + std::to_string(100000 + ++cycles_));
}

base::Error Site::ScanTicket(const std::string& code) {
  const size_t rates = Requests("/api/v2/check-parking-rates").size();
  const size_t screens = display_.RequestsTo("/payment").size();
  if (!scanner_->WaitConnected(5s)) return base::Error("the gate never opened the QR scanner");
  if (!scanner_->Type(code)) return base::Error("the QR scanner lost the gate");
  if (!WaitRequest("/api/v2/check-parking-rates", rates + 1, Scaled(8s)))
    return base::Error("no rate check after the scan");
  const std::chrono::milliseconds limit = std::chrono::seconds(opt_.requestTimeout);
  std::string refused;
  const bool shown = Poll(
      [&] {
        auto checks = Requests("/api/v2/check-parking-rates");
        if (checks.size() > rates && checks[rates].answerStatus != 0 && !AnswerOk(checks[rates])) {
          refused = "the rate check was " + DescribeAnswer(checks[rates], limit);
          return true;
        }
        auto s = display_.RequestsTo("/payment");
        for (size_t i = screens; i < s.size(); ++i) {
          const std::string q = s[i].json.value("qris", "");
          if (q.rfind("000201", 0) == 0) return true;
        }
        return false;
      },
      Scaled(8s));
  if (!refused.empty()) return base::Error(refused);
  if (!shown) return base::Error("no payment screen with a QRIS code");
  return {};
}

HttpAnswer Site::PushRate(std::int64_t rate, std::int64_t fine, const std::string& trxId) {
  return pushRate(rate, fine, trxId, "B1234XYZ", "");
}

HttpAnswer Site::pushRate(std::int64_t rate, std::int64_t fine, const std::string& trxId, const std::string& plate,
                          const std::string& inDate) {
  const auto now = std::chrono::system_clock::now();
  auto text = [](std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  return Post("/api/v1/gate/set_parking_rate", {{"parking_rate", std::to_string(rate)},
                                                {"amount_fine", std::to_string(fine)},
                                                {"qris_value", ""},
                                                {"in_date", inDate.empty() ? text(now - 65min) : inDate},
                                                {"out_date", text(now)},
                                                {"plate_number", plate},
                                                {"lpr_data", "LPR-0001"},
                                                {"transaction_id", trxId},
                                                {"generate_qris", rate + fine > 0}});
}

base::Error Site::PayByQris() {
  const int opened = Rises("relay1");
  const size_t outs = Requests("/api/v2/gate/out").size();
  // The back office releases the stay it last quoted at this gate.
  std::string trx = "TRX-0001", plate = "B1234XYZ", inDate;
  auto rates = Requests("/api/v2/check-parking-rates");
  for (auto it = rates.rbegin(); it != rates.rend(); ++it) {
    auto body = nlohmann::json::parse(it->answerBody, nullptr, false);
    if (!body.is_object() || !body.contains("data") || !body["data"].is_object()) continue;
    const auto& d = body["data"];
    trx = d.value("transaction_id", trx);
    plate = d.value("plate_number", plate);
    inDate = d.value("in_date", inDate);
    break;
  }
  backOffice_.SetQrisPaid(true);
  auto a = pushRate(0, 0, trx, plate, inDate);
  backOffice_.SetQrisPaid(false);
  if (a.status != 200 || !a.json.value("status", false)) return base::Error("the paid rate was refused: " + a.body);
  if (!WaitRequest("/api/v2/gate/out", outs + 1, Scaled(8s))) return base::Error("no gate-out after the QRIS payment");
  if (!WaitRises("relay1", opened + 1, Scaled(8s))) return base::Error("the barrier was not opened");
  return {};
}

base::Error Site::PayCash() {
  const int opened = Rises("relay1");
  const size_t outs = Requests("/api/v2/gate/out").size();
  if (!scanner_->Type("QRCASH" + std::to_string(200000 + cycles_))) return base::Error("the QR scanner lost the gate");
  if (!WaitRequest("/api/v2/gate/out", outs + 1, Scaled(8s))) return base::Error("no gate-out after the cash code");
  if (!WaitRises("relay1", opened + 1, Scaled(8s))) return base::Error("the barrier was not opened");
  return {};
}

base::Error Site::ExitCycle(ExitPayment payment) {
  if (auto err = Arrive()) return err;
  base::Error err;
  switch (payment) {
    case ExitPayment::Card: err = PayByCard(); break;
    case ExitPayment::QrisTicket:
      err = ScanTicket();
      if (!err) err = PayByQris();
      break;
    case ExitPayment::Cash:
      err = ScanTicket();
      if (!err) err = PayCash();
      break;
  }
  if (err) return err;
  return PassAndClose();
}

ProcessUsage UsageOf(pid_t pid) {
  ProcessUsage u;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> u.threads;
    if (key == "VmRSS:") status >> u.rssKb;
    status.ignore(1 << 20, '\n');
  }
  std::ifstream rollup(base + "/smaps_rollup");
  while (rollup >> key) {
    long kb = 0;
    if (key == "Private_Clean:" || key == "Private_Dirty:") {
      rollup >> kb;
      u.privateKb += kb;
    }
    rollup.ignore(1 << 20, '\n');
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(base + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++u.fds;
  return u;
}

}  // namespace sim
