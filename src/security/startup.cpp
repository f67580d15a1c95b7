/*
 * Gathers the security settings for start-up and turns an unusable one into an error instead of a
 * weaker default. FindLocalTls checks the certificate and key files and returns their paths
 * without parsing them. LoadSettings loads the access policy, then the update keys, and logs which
 * protections are in force.
 */
#include "security/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "security/security_log.h"

namespace security {

base::Result<LocalTls> FindLocalTls(const std::string& dir, uid_t owner) {
  const std::string cert = dir + "/server.pem", key = dir + "/server.key";
  struct stat cs {
  }, ks{};
  // The certificate may be a link, as stat follows it; lstat shows a link at the key's name as a
  // link, which the regular-file check then refuses.
  const bool haveCert = ::stat(cert.c_str(), &cs) == 0, haveKey = ::lstat(key.c_str(), &ks) == 0;
  if (!haveCert && !haveKey) return {{}, {}};
  if (!haveCert) return {{}, base::Error(key + " without " + cert)};
  if (!haveKey) return {{}, base::Error(cert + " without " + key)};
  if (!S_ISREG(ks.st_mode)) return {{}, base::Error(key + " is not a regular file (a link is not followed)")};
  if (ks.st_uid != owner) return {{}, base::Error(key + " is not owned by the user the controller runs as")};
  // 0600 leaves nothing under the mask 077, while 0640 leaves 040 and is refused.
  if ((ks.st_mode & 077) != 0) return {{}, base::Error(key + " gives group or others access (it must be 0600)")};
  return {{cert, key}, {}};
}

base::Result<Settings> LoadSettings(const std::string& accessFile, const std::string& keysDir,
                                    const std::vector<std::string>& routes, uid_t owner) {
  Settings s;
  auto access = AccessPolicy::Load(accessFile, routes, owner);
  if (access.err) return {{}, base::Error("access file " + access.err.Text())};
  auto keys = UpdateKeys::Load(keysDir, owner);
  if (keys.err) return {{}, base::Error("update keys " + keys.err.Text())};
  s.access = access.value;
  s.keys = keys.value;

  // Collects what is left open, joined with "; ", so that both gaps still make one warning.
  std::string open;
  if (!s.access) {
    open = "no " + accessFile + ": every route of the local control server is open to whoever reaches it";
  } else {
    Log().Infof("access file %s in force", accessFile);
  }
  if (s.keys->Empty()) {
    open += (open.empty() ? "" : "; ") + std::string("no key in ") + keysDir +
            ": updates are installed on their checksum alone, unsigned";
  } else {
    Log().Infof("%d update key(s) in %s: releases must be signed", s.keys->Count(), keysDir);
  }
  if (!open.empty()) Log().Warn(open);
  return {s, {}};
}

}  // namespace security
