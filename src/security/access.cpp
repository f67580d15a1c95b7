#include "security/access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/gofmt.h"
#include "base/strings.h"

namespace security {
namespace {

constexpr const char* kAnyRole = "any";
// The file is a few dozen lines; anything far larger is not it.
constexpr size_t kMaxFileBytes = 256 * 1024;

std::array<unsigned char, 32> Digest(const std::string& s) {
  std::array<unsigned char, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// An IPv4-mapped IPv6 address (a dual-stack socket's IPv4 peer) is its IPv4 address.
std::string Normal(const std::string& peer) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (peer.size() == 16 && std::memcmp(peer.data(), kMapped, 12) == 0) return peer.substr(12);
  return peer;
}

base::Error Fail(const std::string& where, const std::string& what) {
  return base::Error(where + ": " + what);
}

// A missing or null list gives an empty vector and no error; the caller decides what empty means.
// One bad entry drops the whole list.
base::Result<std::vector<Cidr>> Blocks(const YAML::Node& n, const std::string& where) {
  std::vector<Cidr> out;
  if (!n || n.IsNull()) return {out, {}};
  if (!n.IsSequence()) return {{}, Fail(where, "want a list of addresses")};
  for (const auto& e : n) {
    if (!e.IsScalar()) return {{}, Fail(where, "want an address, got a list or map")};
    auto c = ParseCidr(e.Scalar());
    if (c.err) return {{}, Fail(where, c.err.Text())};
    out.push_back(c.value);
  }
  return {out, {}};
}

// A token is a bearer token's characters: visible ASCII, no blanks.
bool TokenChars(const std::string& t) {
  return std::all_of(t.begin(), t.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

std::string Trim(const std::string& s) {
  return base::TrimSpace(s);
}

}  // namespace

base::Result<Cidr> ParseCidr(const std::string& text) {
  Cidr c;
  std::string s = Trim(text), addr = s;
  // -1 marks a missing prefix, which the address family later turns into a single address: 32 for
  // IPv4, 128 for IPv6.
  int prefix = -1;
  if (auto slash = s.find('/'); slash != std::string::npos) {
    addr = s.substr(0, slash);
    std::string p = s.substr(slash + 1);
    // Three digits at most keep stoi at 999 or below, so it cannot throw; the range is checked
    // once the family is known.
    if (p.empty() || p.size() > 3 ||
        !std::all_of(p.begin(), p.end(), [](unsigned char ch) { return std::isdigit(ch); }))
      return {{}, base::Error("bad prefix length in \"" + s + "\"")};
    prefix = std::stoi(p);
  }
  if (inet_pton(AF_INET, addr.c_str(), c.addr.data()) == 1) {
    c.v6 = false;
    if (prefix < 0) prefix = 32;
    if (prefix > 32) return {{}, base::Error("prefix longer than 32 in \"" + s + "\"")};
  } else if (inet_pton(AF_INET6, addr.c_str(), c.addr.data()) == 1) {
    c.v6 = true;
    if (prefix < 0) prefix = 128;
    if (prefix > 128) return {{}, base::Error("prefix longer than 128 in \"" + s + "\"")};
  } else {
    return {{}, base::Error("not an IPv4 or IPv6 address: \"" + s + "\"")};
  }
  c.prefix = prefix;
  return {c, {}};
}

bool Cidr::Contains(const std::string& raw) const {
  const std::string peer = Normal(raw);
  // The families never match each other, and a peer of any other length matches nothing, so p[i]
  // stays inside the peer.
  if (peer.size() != (v6 ? 16u : 4u)) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(peer.data());
  int bits = prefix;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((p[i] & mask) != (addr[i] & mask)) return false;
  }
  return true;
}

std::string PeerText(const std::string& raw) {
  const std::string peer = Normal(raw);
  char buf[INET6_ADDRSTRLEN] = "";
  if (peer.size() == 4) inet_ntop(AF_INET, peer.data(), buf, sizeof buf);
  if (peer.size() == 16) inet_ntop(AF_INET6, peer.data(), buf, sizeof buf);
  return buf[0] ? buf : "unknown peer";
}

base::Result<AccessPolicy> AccessPolicy::Parse(const std::string& text, const std::vector<std::string>& routes) {
  AccessPolicy p;
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // The mark names line and column; the message never quotes a value.
    return {{}, base::Error(base::Sprintf("yaml: line %d column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg))};
  }
  // An empty file loads as a null node and is refused here; only a missing file leaves the routes
  // open.
  if (!root || !root.IsMap()) return {{}, base::Error("yaml: the file is not a mapping")};
  try {
    // Unknown members are errors because a misspelt "peers" would otherwise leave peers_ empty,
    // which admits any address.
    for (const auto& kv : root) {
      const std::string key = kv.first.as<std::string>();
      if (key != "peers" && key != "roles" && key != "routes") return {{}, Fail(key, "unknown member")};
    }
    auto peers = Blocks(root["peers"], "peers");
    if (peers.err) return {{}, peers.err};
    p.peers_ = peers.value;

    // Roles are read before routes, since the names in each route are checked against roles_.
    const YAML::Node roles = root["roles"];
    if (roles && !roles.IsNull() && !roles.IsMap()) return {{}, Fail("roles", "want a map of roles")};
    if (roles && roles.IsMap()) {
      for (const auto& kv : roles) {
        const std::string name = kv.first.as<std::string>();
        const std::string where = "roles." + name;
        // Check grants a route naming "any" before it looks at roles, so a role of that name would
        // never have its tokens or peers tested.
        if (name == kAnyRole) return {{}, Fail(where, "\"any\" is reserved for open routes")};
        if (!kv.second.IsMap()) return {{}, Fail(where, "want a map with tokens and/or peers")};
        Role r;
        for (const auto& m : kv.second) {
          const std::string k = m.first.as<std::string>();
          if (k != "tokens" && k != "peers") return {{}, Fail(where + "." + k, "unknown member")};
        }
        auto rp = Blocks(kv.second["peers"], where + ".peers");
        if (rp.err) return {{}, rp.err};
        r.peers = rp.value;
        const YAML::Node tokens = kv.second["tokens"];
        if (tokens && !tokens.IsNull()) {
          if (!tokens.IsSequence()) return {{}, Fail(where + ".tokens", "want a list of tokens")};
          size_t i = 0;
          for (const auto& t : tokens) {
            // A bad token is named by its position, as in roles.ops.tokens[0], so its text stays
            // out of the error.
            const std::string at = base::Sprintf("%s.tokens[%d]", where, i++);
            if (!t.IsScalar()) return {{}, Fail(at, "want a text")};
            const std::string& tok = t.Scalar();
            if (tok.size() < kMinTokenLength)
              return {{}, Fail(at, base::Sprintf("shorter than %d characters", kMinTokenLength))};
            if (!TokenChars(tok)) return {{}, Fail(at, "only visible ASCII characters without blanks")};
            r.tokenDigests.push_back(Digest(tok));
          }
        }
        // Check skips the address test for a role without peers and the token test for one without
        // tokens; with neither, every caller would pass.
        if (r.tokenDigests.empty() && r.peers.empty())
          return {{}, Fail(where, "names neither tokens nor peers: it would admit anyone")};
        p.roles_[name] = std::move(r);
      }
    }

    // Without this table routes_ stays empty, and Check then refuses every route: a present file
    // opens only what it lists.
    const YAML::Node table = root["routes"];
    if (table && !table.IsNull() && !table.IsMap()) return {{}, Fail("routes", "want a map of route: [roles]")};
    if (table && table.IsMap()) {
      for (const auto& kv : table) {
        const std::string route = kv.first.as<std::string>();
        const std::string where = "routes." + route;
        if (std::find(routes.begin(), routes.end(), route) == routes.end()) return {{}, Fail(where, "no such route")};
        std::set<std::string> names;
        // One name may stand without a list. A null value leaves the set empty, which closes the
        // route just as leaving it out does.
        const YAML::Node list = kv.second;
        if (list.IsScalar()) {
          names.insert(list.Scalar());
        } else if (list.IsSequence()) {
          for (const auto& r : list) {
            if (!r.IsScalar()) return {{}, Fail(where, "want role names")};
            names.insert(r.Scalar());
          }
        } else if (!list.IsNull()) {
          return {{}, Fail(where, "want a list of role names")};
        }
        for (const auto& n : names) {
          if (n != kAnyRole && !p.roles_.count(n)) return {{}, Fail(where, "no role \"" + n + "\"")};
        }
        p.routes_[route] = std::move(names);
      }
    }
  } catch (const YAML::Exception& e) {
    // Reached by the as<std::string>() conversions above, for instance when a key is itself a
    // list.
    return {{}, base::Error(base::Sprintf("yaml: line %d column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg))};
  }
  return {std::move(p), {}};
}

base::Result<std::shared_ptr<const AccessPolicy>> AccessPolicy::Load(const std::string& path,
                                                                     const std::vector<std::string>& routes,
                                                                     uid_t owner) {
  auto fail = [&](const std::string& why) {
    return base::Result<std::shared_ptr<const AccessPolicy>>{nullptr, base::Error(path + ": " + why)};
  };
  // No symbolic link: what is checked is what is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only absence gives the null policy. Other failures, a symbolic link among them, are errors,
    // so an unreadable file never opens the routes.
    if (errno == ENOENT) return {nullptr, {}};
    return fail(base::ErrnoText("open", errno));
  }
  struct stat st {};
  // Checked on the descriptor, not the path, so swapping the file in between cannot separate the
  // checks from the read.
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(base::ErrnoText("stat", e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  if (st.st_uid != owner) {
    ::close(fd);
    return fail(base::Sprintf("owned by uid %d, must be owned by the service user (uid %d)", st.st_uid, owner));
  }
  // 0640 & 077 leaves 040 and is refused; 0600 leaves 0 and passes.
  if (st.st_mode & 077) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(std::string("mode ") + mode + " gives group or others access, must be 0600");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(base::ErrnoText("read", e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each block, so text exceeds the limit by at most one buffer, even if the file
    // grows while it is read.
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      return fail("file too large");
    }
  }
  ::close(fd);
  auto parsed = Parse(text, routes);
  if (parsed.err) return fail(parsed.err.Text());
  return {std::make_shared<const AccessPolicy>(std::move(parsed.value)), {}};
}

bool AccessPolicy::PeerAllowed(const std::string& peer) const {
  if (peers_.empty()) return true;
  return std::any_of(peers_.begin(), peers_.end(), [&](const Cidr& c) { return c.Contains(peer); });
}

bool AccessPolicy::OperatorAddress(const std::string& peer) const {
  if (!PeerAllowed(peer)) return false;
  auto it = routes_.find("set_state");
  if (it == routes_.end()) return false;
  for (const std::string& name : it->second) {
    auto role = roles_.find(name);
    if (role == roles_.end()) continue;  // "any": no addresses of its own
    for (const Cidr& c : role->second.peers) {
      if (c.Contains(peer)) return true;
    }
  }
  return false;
}

bool AccessPolicy::TokenMatches(const Role& r, const std::array<unsigned char, 32>& digest) {
  // Digests of equal length compared in constant time, every one of them: neither the length nor
  // the position of a match shows in the time taken.
  int found = 0;
  for (const auto& d : r.tokenDigests) found |= CRYPTO_memcmp(d.data(), digest.data(), d.size()) == 0;
  return found != 0;
}

AccessPolicy::Decision AccessPolicy::Check(const std::string& route, const std::string& peer,
                                           const std::string& authorization) const {
  // Comes before everything else, so the list also binds routes open to "any".
  if (!PeerAllowed(peer)) return {false, "", "peer not in the allow-list"};
  auto it = routes_.find(route);
  if (it == routes_.end() || it->second.empty()) return {false, "", "route open to no role"};
  if (it->second.count(kAnyRole)) return {true, kAnyRole, ""};

  // "Bearer <token>", the scheme without regard to case.
  std::string token;
  bool hasToken = false;
  const std::string auth = Trim(authorization);
  // The value is already trimmed, so a bare "Bearer " shrinks to six characters and counts as no
  // token. Extra blanks after the scheme are dropped by the second Trim.
  if (auth.size() > 7 && strncasecmp(auth.c_str(), "bearer ", 7) == 0) {
    token = Trim(auth.substr(7));
    hasToken = !token.empty();
  }
  const auto digest = Digest(token);
  bool peerOfARole = false;
  // The set is sorted, so of several fitting roles the first by name is reported. Parse has
  // checked each name, so at() finds it.
  for (const auto& name : it->second) {
    const Role& r = roles_.at(name);
    // A role with both peers and tokens needs both to fit; a wrong address skips it whatever the
    // token.
    if (!r.peers.empty() &&
        std::none_of(r.peers.begin(), r.peers.end(), [&](const Cidr& c) { return c.Contains(peer); }))
      continue;
    // Only chooses the reason given below: a wrong address is told apart from a missing or wrong
    // token.
    peerOfARole = true;
    if (r.tokenDigests.empty()) return {true, name, ""};  // a role its address alone proves
    if (hasToken && TokenMatches(r, digest)) return {true, name, ""};
  }
  if (!peerOfARole) return {false, "", "peer of none of the route's roles"};
  if (!hasToken) return {false, "", "no bearer token"};
  return {false, "", "token of none of the route's roles"};
}

}  // namespace security
