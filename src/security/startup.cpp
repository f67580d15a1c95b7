/*
 * Loads the access policy, then the update keys, and returns at the first failure. Callers must
 * test the error before the value: the Settings beside an error has a null access, which otherwise
 * means open routes.
 */
#include "security/startup.h"

#include "security/security_log.h"

namespace security {

base::Result<Settings> LoadSettings(const std::string& accessFile, const std::string& keysDir,
                                    const std::vector<std::string>& routes, uid_t owner) {
  Settings s;
  auto access = AccessPolicy::Load(accessFile, routes, owner);
  if (access.err) return {{}, base::Error("access file " + access.err.Text())};
  auto keys = UpdateKeys::Load(keysDir, owner);
  if (keys.err) return {{}, base::Error("update keys " + keys.err.Text())};
  s.access = access.value;
  s.keys = keys.value;

  // Collects what is left open, joined by "; " when both apply, so one warning covers it.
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
