#include "api/http.h"

#include <curl/curl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <mutex>

#include "base/gofmt.h"
#include "security/security_log.h"

namespace api {
namespace {

struct Sink {
  std::string* body;
  size_t bound;
  const std::function<bool(const char*, size_t)>* out = nullptr;  // streamed bodies
  size_t received = 0;
  bool tooLarge = false;
};

size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  size_t n = size * nmemb;
  if (n > sink->bound - sink->received) {
    sink->tooLarge = true;
    return 0;  // makes libcurl abort the transfer
  }
  sink->received += n;
  if (sink->out) return (*sink->out)(ptr, n) ? n : 0;
  sink->body->append(ptr, n);
  return n;
}

// The URL is checked before anything is sent so that a malformed root is a building error.
base::Error CheckUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return base::Error("parse \"" + url + "\": out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  base::Error err;
  if (rc != CURLUE_OK) {
    err = base::Error("parse \"" + url + "\": " + curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      std::string s(scheme);
      if (s != "http" && s != "https") err = base::Error("unsupported protocol scheme \"" + s + "\"");
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return err;
}

// "Post", "Get": the method as transport errors name it.
std::string MethodName(const std::string& method) {
  std::string out = method;
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

}  // namespace

namespace {

std::mutex caMu;
std::string caFile;  // guarded by caMu

std::string TrustedCa() {
  std::lock_guard<std::mutex> lk(caMu);
  return caFile;
}

// The scheme and authority of a URL, for log lines (never its path or query).
std::string Origin(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return url;
  auto end = url.find_first_of("/?#", start + 3);
  return url.substr(0, end);
}

bool TlsFailure(CURLcode rc) {
  return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_SSL_CERTPROBLEM ||
         rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_ISSUER_ERROR;
}

// A refused certificate: what was wrong, and for a certificate not valid yet, that the clock is
// the likelier culprit (a board has no real-time clock: before NTP answers it reads 1970 or the
// last shutdown). Logged under SECURITY, at most a line every 10 s, the rest counted.
std::string TlsRefusal(const std::string& url, const std::string& why) {
  std::string text = "TLS refused: " + why;
  if (why.find("not yet valid") != std::string::npos) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
    text +=
        std::string(": this gate's clock reads ") + when + " UTC and looks unsynced (no real-time clock: wait for NTP)";
  }
  text += "; no request sent";
  static std::mutex mu;
  static std::chrono::steady_clock::time_point last;
  static long unlogged = 0;
  long skipped = -1;
  {
    std::lock_guard<std::mutex> lk(mu);
    auto now = std::chrono::steady_clock::now();
    if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(10)) {
      ++unlogged;
    } else {
      last = now;
      skipped = unlogged;
      unlogged = 0;
    }
  }
  if (skipped >= 0) {
    security::Log().Warnf("%s: %s%s", Origin(url), text,
                          skipped > 0 ? base::Sprintf(" (%d more since the last line)", skipped) : std::string());
  }
  return text;
}

}  // namespace

void SetTrustedCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lk(caMu);
  caFile = path;
}

void TrustCaFileIfPresent(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    SetTrustedCaFile(path);
    security::Log().Infof("HTTPS trusts the certificate authorities in %s (not the system's store)", path);
  }
}

std::string TooLargeText(const HttpResponse& r) {
  return "answer larger than " + std::to_string(r.bound) + " bytes";
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Answers and bodies of a megabyte come and go; with a fixed threshold they are mapped and
    // given back to the system when freed (the local server's bodies too). glibc would otherwise raise the threshold
    // after the first such free and keep every later one in the heap of the thread that read it.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

HttpClient::HttpClient(std::chrono::milliseconds limit) : limit_(limit) {
  GlobalInit();
}

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::Acquire() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::Release(void* handle) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

std::pair<HttpResponse, HttpError> HttpClient::Do(const HttpRequest& req) {
  HttpResponse resp;
  HttpError fail;
  if (base::Error e = CheckUrl(req.url)) {
    fail.stage = HttpStage::Built;
    fail.err = e;
    return {resp, fail};
  }
  CURL* h = static_cast<CURL*>(Acquire());
  if (!h) {
    fail.stage = HttpStage::Built;
    fail.err = base::Error("cannot create HTTP request");
    return {resp, fail};
  }
  // A pooled handle keeps its connection cache across reset; every option is set afresh.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{&resp.body, req.maxAnswer, req.sink ? &req.sink : nullptr};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // libcurl adds "Expect: 100-continue" to large bodies; the back office is not asked to confirm.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.skipVerify ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.skipVerify ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  const std::string ca = TrustedCa();
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  // An announced length over the bound ends the exchange before any of the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxAnswer));
  const auto limit = req.limit.count() > 0 ? req.limit : limit_;
  if (limit.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (req.connectLimit.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectLimit.count()));
  if (req.noProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (req.lowSpeedBytes > 0 && req.lowSpeedTime.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, req.lowSpeedBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.lowSpeedTime.count()));
  }
  if (!req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (req.body.empty()) {
      // Without fields libcurl would read the body from standard input.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
  } else if (req.method != "GET" || !req.body.empty()) {
    // A GET with a body: libcurl would turn it into a POST unless the method is named.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  } else if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    // Handed back at once: the partial body's memory never outlives the exchange.
    std::string().swap(resp.body);
    resp.tooLarge = true;
    resp.bound = req.maxAnswer;
  } else {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (TlsFailure(rc)) text = TlsRefusal(req.url, text);
    fail.stage = HttpStage::Sent;
    fail.err = base::Error(MethodName(req.method) + " \"" + req.url + "\": " + text);
    resp = HttpResponse{};
  }
  curl_slist_free_all(headers);
  // The handle forgets the stack buffers before it goes back to the pool.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  Release(h);
  return {resp, fail};
}

bool HttpClient::Reachable(const std::string& url) {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  auto [resp, fail] = Do(req);
  return !fail.err;
}

}  // namespace api
