// The access file: what it refuses at load, and who it lets through to which route.
#include "security/access.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/server.h"

namespace {

using security::AccessPolicy;

// Both tokens are 25 visible ASCII characters, above the minimum of 16 that Parse demands.
const std::string kOperatorToken = "operator-token-0123456789";
const std::string kOfficeToken = "office-token-abcdefghijkl";

// The top-level peers are the outer allow-list, and a role's own peers narrow it. The three roles
// cover the combinations: operator needs a token, site an address, backoffice both. An empty role
// list, as for update-property, admits nobody, while "any" asks for no role. The token strings
// must stay defined above, because these globals are initialized in order.
const std::string kFile = R"(
peers: [127.0.0.0/8, "10.1.0.0/16", "fd00::/8"]
roles:
  operator: {tokens: [")" +
                          kOperatorToken + R"("]}
  backoffice: {tokens: [")" +
                          kOfficeToken + R"("], peers: [10.1.2.0/24]}
  site: {peers: [127.0.0.1]}
routes:
  set_state: [operator, backoffice]
  ota: [backoffice]
  set_nfc: [site]
  version: any
  update-property: []
)";

std::string V4(const char* text) {
  std::string raw(4, '\0');
  inet_pton(AF_INET, text, raw.data());
  return raw;
}
std::string V6(const char* text) {
  std::string raw(16, '\0');
  inet_pton(AF_INET6, text, raw.data());
  return raw;
}

