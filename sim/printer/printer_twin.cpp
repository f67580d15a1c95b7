/*
 * Plays a ticket printer on a Unix socket and turns the bytes of each job into readable lines, QR
 * contents and layout settings. Plug opens the socket and starts a thread running Serve, which
 * reads one connection to its end, has the bytes decoded and appends the result to the list that
 * Jobs and WaitJobs look at. Unplug wakes that thread through an eventfd and joins it before
 * closing anything. The mutex guards the descriptors, the job list and the one-shot faults, which
 * tests arm from other threads while Serve runs.
 */
#include "sim/printer/printer_twin.h"

#include <iconv.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sim/common/unix_listener.h"

namespace sim::printer {
namespace {

std::string FromCP437(const std::string& bytes) {
  iconv_t cd = iconv_open("UTF-8", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) return bytes;
  // A code page 437 byte takes at most three bytes in UTF-8, so four per input byte always
  // suffices.
  std::string out(bytes.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* o = out.data();
  size_t oLeft = out.size();
  iconv(cd, &in, &inLeft, &o, &oLeft);
  iconv_close(cd);
  out.resize(out.size() - oLeft);
  return out;
}

}  // namespace

std::string DecodedJob::Text() const {
  std::string s;
  for (const Line& l : lines) s += (l.qr ? "[QR " + l.text + "]" : l.text) + "\n";
  return s;
}

// Malformed input does not throw out of here: decoding stops at the bad command, error says where,
// and the lines and settings read before it are kept.
DecodedJob Decode(const std::vector<std::uint8_t>& job) {
  DecodedJob d;
  std::string pending;  // code page 437 bytes of the line being printed
  std::string align = "left";
  bool bold = false;
  std::string stored;  // QR data waiting for its print command
  auto flush = [&] {
    d.lines.push_back(Line{FromCP437(pending), align, bold, false});
    pending.clear();
  };
  size_t i = 0;
  // n counts from the command's first byte, not from the read position within it.
  auto need = [&](size_t n) {
    if (i + n > job.size()) throw std::runtime_error("truncated command at byte " + std::to_string(i));
  };
  try {
    while (i < job.size()) {
      std::uint8_t c = job[i];
      if (c == 0x0a) {
        // An empty line is recorded too, as a blank line on the paper; the other flushes skip it.
        flush();
        ++i;
      } else if (c == 0x1b) {
        need(2);
        std::uint8_t cmd = job[i + 1];
        if (cmd == 0x6d) {  // ESC m
          if (!pending.empty()) flush();
          d.cut = true;
          // This command has no parameter byte, so it must leave before the three-byte handling
          // below.
          i += 2;
          continue;
        }
        need(3);
        std::uint8_t n = job[i + 2];
        switch (cmd) {
          case 0x7b: d.upsideDown = n != 0; break;
          case 0x45: bold = n != 0; break;
          case 0x61: align = n == 0 ? "left" : n == 1 ? "center" : "right"; break;
          case 0x74: d.charTable = n; break;
          case 0x64:
            if (!pending.empty()) flush();
            d.feed += n;
            break;
          default: throw std::runtime_error("unknown ESC command at byte " + std::to_string(i));
        }
        i += 3;
      } else if (c == 0x1d) {
        need(2);
        std::uint8_t cmd = job[i + 1];
        if (cmd == 0x4c || cmd == 0x57) {  // GS L, GS W
          need(4);
          // Low byte first: 0x40 0x02 gives 64 + 2 * 256 = 576.
          int v = job[i + 2] | (job[i + 3] << 8);
          (cmd == 0x4c ? d.leftMargin : d.areaWidth) = v;
          i += 4;
        } else if (cmd == 0x28 && i + 2 < job.size() && job[i + 2] == 0x6b) {  // GS ( k
          need(7);
          // The length counts what follows the five header bytes. Storing "ABC" sends 6 (three
          // parameter bytes and the data), so the data runs from i + 8 up to i + 11.
          size_t len = job[i + 3] | (job[i + 4] << 8);
          need(5 + len);
          std::uint8_t fn = job[i + 6];
          if (fn == 0x50 && len >= 3) {
            stored.assign(job.begin() + static_cast<long>(i + 8), job.begin() + static_cast<long>(i + 5 + len));
          } else if (fn == 0x51) {
            // The stored data stays, so a second print command repeats the same code.
            d.qr.push_back(stored);
            d.lines.push_back(Line{stored, align, bold, true});
          }
          // Functions not handled above are stepped over by their length.
          i += 5 + len;
        } else {
          throw std::runtime_error("unknown GS command at byte " + std::to_string(i));
        }
      } else {
        pending += static_cast<char>(c);
        ++i;
      }
    }
    // Text at the end of the job counts as a line even without a line feed.
    if (!pending.empty()) flush();
  } catch (const std::exception& e) {
    d.error = e.what();
  }
  return d;
}

PrinterTwin::PrinterTwin(std::string socketPath) : path_(std::move(socketPath)) {
  Plug();
}

PrinterTwin::~PrinterTwin() {
  Unplug();
}

bool PrinterTwin::Listening() const {
  std::lock_guard<std::mutex> lk(mu_);
  return listenFd_ >= 0;
}

void PrinterTwin::Plug() {
  std::lock_guard<std::mutex> lk(mu_);
  if (listenFd_ >= 0) return;
  listenFd_ = ListenUnix(path_, 8, "printer twin");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // The new thread's first lock waits until this call returns, so it sees both descriptors set.
  server_ = std::thread([this] { Serve(); });
}

void PrinterTwin::Unplug() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (listenFd_ < 0) return;
    // Nobody reads the eventfd, so it stays readable and ends whichever poll Serve is in or
    // reaches next.
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    t = std::move(server_);
  }
  // Joined without the mutex, since Serve may need it to finish a job; the descriptors stay open
  // until the thread is gone.
  t.join();
  std::lock_guard<std::mutex> lk(mu_);
  ::close(listenFd_);
  ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
  ::unlink(path_.c_str());
}

