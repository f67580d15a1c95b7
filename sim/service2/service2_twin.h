// The simulated service 2: a unix socket taking one JSON request per connection ("ping", "csv")
// and answering it, with run-time modes for the faults a real one shows: busy with the shared CSV
// file, gone, hung (accepts, never answers) and talking garbage.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::service2 {

enum class Mode { Normal, Absent, Hung, Garbage };

struct Request {
  std::string raw;
  std::string command;   // "" when the request was not JSON
  std::string csvState;  // "data"."csv_state"
};

class Service2Twin {
 public:
  // Listens at socketPath (its folder is made; an old socket file there is replaced).
  explicit Service2Twin(std::string socketPath, std::string gateType = "out", std::string version = "2.0.0-twin");
  ~Service2Twin();
  Service2Twin(const Service2Twin&) = delete;
  Service2Twin& operator=(const Service2Twin&) = delete;

  const std::string& Path() const { return path_; }

  // Absent removes the socket; any other mode listens again.
  void SetMode(Mode m);
  Mode GetMode() const;

  // Works on the failed-transaction file for `d`: the CSV word reads "busy" (and a set is refused)
  // until then. With a file given, the row (one CSV line with its "\n") is appended to it while
  // the word is held, as the real service does with the rows it sends on.
  void BusyFor(std::chrono::milliseconds d, const std::string& csvFile = {}, const std::string& row = {});

  // The CSV word as it is answered now.
  std::string CsvState() const;
  void SetCsvState(const std::string& s);

  std::vector<Request> Requests() const;
  // Waits until at least n requests arrived.
  bool WaitRequests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  void Listen();
  void StopListening();
  void Serve(int listenFd, int wakeFd);
  void Handle(int conn, int wakeFd);
  std::string Answer(const std::string& raw);
  std::string CsvStateLocked() const;

  const std::string path_;
  const std::string gateType_;
  const std::string version_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_ = Mode::Normal;
  std::string csvWord_ = "idle";
  std::chrono::steady_clock::time_point busyUntil_{};
  std::vector<Request> requests_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread server_;
};

}  // namespace sim::service2
