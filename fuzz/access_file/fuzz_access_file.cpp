// Any bytes as the access file of the local server: reading gives a policy or an error, never a
// crash; a policy answers every route for peers and credentials of every kind, and a refusal
// always says why while a grant never does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/server.h"
#include "security/access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto routes = api::ApiServer::RouteNames();
  auto p = security::AccessPolicy::Parse(std::string(reinterpret_cast<const char*>(data), size), routes);
  if (p.err) {
    if (p.err.Text().empty()) std::abort();
    return 0;
  }
  static const std::string peers[] = {std::string("\x7f\x00\x00\x01", 4), std::string("\x0a\x01\x02\x03", 4),
                                      std::string(16, '\0'),
                                      std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x7f\0\0\x01", 16)};
  static const std::string auths[] = {"", "Bearer ", "Bearer operator-token-0123456789", "bearer  x", "Basic abc"};
  for (const auto& route : routes) {
    for (const auto& peer : peers) {
      for (const auto& auth : auths) {
        auto d = p.value.Check(route, peer, auth);
        if (d.allowed != d.why.empty() || d.allowed == d.role.empty()) std::abort();
      }
    }
  }
  return 0;
}
