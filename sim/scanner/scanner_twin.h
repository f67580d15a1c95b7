// The simulated QR scanner: a unix socket that sends 8-byte keyboard reports, typing a code the way
// a scanner in keyboard mode does (a press and a release report per character, Enter at the end).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::scanner {

using Report = std::array<std::uint8_t, 8>;

// The reports for text: capitals with left Shift, other characters without; characters with no
// key are skipped. With enter, an Enter press and release follow.
std::vector<Report> Reports(const std::string& text, bool enter = true);

class ScannerTwin {
 public:
  // Listens at socketPath (an old socket file there is replaced).
  explicit ScannerTwin(std::string socketPath);
  ~ScannerTwin();
  ScannerTwin(const ScannerTwin&) = delete;
  ScannerTwin& operator=(const ScannerTwin&) = delete;

  const std::string& Path() const { return path_; }

  // Waits until the gate has opened the scanner.
  bool WaitConnected(std::chrono::milliseconds limit) const;

  // Types text; false when the gate has not opened the scanner or went away.
  bool Type(const std::string& text, bool enter = true);
  bool Send(const std::vector<Report>& reports);

  // Unplug drops the gate's connection and removes the socket; Plug brings the socket back.
  void Unplug();
  void Plug();

 private:
  void Serve();

  const std::string path_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int clientFd_ = -1;
  std::thread server_;
};

}  // namespace sim::scanner
