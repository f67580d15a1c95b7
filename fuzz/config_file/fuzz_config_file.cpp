// Any bytes as the configuration file, read as YAML or as JSON (byte 0 chooses): reading must
// give a record or an error, never a crash; a record that was read is rewritten by the program's
// own rewrite and must read back the same (or the rewrite is refused and writes nothing), so an
// operator's values survive a rewrite.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.h"

namespace {

const std::string& Dir() {
  static const std::string* d = [] {
    char tmpl[] = "/tmp/fuzz_config_XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    return new std::string(tmpl);
  }();
  return *d;
}

bool Same(const config::Config& a, const config::Config& b) {
  return a.BaseUrl == b.BaseUrl && a.UserName == b.UserName && a.Password == b.Password && a.Timeout == b.Timeout &&
         a.RenewRate == b.RenewRate && a.Location == b.Location && a.Gate == b.Gate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string path = Dir() + ((data[0] & 1) ? "/config.json" : "/config.yaml");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
    if (!out) std::abort();
  }
  auto first = config::NewConfig(path);
  if (first.err) {
    if (first.value.decoded) std::abort();  // a failed read must never be written back
    return 0;
  }
  if (!first.value.decoded) std::abort();
  // The rewrite is always YAML. It may refuse a record it could not write faithfully, but then
  // it writes nothing.
  const std::string again = Dir() + "/rewritten.yaml";
  ::unlink(again.c_str());
  if (first.value.UpdateConfig(again)) {
    if (::access(again.c_str(), F_OK) == 0) std::abort();
    return 0;
  }
  auto second = config::NewConfig(again);
  if (second.err || !Same(first.value, second.value)) std::abort();
  return 0;
}
