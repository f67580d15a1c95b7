// The security settings read at start-up: the access file and the update keys. Either may be
// absent (the gate then runs as its neighbours expect by default, and says so once); a present
// one that cannot be trusted stops the start-up.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "security/access.h"
#include "security/update_keys.h"

namespace security {

struct Settings {
  std::shared_ptr<const AccessPolicy> access;  // null: every route open
  std::shared_ptr<const UpdateKeys> keys;      // never null; empty: updates checked by checksum only
};

// Reads both; logs what is in force (one warning line when something is left open). An error
// names the file and what is wrong with it, never a token; the caller stops the start-up with it.
// The local control server's certificate and key, PEM: with both present it serves HTTPS. The key
// must be a regular file of `owner` with no access for group or others; a certificate without
// its key (or the other way round) is an error too, not a quiet fall-back to plain HTTP.
inline constexpr const char* kLocalTlsDir = "/etc/manless/tls";
struct LocalTls {
  std::string certFile, keyFile;  // both empty: plain HTTP
};
base::Result<LocalTls> FindLocalTls(const std::string& dir, uid_t owner);

base::Result<Settings> LoadSettings(const std::string& accessFile, const std::string& keysDir,
                                    const std::vector<std::string>& routes, uid_t owner);

}  // namespace security
