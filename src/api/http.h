// The HTTP client under every cloud, bridge and main-engine request: libcurl easy handles kept in
// a small pool so that connections are reused, safe for use from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace api {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                          // sent when non-empty, whatever the method
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Where a request failed: while being built (malformed URL) or while being exchanged.
enum class HttpStage { Built, Sent };

struct HttpError {
  HttpStage stage = HttpStage::Sent;
  base::Error err;
};

class HttpClient {
 public:
  // limit: the whole of one request (connect, send, receive); zero or less means none.
  explicit HttpClient(std::chrono::milliseconds limit);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // On failure the response is empty and the error says at which stage it failed.
  std::pair<HttpResponse, HttpError> Do(const HttpRequest& req);

  // Answers larger than this are refused rather than held in memory.
  static constexpr size_t kMaxBody = 8u << 20;

 private:
  void* Acquire();
  void Release(void* handle);

  const std::chrono::milliseconds limit_;
  std::mutex mu_;            // guards idle_
  std::vector<void*> idle_;  // CURL* handles, each with its own live connections
  static constexpr size_t kMaxIdle = 8;
};

// curl_global_init, once per process, before any thread uses libcurl.
void GlobalInit();

}  // namespace api
