// Who may command the gate: the access file of the local control server. It names the peer
// addresses that may reach the gate at all, the roles (bearer tokens, peer addresses or both)
// and, per route, the roles that may call it. Without the file every route is open, as the
// gate's neighbours expect by default (docs/security.md).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace security {

// Where the file lives on a gate (re-rooted under the simulation folder by the caller).
inline constexpr const char* kAccessFile = "/etc/manless/access.yaml";

// Tokens shorter than this are refused at load: a short secret is a guessable one.
inline constexpr size_t kMinTokenLength = 16;

// An address block, IPv4 or IPv6 ("10.0.0.0/8", "::1/128", or one address without a prefix).
struct Cidr {
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};
  int prefix = 0;
  // `peer`: the raw address, 4 or 16 bytes (an IPv4-mapped IPv6 address counts as IPv4).
  bool Contains(const std::string& peer) const;
};
base::Result<Cidr> ParseCidr(const std::string& text);

// A raw peer address (4 or 16 bytes) as text, for log lines.
std::string PeerText(const std::string& peer);

class AccessPolicy {
 public:
  // The file's text. `routes`: the route names the server has ("set_state", "ota", ...); the
  // file may name no other. Every problem is an error naming what is wrong, never a token.
  static base::Result<AccessPolicy> Parse(const std::string& text, const std::vector<std::string>& routes);

  // Reads and parses the file at path. A missing file is no error: the result is null and every
  // route stays open. The file must be a regular file owned by `owner` with no access for group
  // or others (it holds the tokens).
  static base::Result<std::shared_ptr<const AccessPolicy>> Load(const std::string& path,
                                                                const std::vector<std::string>& routes, uid_t owner);

  struct Decision {
    bool allowed = false;
    std::string role;  // the role that was granted ("any" for an open route)
    std::string why;   // why not, for the log: never a token
  };
  // `peer`: raw address bytes; `authorization`: the request's Authorization header as sent.
  Decision Check(const std::string& route, const std::string& peer, const std::string& authorization) const;

  // Whether `peer` (raw address bytes) is an operator's: allowed, and in the peers of a role that
  // may open the barrier (set_state). The local server keeps a few connection slots for them.
  bool OperatorAddress(const std::string& peer) const;

 private:
  struct Role {
    std::vector<std::array<unsigned char, 32>> tokenDigests;  // SHA-256 of each token
    std::vector<Cidr> peers;
  };
  bool PeerAllowed(const std::string& peer) const;
  static bool TokenMatches(const Role& r, const std::array<unsigned char, 32>& digest);

  std::vector<Cidr> peers_;  // empty: any address
  std::map<std::string, Role> roles_;
  std::map<std::string, std::set<std::string>> routes_;  // route -> role names ("any" for everyone)
};

}  // namespace security
