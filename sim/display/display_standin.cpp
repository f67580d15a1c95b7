/*
 * Runs a local HTTP server whose handler records each POST and then answers it as the current
 * fault demands. The handler runs on the server's threads while callers read or wait from their
 * own, so the recording, fault, port and stopping flag are shared under one mutex. One condition
 * variable serves both sides: a new request wakes the waiters, and a fault change or a stop wakes
 * the held requests. The summary functions turn a recorded body into text.
 */
#include "sim/display/display_standin.h"

#include <httplib.h>

#include <set>
#include <sstream>

namespace sim {

namespace {

const std::set<std::string>& ScreenPaths() {
  static const std::set<std::string> paths = {"/standby", "/wait", "/payment", "/gate_in", "/gate_out", "/alert"};
  return paths;
}

// These members get fixed places at the top of a summary, so the loop over the remaining members
// skips them.
const std::set<std::string>& AdsMembers() {
  static const std::set<std::string> members = {"ads_source", "ads_status", "ads_width", "ads_height", "mode"};
  return members;
}

// Strings come out without JSON quotes; numbers, objects and other values come out as JSON text.
std::string Plain(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

DisplayStandIn::DisplayStandIn() = default;

DisplayStandIn::~DisplayStandIn() {
  Stop();
}

bool DisplayStandIn::IsScreenPath(const std::string& path) {
  return ScreenPaths().count(path) > 0;
}

// Starting again first stops the running server. Requests recorded earlier are kept, since only
// Clear empties them.
base::Error DisplayStandIn::Start(int port) {
  Stop();
  auto server = std::make_unique<httplib::Server>();
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    ScreenRequest r;
    r.path = req.path;
    r.method = req.method;
    r.contentType = req.get_header_value("Content-Type");
    r.body = req.body;
    r.at = std::chrono::system_clock::now();
    // A prefix match, so "application/json; charset=utf-8" counts as JSON too.
    if (r.contentType.rfind("application/json", 0) == 0) {
      // Parsing without exceptions gives a discarded value for bad JSON, which is stored as null;
      // the raw text stays in body.
      r.json = nlohmann::json::parse(req.body, nullptr, false);
      if (r.json.is_discarded()) r.json = nullptr;
    } else if (r.contentType.rfind("application/x-www-form-urlencoded", 0) == 0) {
      r.json = nlohmann::json::object();
      // When a field is repeated, the later value overwrites the earlier one.
      for (const auto& [k, v] : req.params) r.json[k] = v;
    }
    // Copied because r is moved into the recording, while the fault check below still needs the
    // path.
    const std::string path = r.path;
    // Recorded before the fault applies, so a test can see a request that is being held or is
    // answered with 500.
    record(std::move(r));

    std::unique_lock<std::mutex> lk(mu_);
    auto faulted = [&] { return faultPath_.empty() || faultPath_ == path; };
    // The wait releases the mutex, so other requests are still recorded while this one hangs. The
    // fault is read again after waking: a change from Hang to Error answers 500, and a change to
    // None or a stop answers 200.
    cv_.wait(lk, [&] { return fault_ != DisplayFault::Hang || !faulted() || stopping_; });
    if (fault_ == DisplayFault::Error && faulted()) {
      res.status = 500;
      res.set_content("{\"error\":\"display fault\"}", "application/json");
      return;
    }
    res.set_content("{}", "application/json");
  };
  server->Post(R"(/.*)", handler);
  // The two bind calls report differently, a port number against a bool, so both are brought to a
  // port or -1.
  int bound = port == 0 ? server->bind_to_any_port("127.0.0.1") : (server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return base::Error("display stand-in: cannot listen on 127.0.0.1:" + std::to_string(port));
  {
    std::lock_guard<std::mutex> lk(mu_);
    // An earlier Stop left this true, and a Hang fault would then hold nothing.
    stopping_ = false;
    port_ = bound;
  }
  // Stored only after a successful bind, so after a failure Running is false and Stop has nothing
  // to do.
  server_ = std::move(server);
  httplib::Server* s = server_.get();
  thread_ = std::thread([s] { s->listen_after_bind(); });
  // A stop before the accept loop runs would be lost, so wait for it to start.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!s->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// The order matters: held handlers are released first, because the listening thread cannot finish
// while a handler still waits. The server is destroyed only after the join, as that thread uses it
// through a raw pointer. Does nothing when no server is running.
void DisplayStandIn::Stop() {
  if (!server_) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

bool DisplayStandIn::Running() const {
  return server_ && server_->is_running();
}

// The number outlives Stop, so passing it to Start brings the display back at the same address.
int DisplayStandIn::Port() const {
  std::lock_guard<std::mutex> lk(mu_);
  return port_;
}

std::string DisplayStandIn::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(Port());
}

void DisplayStandIn::SetFault(DisplayFault f, std::string onlyPath) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    fault_ = f;
    faultPath_ = std::move(onlyPath);
  }
  // Wakes held requests so that they check the new fault; waiters on the recording wake too and
  // just test their condition again.
  cv_.notify_all();
}

void DisplayStandIn::record(ScreenRequest r) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(std::move(r));
  }
  cv_.notify_all();
}

