// Any bytes as service 2's answer, sent by a real listener on a unix socket: the exchange must
// give an answer or an error within its limit, never a crash; what it reads is what the same bytes
// parse to, and an answer that is no JSON object reads as nothing at all.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/unix_listener.h"
#include "control/service2.h"
#include "logger/logger.h"
#include "logger/task.h"

namespace {

// One connection at a time: read the request, send the answer of the current input, close.
struct Listener {
  std::string path;
  int fd = -1;
  std::mutex mu;
  std::string answer;
  std::thread thread;

  Listener() {
    char tmpl[] = "/tmp/fuzz_s2_XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    path = std::string(tmpl) + "/uds.sock";
    fd = sim::ListenUnix(path, 4, "fuzz");
    thread = logger::Spawn("fuzz-s2", [this] { Serve(); });
    thread.detach();  // serves until the process ends
  }

  void Serve() {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) == 1) (void)::recv(c, buf, sizeof buf, 0);
      std::string a;
      {
        std::lock_guard<std::mutex> lk(mu);
        a = answer;
      }
      for (size_t sent = 0; sent < a.size();) {
        ssize_t n = ::send(c, a.data() + sent, a.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
};

bool Empty(const control::UdsResponsePayload& a) {
  return !a.Success && a.Message.empty() && a.Version.empty() && a.State.empty() && a.CsvState.empty() &&
         a.GateType.empty();
}

bool Same(const control::UdsResponsePayload& a, const control::UdsResponsePayload& b) {
  return a.Success == b.Success && a.Message == b.Message && a.Version == b.Version && a.State == b.State &&
         a.CsvState == b.CsvState && a.GateType == b.GateType;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener* listener = new Listener();
  static logger::LoggerSync log("SERVICE2", false);
  static control::ManlessService2 client(log, listener->path);

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const control::UdsResponsePayload direct = control::ParseAnswer(bytes);
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if ((j.is_discarded() || !j.is_object()) && !Empty(direct)) std::abort();

  {
    std::lock_guard<std::mutex> lk(listener->mu);
    listener->answer = bytes;
  }
  auto r = client.SetGetCsvState("");
  if (size == 0) {
    if (!r.err) std::abort();  // the service hung up without a word
  } else if (size <= 1024) {
    // One read of the answer: small answers arrive whole.
    if (r.err || !Same(r.value, direct)) std::abort();
  }
  return 0;
}
