// The simulated ticket printer: a unix socket taking one job per connection (its bytes up to the
// end of the stream), and a decoder that turns a job back into readable lines and its QR content.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim::printer {

struct Line {
  std::string text;  // UTF-8; for a QR symbol its content
  std::string align = "left";
  bool bold = false;
  bool qr = false;
};

struct DecodedJob {
  std::vector<Line> lines;
  std::vector<std::string> qr;  // the content of every printed QR symbol
  int feed = 0;                 // lines fed by print-and-feed
  bool cut = false;
  bool upsideDown = false;
  int leftMargin = 0;  // motion units
  int areaWidth = 0;
  int charTable = 0;
  std::string error;  // empty when every byte was understood

  // The lines as printed, one per row, the QR symbols as "[QR <content>]".
  std::string Text() const;
};

DecodedJob Decode(const std::vector<std::uint8_t>& job);

struct Job {
  std::vector<std::uint8_t> raw;
  DecodedJob decoded;
};

class PrinterTwin {
 public:
  // Listens at socketPath (an old socket file there is replaced).
  explicit PrinterTwin(std::string socketPath);
  ~PrinterTwin();
  PrinterTwin(const PrinterTwin&) = delete;
  PrinterTwin& operator=(const PrinterTwin&) = delete;

  const std::string& Path() const { return path_; }
  bool Listening() const;

  std::vector<Job> Jobs() const;
  // Waits until at least n jobs arrived.
  bool WaitJobs(size_t n, std::chrono::milliseconds limit) const;

  // Unplug removes the socket so the gate finds no printer; Plug brings it back.
  void Unplug();
  void Plug();
  // The next job's transfer breaks off after its first bytes, as a printer dropping off the bus
  // mid-job does: the connection is closed with the rest unread and no job is recorded. The
  // socket stays, as for a printer that is back at once.
  void CutNextJob(size_t afterBytes = 16);
  int CutJobs() const;  // jobs broken off so far
  // The next job is taken only after `delay`, as a printer busy with paper or a slow bus: its
  // sender waits that long for the transfer to end. Presence checks are not held.
  void SlowNextJob(std::chrono::milliseconds delay);

 private:
  void Serve();
  void StopServing();

  const std::string path_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Job> jobs_;
  std::optional<size_t> cutAfter_;
  std::optional<std::chrono::milliseconds> slowNext_;
  int cutJobs_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread server_;
};

}  // namespace sim::printer