// Returns a copy, so the caller can go through it while new requests arrive.
std::vector<ScreenRequest> DisplayStandIn::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

std::vector<ScreenRequest> DisplayStandIn::RequestsTo(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<ScreenRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

// Searches from the newest request backwards, passing over indicator and restart requests.
std::optional<ScreenRequest> DisplayStandIn::LastScreen() const {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
    if (IsScreenPath(it->path)) return *it;
  return std::nullopt;
}

// Counts start again from zero here, so a WaitForCount(1) afterwards needs a new request.
void DisplayStandIn::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  requests_.clear();
}

// pred runs with the mutex held, so it must not call this object's other locking methods, such as
// Requests. It is tested at once, so a condition that already holds returns without waiting.
bool DisplayStandIn::WaitFor(const std::function<bool(const std::vector<ScreenRequest>&)>& pred,
                             std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, deadline, [&] { return pred(requests_); });
}

bool DisplayStandIn::WaitForCount(std::size_t n, std::chrono::milliseconds deadline) const {
  return WaitFor([n](const std::vector<ScreenRequest>& r) { return r.size() >= n; }, deadline);
}

bool DisplayStandIn::WaitScreen(const std::string& path, const std::string& message,
                                std::chrono::milliseconds deadline) const {
  return WaitFor(
      [&](const std::vector<ScreenRequest>& rs) {
        for (const auto& r : rs)
          if (r.path == path && r.json.value("message", "") == message) return true;
        return false;
      },
      deadline);
}

std::string SummarizeScreen(const ScreenRequest& r) {
  std::ostringstream out;
  out << "screen " << r.path;
  // Parsed again from the raw text because the ordered type keeps the members in the order they
  // were sent, which the stored json does not.
  auto body = nlohmann::ordered_json::parse(r.body, nullptr, false);
  if (!body.is_object()) {
    out << " (body not JSON)\n";
    return out.str();
  }
  if (body.contains("mode")) out << " mode=" << Plain(body["mode"]);
  if (body.contains("ads_status")) out << " ads=" << Plain(body["ads_status"]);
  if (body.contains("ads_width") && body.contains("ads_height"))
    out << " " << Plain(body["ads_width"]) << "x" << Plain(body["ads_height"]);
  out << "\n";
  if (body.contains("ads_source")) out << "  ads_source: " << body["ads_source"].dump() << "\n";
  for (const auto& [k, v] : body.items()) {
    if (AdsMembers().count(k)) continue;
    std::string text = Plain(v);
    // Line breaks become bars to keep each member on one line: "A\nB" prints as "A|B".
    for (auto& c : text)
      if (c == '\n') c = '|';
    out << "  " << k << ": " << text << "\n";
  }
  return out.str();
}

std::string DisplayStandIn::Summary() const {
  auto last = LastScreen();
  if (!last) return "no screen yet\n";
  return SummarizeScreen(*last);
}

}  // namespace sim