// Parse refuses a route name missing from this list, so renaming a route makes access files that
// use the old name fail to load.
TEST(AccessPolicy, RouteNamesAreTheLastSegmentOfEachPath) {
  auto names = api::ApiServer::RouteNames();
  for (const char* n : {"set_state", "set_parking_rate", "ota", "rollback", "update-property", "check-vehicle-lock",
                        "signaling", "logger", "restart_service", "set_lock_state", "ping"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
}

TEST(AccessPolicy, DecidesByPeerAndToken) {
  auto p = AccessPolicy::Parse(kFile, api::ApiServer::RouteNames());
  ASSERT_FALSE(p.err) << p.err.Text();
  struct Row {
    const char* what;
    std::string route, peer, auth;
    bool allowed;
    // The full reason, compared whole; empty when the request is allowed.
    const char* why;
  } rows[] = {
      {"operator token from the site network", "set_state", V4("10.1.9.9"), "Bearer " + kOperatorToken, true, ""},
      {"scheme in any case, blanks around", "set_state", V4("127.0.0.1"), "  bEaReR   " + kOperatorToken + " ", true,
       ""},
      {"no token", "set_state", V4("10.1.9.9"), "", false, "no bearer token"},
      {"other scheme", "set_state", V4("10.1.9.9"), "Basic " + kOperatorToken, false, "no bearer token"},
      {"wrong token", "set_state", V4("10.1.9.9"), "Bearer " + kOperatorToken + "x", false,
       "token of none of the route's roles"},
      {"token's prefix", "set_state", V4("10.1.9.9"), "Bearer operator-token", false,
       "token of none of the route's roles"},
      {"a valid token from outside", "set_state", V4("192.168.1.5"), "Bearer " + kOperatorToken, false,
       "peer not in the allow-list"},
      {"operator token on a back-office route", "ota", V4("10.1.2.3"), "Bearer " + kOperatorToken, false,
       "token of none of the route's roles"},
      {"back-office token from its own block", "ota", V4("10.1.2.3"), "Bearer " + kOfficeToken, true, ""},
      {"back-office token from elsewhere on site", "ota", V4("10.1.3.3"), "Bearer " + kOfficeToken, false,
       "peer of none of the route's roles"},
      {"address-only role from its address", "set_nfc", V4("127.0.0.1"), "", true, ""},
      {"IPv4-mapped address counts as IPv4", "set_nfc", V6("::ffff:127.0.0.1"), "", true, ""},
      {"address-only role from another address", "set_nfc", V4("127.0.0.2"), "", false,
       "peer of none of the route's roles"},
      {"open route", "version", V6("fd00::5"), "", true, ""},
      {"IPv6 outside the allow-list", "version", V6("2001:db8::1"), "", false, "peer not in the allow-list"},
      {"route with no role", "update-property", V4("127.0.0.1"), "Bearer " + kOfficeToken, false,
       "route open to no role"},
      {"route not in the table", "rollback", V4("127.0.0.1"), "Bearer " + kOfficeToken, false, "route open to no role"},
  };
  for (const auto& r : rows) {
    auto d = p.value.Check(r.route, r.peer, r.auth);
    EXPECT_EQ(d.allowed, r.allowed) << r.what;
    EXPECT_EQ(d.why, r.why) << r.what;
  }
}

// The connection slots kept for operators go to the addresses of the roles that may open the
// barrier: the back office's block here (the operator role has tokens only, no addresses).
TEST(AccessPolicy, OperatorAddressesAreThoseOfTheRolesThatMayOpen) {
  auto p = AccessPolicy::Parse(kFile, api::ApiServer::RouteNames());
  ASSERT_FALSE(p.err) << p.err.Text();
  EXPECT_TRUE(p.value.OperatorAddress(V4("10.1.2.7")));
  EXPECT_TRUE(p.value.OperatorAddress(V6("::ffff:10.1.2.7")));
  EXPECT_FALSE(p.value.OperatorAddress(V4("10.1.3.7")));   // allowed, but no opening role's
  EXPECT_FALSE(p.value.OperatorAddress(V4("127.0.0.1")));  // the site role may not open
  auto outside = AccessPolicy::Parse(R"(
peers: [10.9.0.0/16]
roles:
  operator: {peers: [10.1.0.0/16]}
routes:
  set_state: [operator]
)",
                                     api::ApiServer::RouteNames());
  ASSERT_FALSE(outside.err) << outside.err.Text();
  EXPECT_FALSE(outside.value.OperatorAddress(V4("10.1.2.7"))) << "a role's address outside the allow-list";
}

TEST(AccessPolicy, RefusesFilesThatWouldLeaveADoorOpenOrDoNotRead) {
  // Used as a valid token in the last row, whose file fails for the unknown role "ghost" instead.
  // The error text must not quote it.
  const std::string secret = "a-secret-token-that-must-not-leak";
  struct Row {
    std::string text;
    const char* error;  // part of the error text
  } rows[] = {
      {"peers: [1.2.3.4/33]", "prefix longer than 32"},
      {"peers: [not-an-address]", "not an IPv4 or IPv6 address"},
      {"peers: ['::/129']", "prefix longer than 128"},
      {"roles: {op: {tokens: [short]}}", "roles.op.tokens[0]: shorter than 16 characters"},
      {"roles: {op: {tokens: ['with blank inside 123']}}", "only visible ASCII"},
      {"roles: {op: {}}", "roles.op: names neither tokens nor peers"},
      {"roles: {any: {peers: [127.0.0.1]}}", "reserved"},
      {"roles: {op: {token: [x]}}", "roles.op.token: unknown member"},
      {"routes: {open_barrier: any}", "routes.open_barrier: no such route"},
      {"routes: {set_state: [nobody]}", "routes.set_state: no role \"nobody\""},
      {"route: {}", "route: unknown member"},
      {"roles: {op: {tokens: [\"", "yaml: line"},
      {"- a list", "not a mapping"},
      {"roles: {op: {tokens: [" + secret + "]}}\nroutes: {ota: [op, ghost]}", "no role \"ghost\""},
  };
  for (const auto& r : rows) {
    auto p = AccessPolicy::Parse(r.text, api::ApiServer::RouteNames());
    ASSERT_TRUE(p.err) << r.text;
    // Matching a fragment leaves the wording around it free, but a path such as roles.op.tokens[0]
    // must be present to lead to the faulty entry.
    EXPECT_NE(p.err.Text().find(r.error), std::string::npos) << r.text << " -> " << p.err.Text();
    EXPECT_EQ(p.err.Text().find(secret), std::string::npos) << p.err.Text();
  }
}

TEST(AccessPolicy, LoadsOnlyAPrivateFileOfTheServiceUser) {
  char tmpl[] = "/tmp/manless-accessXXXXXX";
  // mkdtemp fills in the X characters in place, so tmpl is a writable array and is copied into dir
  // only afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/access.yaml";
  auto load = [&] { return AccessPolicy::Load(path, api::ApiServer::RouteNames(), ::geteuid()); };

  // A missing file is no error but gives a null policy, so a caller has to look at err to tell it
  // from a failed load.
  auto none = load();
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.value, nullptr) << "no file: every route open";

  // The temporary stream closes at the end of this statement, so the text is written out before
  // the file is loaded.
  std::ofstream(path) << kFile;
  ::chmod(path.c_str(), 0600);
  auto ok = load();
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_NE(ok.value, nullptr);

  ::chmod(path.c_str(), 0640);
  EXPECT_NE(load().err.Text().find("mode 0640 gives group or others access, must be 0600"), std::string::npos);
  ::chmod(path.c_str(), 0600);
  // Shifting the expected id by one has the effect of a file owned by another user, which would
  // take privileges to create.
  auto other = AccessPolicy::Load(path, api::ApiServer::RouteNames(), ::geteuid() + 1);
  EXPECT_NE(other.err.Text().find("must be owned by the service user"), std::string::npos) << other.err.Text();

  // The target keeps the owner and mode that loaded before; what has changed is that the path is
  // now a link.
  std::filesystem::rename(path, dir + "/real.yaml");
  std::filesystem::create_symlink(dir + "/real.yaml", path);
  EXPECT_TRUE(load().err) << "a link is not followed";
  std::filesystem::remove_all(dir);
}

// Address families do not mix: even ::/0, which covers all of IPv6, does not contain 1.2.3.4. A
// block without a prefix length is that single address.
TEST(Cidr, MatchesItsBlockOnly) {
  struct Row {
    const char* block;
    std::string peer;
    bool in;
  } rows[] = {
      {"10.0.0.0/8", V4("10.255.1.1"), true},
      {"10.0.0.0/8", V4("11.0.0.1"), false},
      {"10.1.2.128/25", V4("10.1.2.200"), true},
      {"10.1.2.128/25", V4("10.1.2.127"), false},
      {"0.0.0.0/0", V4("8.8.8.8"), true},
      {"127.0.0.1", V4("127.0.0.2"), false},
      {"fe80::/10", V6("febf::1"), true},
      {"fe80::/10", V6("fec0::1"), false},
      {"::1", V6("::1"), true},
      {"127.0.0.1", V6("::1"), false},
      {"::/0", V4("1.2.3.4"), false},
  };
  for (const auto& r : rows) {
    auto c = security::ParseCidr(r.block);
    ASSERT_FALSE(c.err) << r.block;
    EXPECT_EQ(c.value.Contains(r.peer), r.in) << r.block << " " << security::PeerText(r.peer);
  }
}

}  // namespace