// One connection at a time, like the one USB device it stands for.
void PrinterTwin::Serve() {
  int lfd, wfd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    lfd = listenFd_;
    wfd = wakeFd_;
  }
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {wfd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::vector<std::uint8_t> raw;
    bool stopped = false, cut = false;
    std::optional<size_t> cutAfter;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Taken once per connection: a cut armed later applies to the next one. It stays armed
      // through presence checks and jobs too short to reach it.
      cutAfter = cutAfter_;
    }
    for (;;) {
      pollfd q[2] = {{c, POLLIN, 0}, {wfd, POLLIN, 0}};
      if (::poll(q, 2, -1) < 0) continue;
      if (q[1].revents) {
        stopped = true;
        break;
      }
      if (raw.empty()) {
        std::optional<std::chrono::milliseconds> slow;
        std::uint8_t peek;
        // A job, not a presence check (which closes without a byte): held when asked to.
        if (::recv(c, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
          std::lock_guard<std::mutex> lk(mu_);
          // Taking the delay clears it, so it holds one job only. The peeked byte stays in the
          // socket for the read below.
          slow = std::exchange(slowNext_, std::nullopt);
        }
        if (slow) {
          pollfd w{wfd, POLLIN, 0};
          // Waiting on the eventfd instead of sleeping lets Unplug interrupt the delay.
          if (::poll(&w, 1, static_cast<int>(slow->count())) > 0) {
            stopped = true;
            break;
          }
        }
      }
      std::uint8_t buf[4096];
      // A job to cut takes only its first bytes; the rest stays unread when the line drops.
      const size_t want = cutAfter ? std::min(sizeof buf, *cutAfter - raw.size()) : sizeof buf;
      ssize_t n = ::recv(c, buf, want, 0);
      if (n <= 0) break;
      raw.insert(raw.end(), buf, buf + n);
      if (cutAfter && raw.size() >= *cutAfter) {
        cut = true;
        break;
      }
    }
    ::close(c);
    // A job interrupted by Unplug is dropped, not recorded.
    if (stopped) return;
    if (cut) {
      std::lock_guard<std::mutex> lk(mu_);
      cutAfter_.reset();
      ++cutJobs_;
      cv_.notify_all();
      continue;
    }
    if (raw.empty()) continue;  // a presence check
    // Decoded before the lock is taken, so callers of Jobs do not wait for it.
    Job job{raw, Decode(raw)};
    std::lock_guard<std::mutex> lk(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }
}

void PrinterTwin::CutNextJob(size_t afterBytes) {
  std::lock_guard<std::mutex> lk(mu_);
  // With zero the read would ask for no bytes and the job would pass for a presence check.
  cutAfter_ = std::max<size_t>(afterBytes, 1);
}

void PrinterTwin::SlowNextJob(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lk(mu_);
  slowNext_ = delay;
}

int PrinterTwin::CutJobs() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cutJobs_;
}

std::vector<Job> PrinterTwin::Jobs() const {
  std::lock_guard<std::mutex> lk(mu_);
  return jobs_;
}

// n is the total recorded so far, not the number of further jobs to wait for.
bool PrinterTwin::WaitJobs(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return jobs_.size() >= n; });
}

}  // namespace sim::printer
