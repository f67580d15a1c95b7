// The one HTTP client of the program, under every cloud, bridge, main-engine and display request
// and the connectivity probe: libcurl easy handles kept in a small pool so that connections are
// reused, safe for use from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace api {

// Bounds of an answer, each fitting what its request gets back; a larger answer is not read.
inline constexpr size_t kAnswerSmall = 64u << 10;    // envelopes, status texts, display answers
inline constexpr size_t kAnswerGateList = 1u << 20;  // the gate list with every property
inline constexpr size_t kAnswerPictures = 2u << 20;  // plate checks, gate-in and rates with pictures

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                          // sent when non-empty, whatever the method
  size_t maxAnswer = kAnswerSmall;
  // The whole request, when set; otherwise the client's limit.
  std::chrono::milliseconds limit{0};
  std::chrono::milliseconds connectLimit{0};  // zero: libcurl's own
  bool noProxy = false;  // for services on this board: a proxy from the environment never sits between
  // Only for the gate's probe of its own server on loopback (a constant answer, nothing sent that
  // matters): its certificate names the site's host, not 127.0.0.1.
  bool skipVerify = false;
  // A transfer slower than lowSpeedBytes per second for lowSpeedTime fails: a stalled download
  // without a whole-request limit. Zero: no such check.
  long lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedTime{0};
  // When set, the body is handed here piece by piece instead of kept in the response (still
  // bounded by maxAnswer); a false return aborts the transfer as a failure.
  std::function<bool(const char* data, size_t size)> sink = {};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // The answer was larger than the request's bound: the body is empty and the answer counts as
  // undecodable.
  bool tooLarge = false;
  size_t bound = 0;
};

// The certificate authorities trusted for HTTPS (the back office, the bridge, the update servers):
// this PEM file when it exists, otherwise the system's store. Re-rooted under the simulation
// folder by the caller; set at start-up, before the first request.
inline constexpr const char* kTrustedCaFile = "/etc/manless/ca.pem";
void SetTrustedCaFile(const std::string& path);
// SetTrustedCaFile(path) when path is a file; says which store is in force (once, at start-up).
void TrustCaFileIfPresent(const std::string& path);

// The text that describes an answer refused for its size.
std::string TooLargeText(const HttpResponse& r);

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

  // On failure the response is empty and the error says at which stage it failed. An answer
  // over the request's bound is no failure of the exchange: it comes back marked tooLarge.
  std::pair<HttpResponse, HttpError> Do(const HttpRequest& req);

  // A GET that got any answer at all within the client's limit (the connectivity probe).
  bool Reachable(const std::string& url);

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
