// The process's own figures, read from /proc at each scrape: a few small reads, no lock.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace metrics {

namespace {

// Reads to the end in chunks, since files in /proc do not state their size in advance. The "e"
// mode closes the descriptor on exec. A file that cannot be opened gives an empty string.
std::string ReadSmall(const char* path) {
  std::string s;
  if (FILE* f = std::fopen(path, "re")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
double BootTime() {
  // Read once per process and kept, a failed read included, which then stays 0.
  static const double boot = [] {
    const std::string s = ReadSmall("/proc/stat");
    auto at = s.find("\nbtime ");
    // Skips the 7 characters of the search text to reach the number.
    return at == std::string::npos ? 0.0 : std::strtod(s.c_str() + at + 7, nullptr);
  }();
  return boot;
}

// With descriptors 0, 1 and 2 open, the directory lists a fourth for opendir itself, so 4 is
// counted and 3 returned. An unreadable directory gives 0.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    --n;  // the directory's own descriptor
  }
  return n;
}

// The type is the caller's choice, since CPU time goes through here as a counter.
void Gauge1(std::string& out, const char* name, const char* type, const char* help, double v) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
         FormatValue(v) + "\n";
}

}  // namespace

void RenderProcess(std::string& out) {
  // Fields after the command's closing parenthesis; the command itself may hold blanks.
  const std::string stat = ReadSmall("/proc/self/stat");
  // Searched from the end because the command may itself contain a parenthesis: in `12 (a) b) S 1`
  // the fields start at S.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return;
  std::vector<std::string> f;
  for (size_t i = close + 2; i < stat.size();) {
    size_t j = stat.find(' ', i);
    if (j == std::string::npos) j = stat.size();
    f.push_back(stat.substr(i, j - i));
    i = j + 1;
  }
  // f[0] is field 3 (state): field k is f[k - 3].
  auto field = [&](int k) { return k - 3 < static_cast<int>(f.size()) ? std::strtod(f[k - 3].c_str(), nullptr) : 0.0; };
  // Times in stat are in clock ticks: at 100 per second, fields 14 and 15 holding 250 and 50 give
  // 3 seconds.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  Gauge1(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.",
         (field(14) + field(15)) / tick);
  Gauge1(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
         BootTime() + field(22) / tick);
  // Field 23 is already in bytes, while field 24 counts pages and is multiplied: 2000 pages of
  // 4096 give 8192000.
  Gauge1(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", field(23));
  Gauge1(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", field(24) * page);
  Gauge1(out, "process_threads", "gauge", "Number of OS threads in the process.", field(20));
  Gauge1(out, "process_open_fds", "gauge", "Number of open file descriptors.", OpenDescriptors());
  // An unlimited descriptor count is written as -1; if the limit cannot be read, the metric is
  // left out.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0)
    Gauge1(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
           nofile.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(nofile.rlim_cur));
}

}  // namespace metrics
