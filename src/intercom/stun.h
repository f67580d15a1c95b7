// The STUN server's name resolved with a deadline: webrtcbin's ICE agent waits for ever on a name
// that does not resolve, so it is handed an address instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace intercom {

// "stun://host:port" split into its parts; false when it has another form.
bool ParseStunUrl(const std::string& url, std::string* host, std::string* port);

class StunResolver {
 public:
  explicit StunResolver(std::string url);
  ~StunResolver();
  StunResolver(const StunResolver&) = delete;
  StunResolver& operator=(const StunResolver&) = delete;

  // "stun://<address>:<port>", or empty with the reason in *why when there is no address within
  // the deadline. A look-up still running when the deadline passes goes on for the next call.
  std::string Resolve(std::chrono::milliseconds deadline, std::string* why);

 private:
  void lookup(std::string host, std::string port);

  const std::string url_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::thread task_;
  bool running_ = false;
  std::string address_;  // the last answer
  std::string error_;
  std::chrono::steady_clock::time_point answeredAt_{};
};

}  // namespace intercom
