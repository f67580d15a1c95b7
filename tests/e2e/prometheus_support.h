// A real Prometheus (and Alertmanager) of the test's own beside a simulated fleet: processes ended
// on every way out, the fleet's scrape targets written by the package's own generator from a gate
// list, the shipped rules with the test's overrides, and instant queries.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/site/fleet.h"
#include "tests/support/wait.h"

namespace e2e {

using namespace std::chrono_literals;

// A process of the test's own, ended on every way out (and by the kernel if the test dies).
class Child {
 public:
  ~Child() { Stop(); }
  bool Spawn(const std::vector<std::string>& args, const std::string& output) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      FILE* out = std::fopen(output.c_str(), "w");
      if (out != nullptr) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid_ > 0;
  }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const bool ended =
        support::WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, support::Scaled(10s), 20ms);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The samples of an instant query (data.result), or null when Prometheus did not answer it.
inline nlohmann::json Query(httplib::Client& c, const std::string& q) {
  auto r = c.Get(("/api/v1/query?query=" + httplib::detail::encode_query_param(q)).c_str());
  if (!r || r->status != 200) return nullptr;
  nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return nullptr;
  return j["data"]["result"];
}

// The shipped rules with each `from` replaced by `to` (every occurrence); `missing` names the
// replacements that found nothing, so a change of the rules cannot leave an override unapplied.
inline std::string RulesWith(const std::vector<std::pair<std::string, std::string>>& replacements,
                             std::string& missing) {
  std::string rules = Slurp(RULES_FILE);
  for (const auto& [from, to] : replacements) {
    size_t at = rules.find(from), n = 0;
    for (; at != std::string::npos; at = rules.find(from, at + to.size()), ++n) rules.replace(at, from.size(), to);
    if (n == 0) missing += " [" + from + "]";
  }
  return rules;
}

// Every `for:` of the rules made `to`.
inline std::string ShortFor(std::string rules, const std::string& to) {
  for (size_t at = rules.find("for: "); at != std::string::npos; at = rules.find("for: ", at + 1)) {
    const size_t end = rules.find('\n', at);
    rules.replace(at, end - at, "for: " + to);
  }
  return rules;
}

// The scrape jobs of the fleet as the package's generator writes them from a gate list (every
// gate in location "Sim", the token file given), with the targets files in dir/sd; empty when the
// generator failed (its output is in dir/file-sd.out).
inline std::string FleetScrapeJobs(sim::Fleet& fleet, const std::string& dir, const std::string& tokenFile) {
  {
    std::ofstream list(dir + "/gates");
    for (size_t i = 0; i < fleet.Size(); ++i)
      list << fleet.site(i).WebAddress() << "," << fleet.Name(i) << ",Sim," << tokenFile << "\n";
  }
  const std::string cmd =
      std::string("sh ") + FILE_SD_SCRIPT + " " + dir + "/gates " + dir + "/sd >" + dir + "/file-sd.out 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  std::string jobs = Slurp(dir + "/sd/scrape.yml");
  return jobs.substr(jobs.find("scrape_configs:"));
}

// Starts Prometheus on a free port with the rules and scrape jobs given, every figure scraped and
// every rule evaluated each second; 0 when it did not get ready.
inline int StartPrometheus(Child& prometheus, const std::string& dir, const std::string& rules,
                           const std::string& scrapeJobs, int alertmanagerPort = 0) {
  std::ofstream(dir + "/rules.yml") << rules;
  std::ostringstream yml;
  yml << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
      << "rule_files: ['" << dir << "/rules.yml']\n";
  if (alertmanagerPort > 0)
    yml << "alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ['127.0.0.1:" << alertmanagerPort
        << "']\n";
  yml << scrapeJobs;
  std::ofstream(dir + "/prometheus.yml") << yml.str();
  const int port = sim::FreePort();
  if (port <= 0) return 0;
  if (!prometheus.Spawn(
          {"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/tsdb",
           "--web.listen-address=127.0.0.1:" + std::to_string(port), "--rules.alert.resend-delay=1s"},
          dir + "/prometheus.out"))
    return 0;
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2s);
  const bool ready = support::WaitUntil(
      [&] {
        auto r = c.Get("/-/ready");
        return r && r->status == 200;
      },
      support::Scaled(60s), 200ms);
  return ready ? port : 0;
}

}  // namespace e2e
