// The real binary in a simulated site with its security files: who may command it (an attacker
// table from an allowed peer and from a second loopback address), start-ups refused for an access
// file that cannot be trusted, and updates that need a signature once keys are installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "sim/site/site.h"
#include "tests/api_server/raw_client.h"
#include "tests/api_server/tls_client.h"
#include "tests/e2e/site_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::BackOffice;

// Four distinct tokens, each longer than the 16 characters the access file check demands. The
// tests also search the log and output for these exact strings, so a token must not occur in
// normal log text.
const std::string kOperator = "operator-token-7f3a9c2e5b1d";
const std::string kOffice = "backoffice-token-4e8b2a6c0d9f";
const std::string kIntercom = "intercom-token-1a2b3c4d5e6f";
const std::string kMonitoring = "monitoring-token-9c8d7e6f5a4b";
const char* kOutsider = "127.0.0.2";

// Joined from the tokens above, which must stay declared before it because globals in one file are
// initialised in order. The `site` role has peers and no token, so its routes are granted by
// address alone. The text ends inside `routes` with a newline, which lets a test append one more
// route line, as the "unknown route" row does.
const std::string kAccess = R"(peers: [127.0.0.1/32]
roles:
  operator: {tokens: [)" + kOperator +
                            R"(]}
  backoffice: {tokens: [)" + kOffice +
                            R"(]}
  intercom: {tokens: [)" + kIntercom +
                            R"(]}
  monitoring: {tokens: [)" + kMonitoring +
                            R"(]}
  site: {peers: [127.0.0.1/32]}
routes:
  set_state: [operator, backoffice]
  set_lock_state: [operator, backoffice]
  set_parking_rate: [backoffice]
  update-property: [backoffice]
  ota: [backoffice]
  rollback: [backoffice]
  restart_service: [operator]
  logger: [operator, backoffice]
  signaling: [intercom]
  get_gate_state: [site, operator]
  metrics: [monitoring]
)";

// A file that cannot be opened gives an empty string and no error, so a missing file shows up as a
// failed comparison in the caller.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a file with an exact mode, making its folders first. An existing file is truncated and
// gets the new mode, but keeps its owner.
void Put(const std::string& path, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // mode changes. The explicit chmod is needed because the mode at creation depends on the umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

class SiteSecurityTest : public e2e::SiteTest {
 protected:
  // Points into the test's own directory, which stands in for the root, and not at the machine's
  // /etc.
  std::string Etc(const std::string& name) { return dir_ + "/etc/manless/" + name; }

  // One request from `from` with the bearer token given (none when empty), answered or not.
  rawhttp::Answer Call(const std::string& method, const std::string& path, const std::string& body,
                       const char* from = "127.0.0.1", const std::string& token = "") {
    rawhttp::Client c(site().WebPort(), from);
    EXPECT_TRUE(c.Connected()) << from;
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: gate\r\nConnection: close\r\n";
    // With an empty token the header is left out altogether, so "no token" and "wrong token" are
    // different requests.
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    c.Send(req + "\r\n" + body);
    // No answer in time becomes a default Answer, so callers compare a status and need not test an
    // optional.
    return c.Read(support::Scaled(30s)).value_or(rawhttp::Answer{});
  }
  // Taken before and after a refused call: an unchanged count shows that the route's handler
  // logged nothing, so it did not run.
  size_t ServerLines() { return site().LogCount("[SERVER ]"); }

  // The controller run as `manless` in its folder, so an update can replace it.
  sim::SiteOptions OwnCopy() {
    auto o = Options("in");
    o.timeZone = sim::TimeZoneAvoidingHour(3);
    // The update tests overwrite this file, so they must work on a copy and not on the built
    // binary. copy_file throws if the target exists, so this can be called once per test
    // directory.
    std::filesystem::copy_file(MANLESS_BINARY, dir_ + "/manless");
    o.manless = dir_ + "/manless";
    return o;
  }
  std::string SignRelease(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"bash", SIGN_RELEASE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::ProcessRunner().Run(argv, support::Scaled(20s));
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.exitStatus, 0) << r.value.output << r.value.errors;
    return r.value.output;
  }
  // An update offered at its own version file: the executable `body` with its matching MD5.
  json Offer(const std::string& versionPath, const std::string& body) {
    // The file name is the same for each offer, so its signature is looked up under
    // /files/manless_1.31.0 whatever `versionPath` is. The MD5 is computed from `body` and
    // matches, which leaves the signature as the check that decides.
    site().backOffice().SetRelease(versionPath, "1.31.0", "manless_1.31.0", body, BackOffice::MD5Hex(body));
    auto a = Call("POST", "/api/v1/gate/ota", json{{"ota_url", site().backOffice().BaseUrl() + versionPath}}.dump(),
                  "127.0.0.1", kOffice);
    EXPECT_EQ(a.status, 200) << a.head;
    // The `false` turns off exceptions: a body that is not JSON gives a discarded value.
    return json::parse(a.body, nullptr, false);
  }
};

// Every dangerous route, each from an allowed peer with its role's token, without a token, with
// a wrong token, and from an outsider holding the right token.
TEST_F(SiteSecurityTest, NoDangerousRouteAnswersWithoutItsRight) {
  // The access file must be in place before StartGate, since the program takes it into force at
  // start-up.
  auto o = Options("in");
  Put(Etc("access.yaml"), kAccess, 0600);
  StartGate(o);
  EXPECT_TRUE(site().WaitLog("access file " + Etc("access.yaml") + " in force"));
  EXPECT_EQ(site().LogCount("every route of the local control server is open"), 0u);

  // No release was set at this address, so the permitted ota call can reach its route without a
  // new program replacing the one under test.
  const std::string ota = json{{"ota_url", site().backOffice().BaseUrl() + "/nothing-here"}}.dump();
  struct Row {
    const char* what;
    std::string method, path, body, token;
  } rows[] = {
      {"open", "POST", "/api/v1/gate/set_state", R"({"state":"open","reason":"test"})", kOperator},
      {"close", "POST", "/api/v1/gate/set_state", R"({"state":"close","reason":"test"})", kOffice},
      {"lock", "POST", "/api/v1/gate/set_lock_state", R"({"state":"unlock"})", kOperator},
      {"rate", "POST", "/api/v1/gate/set_parking_rate", R"({"parking_rate":"0","transaction_id":"TRX-9"})", kOffice},
      {"update-property", "POST", "/api/v1/gate/update-property",
       R"({"type":"gate","location_id":999,"data":{"gate_id":"GATE-01","ip":"http://evil.invalid"}})", kOffice},
      {"ota", "POST", "/api/v1/gate/ota", ota, kOffice},
      {"rollback", "POST", "/api/v1/gate/rollback", "", kOffice},
      {"logger", "GET", "/api/v1/gate/logger", R"({"tag":"CONTROL"})", kOperator},
      {"signalling", "POST", "/api/v1/intercom/signaling", R"({"sdp":""})", kIntercom},
      {"metrics", "GET", "/metrics", "", kMonitoring},
      {"restart", "POST", "/api/v1/gate/restart_service", "", kOperator},  // last: it ends the process
  };
  // Each row makes its three refused attempts before the allowed one. The final 200 then proves
  // that the request itself was good and only its token or address was at fault. The 11 rows give
  // 33 refusals and 11 answers.
  for (const auto& r : rows) {
    struct Attempt {
      const char* who;
      const char* from;
      // The last attempt carries the token that succeeds below, so its address alone must be
      // enough to refuse it.
      std::string token;
    } refused[] = {
        {"allowed peer, no token", "127.0.0.1", ""},
        {"allowed peer, wrong token", "127.0.0.1", "not-a-token-of-this-gate-0123"},
        {"outsider with the right token", kOutsider, r.token},
    };
    for (const auto& a : refused) {
      const size_t before = ServerLines();
      auto ans = Call(r.method, r.path, r.body, a.from, a.token);
      EXPECT_EQ(ans.status, 403) << r.what << ", " << a.who << ": " << ans.head;
      auto j = json::parse(ans.body, nullptr, false);
      // Must stop the test here, because the checks below index into `j` by key.
      ASSERT_TRUE(j.is_object()) << r.what << ": " << ans.body;
      // The route's own answer form, refused.
      if (r.path == "/api/v1/intercom/signaling") {
        // Compares the whole object, so an extra or missing field fails too. The routes in the
        // last branch are only checked for `status` and `message`.
        EXPECT_EQ(j, (json{{"sdp", ""}, {"code", 403}, {"message", "forbidden"}})) << ans.body;
      } else if (r.path == "/api/v1/gate/update-property") {
        EXPECT_EQ(j, (json{{"status", false}, {"code", 403}, {"message", "forbidden"}})) << ans.body;
      } else {
        EXPECT_EQ(j["status"], false) << r.what;
        EXPECT_EQ(j["message"], "forbidden") << r.what;
      }
      EXPECT_EQ(ServerLines(), before) << r.what << ", " << a.who << ": the route ran";
      EXPECT_TRUE(site().WaitLog("refused " + r.method + " " + r.path + " from " + a.from)) << r.what;
    }
    auto ok = Call(r.method, r.path, r.body, "127.0.0.1", r.token);
    EXPECT_EQ(ok.status, 200) << r.what << ": " << ok.head << ok.body;
    // A 200 alone is not enough, so the body must not speak of a refusal either. Only the right to
    // call is judged here; whether the command itself succeeded is left open.
    EXPECT_EQ(ok.body.find("forbidden"), std::string::npos) << r.what << ": " << ok.body;
  }
  // Any exit code will do; the point is that the last row's permitted restart really ended the
  // process.
  EXPECT_TRUE(site().WaitExit(support::Scaled(15s)).has_value()) << "the operator's restart";

  // The neighbours on the board, proved by their address, and the liveness check for everyone.
  EXPECT_TRUE(site().WaitLog("refused GET /api/v1/gate/logger from 127.0.0.2: peer not in the allow-list"));
  // Joins the log with the console output, because a token must appear in neither, even after many
  // accepted and refused calls that carried one.
  const std::string all = site().Log() + site().Output();
  for (const auto& t : {kOperator, kOffice, kIntercom, kMonitoring})
    EXPECT_EQ(all.find(t), std::string::npos) << "token logged";
}

TEST_F(SiteSecurityTest, NeighboursKeepTheirRoutesAndPingStaysOpen) {
  auto o = Options("in");
  Put(Etc("access.yaml"), kAccess, 0600);
  StartGate(o);  // the site's own unauthenticated pings and state reads from 127.0.0.1
  // No token is sent: the `site` role is granted by the address 127.0.0.1. The same request from
  // the outsider on the next line matches no role and gets 403.
  EXPECT_EQ(Call("GET", "/api/v1/gate/get_gate_state", "").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/gate/get_gate_state", "", kOutsider).status, 403);
  // Ping is not in the table either, yet it answers everyone. It is the exception to the rule the
  // set_lpr call checks next, where even a valid operator token does not help.
  EXPECT_EQ(Call("GET", "/api/v1/gate/ping", "", kOutsider).status, 200);
  // Not in the table: closed to everyone.
  EXPECT_EQ(Call("POST", "/api/v1/gate/set_lpr", "{}", "127.0.0.1", kOperator).status, 403);
  auto v = Call("GET", "/api/v1/gate/manless-version", "", kOutsider);
  EXPECT_EQ(v.status, 403);
  // The refusal keeps the route's usual shape with the version left blank, so a caller without the
  // right learns nothing about the running version.
  EXPECT_EQ(json::parse(v.body, nullptr, false)["data"]["manless_version"], "") << v.body;
}

TEST_F(SiteSecurityTest, AnAccessFileThatCannotBeTrustedStopsTheStartUp) {
  // Built by hand and not through StartGate, because here the program is expected to exit. The
  // site is prepared once and launched again for each row.
  site_ = std::make_unique<sim::Site>(Options("in"));
  ASSERT_TRUE(site().Prepare().Ok());
  struct Row {
    const char* what;
    std::string text;
    mode_t mode;
    uid_t owner;
    const char* reason;
  } rows[] = {
      {"readable by others", kAccess, 0644, ::geteuid(), "mode 0644 gives group or others access, must be 0600"},
      {"bad YAML", "roles: {operator: {tokens: [" + kOperator + "]\nroutes: [", 0600, ::geteuid(), "yaml: line"},
      {"unknown route", kAccess + "  open_everything: [site]\n", 0600, ::geteuid(), "no such route"},
      {"short token", "roles: {operator: {tokens: [abc]}}\n", 0600, ::geteuid(), "shorter than 16 characters"},
      {"another user's file", kAccess, 0600, ::geteuid() + 1, "must be owned by the service user"},
  };
  // The row with another owner must stay last: Put rewrites the same file without resetting its
  // owner, so a later row would be refused for the wrong reason.
  for (const auto& r : rows) {
    Put(Etc("access.yaml"), r.text, r.mode);
    // A group of -1 leaves the group unchanged. When the owner is already the current user the
    // chown is not tried at all.
    if (r.owner != ::geteuid() && ::chown(Etc("access.yaml").c_str(), r.owner, static_cast<gid_t>(-1)) != 0) {
      continue;  // not root: no file of another owner can be made here
    }
    ASSERT_TRUE(site().Launch().Ok()) << r.what;
    // Exactly 1 is required: a process still running gives an empty optional and fails, as does
    // any other exit code.
    EXPECT_EQ(site().WaitExit(support::Scaled(20s)), std::optional<int>(1)) << r.what << site().Output();
    site().Stop();
    const std::string out = site().Output();
    EXPECT_NE(out.find("[FATAL] [SECURITY]: cannot start: access file " + Etc("access.yaml")), std::string::npos)
        << r.what << "\n"
        << out;
    EXPECT_NE(out.find(r.reason), std::string::npos) << r.what << "\n" << out;
    // The bad YAML row puts the token inside the broken text, so a parser message that quoted its
    // input would be caught here.
    EXPECT_EQ(out.find(kOperator), std::string::npos) << "token logged";
    EXPECT_TRUE(site().Requests("/api/v1/login").empty()) << r.what << ": refused before the back office was asked";
  }
}

// Keys installed: an executable the update server swapped (its MD5 matching, as the same server
// gives both) is refused, unsigned or signed by another key; a release signed with the script is
// installed. The front-end goes the same way: its signed executable installed, its start script
// with another key's signature not.
TEST_F(SiteSecurityTest, WithKeysOnlyASignedReleaseIsInstalled) {
  auto o = OwnCopy();
  // Two key pairs are made, but only the public half of the first is put in update-keys. The
  // second signs correctly with a key the gate does not know.
  SignRelease({"keygen", dir_ + "/keys"});
  SignRelease({"keygen", dir_ + "/other"});
  Put(Etc("update-keys/release.pem"), Slurp(dir_ + "/keys/release-key.pub.pem"), 0644);
  Put(dir_ + "/fe", BackOffice::DefaultFrontEnd(), 0644);
  Put(dir_ + "/start", "#!/bin/sh\necho evil\n", 0644);
  SignRelease({"sign", dir_ + "/keys/release-key.pem", dir_ + "/fe"});
  SignRelease({"sign", dir_ + "/other/release-key.pem", dir_ + "/start"});
  // Prepare and Launch are called separately so that the signatures can be set in between. The
  // front-end is installed without a request from the test, so they must be there before the
  // program starts.
  site_ = std::make_unique<sim::Site>(o);
  ASSERT_TRUE(site().Prepare().Ok());
  site().backOffice().SetSignature("/files/kiv-frontend", Slurp(dir_ + "/fe.sig"));
  site().backOffice().SetSignature(BackOffice::kStartScriptPath, Slurp(dir_ + "/start.sig"));
  ASSERT_TRUE(site().Launch().Ok());
  ASSERT_TRUE(site().WaitInputsTaken()) << site().Output() << site().Log();
  EXPECT_TRUE(site().WaitLog("1 update key(s) in " + Etc("update-keys") + ": releases must be signed"));
  // Taken before the first offer, to show later that the refused ones left the program untouched.
  const std::string running = Slurp(dir_ + "/manless");
  const std::string evil = "#!/bin/sh\necho evil\n", good = "#!/bin/sh\necho 1.31.0\n";

  // No signature has been set for this file yet, so fetching it gives the 404 quoted in the
  // message.
  auto unsigned_ = Offer("/ota/evil.txt", evil);
  EXPECT_EQ(unsigned_["status"], false);
  EXPECT_EQ(unsigned_["message"], "signature check failed: no signature: HTTP status 404 vmanless_1.31.0")
      << unsigned_.dump();

  Put(dir_ + "/evil", evil, 0644);
  SignRelease({"sign", dir_ + "/other/release-key.pem", dir_ + "/evil"});
  site().backOffice().SetSignature("/files/manless_1.31.0", Slurp(dir_ + "/evil.sig"));
  auto foreign = Offer("/ota/evil.txt", evil);
  EXPECT_EQ(foreign["message"],
            "signature check failed: signature does not verify with any installed key vmanless_1.31.0")
      << foreign.dump();
  // EXPECT_TRUE on the comparison keeps a failure from printing two whole binaries, as EXPECT_EQ
  // would.
  EXPECT_TRUE(Slurp(dir_ + "/manless") == running) << "the running program was replaced";
  // Neither the finished download nor its partial file may be left behind after a refusal.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/manless_1.31.0"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/manless_1.31.0.part"));
  EXPECT_TRUE(site().WaitLog("[SECURITY]: signature check failed for " + site().backOffice().BaseUrl() +
                             "/files/manless_1.31.0"));

  Put(dir_ + "/good", good, 0644);
  SignRelease({"sign", dir_ + "/keys/release-key.pem", dir_ + "/good"});
  // Replaces the foreign signature at the same path. It must be set before the offer, which
  // answers with the outcome of the update.
  site().backOffice().SetSignature("/files/manless_1.31.0", Slurp(dir_ + "/good.sig"));
  auto signed_ = Offer("/ota/good.txt", good);
  EXPECT_EQ(signed_["status"], true) << signed_.dump();
  EXPECT_EQ(Slurp(dir_ + "/manless"), good);

  const std::string fe = dir_ + "/home/kiv/Programs/kiv-frontend/";
  EXPECT_TRUE(support::WaitUntil([&] { return std::filesystem::exists(fe + "kiv-frontend"); }, support::Scaled(10s)));
  // Wait for the refusal first: without it, a missing start.sh could just mean that the installer
  // had not got that far.
  EXPECT_TRUE(site().WaitLog("start.sh not installed: signature check failed", support::Scaled(10s)));
  EXPECT_FALSE(std::filesystem::exists(fe + "start.sh"));
}

// A certificate and key in /etc/manless/tls: the real binary serves HTTPS only, says so once, and
// its pings and routes answer over TLS; a key others can read stops the start-up.
TEST_F(SiteSecurityTest, WithACertificateTheLocalServerSpeaksHttpsOnly) {
  site_ = std::make_unique<sim::Site>(Options("in"));
  ASSERT_TRUE(site().Prepare().Ok());
  // The site's authority and the gate's certificate as an integrator makes them.
  const std::string pki = dir_ + "/pki";
  // The order matters: the authority must exist in `pki` before the gate's certificate can be made
  // from it. Either failure ends the test, as the files copied below would be missing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ca", pki}, std::vector<std::string>{"gate", pki, "gate-1", "127.0.0.1"}}) {
    std::vector<std::string> argv = {"bash", SITE_CA};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::ProcessRunner().Run(argv, 60s);
    ASSERT_FALSE(r.err) << r.err.Text() << r.value.output << r.value.errors;
  }
  std::filesystem::create_directories(Etc("tls"));
  Put(Etc("tls/server.pem"), Slurp(pki + "/gate-1.pem"), 0644);
  // The key is first written with mode 0644 on purpose, to get the refusal checked below.
  Put(Etc("tls/server.key"), Slurp(pki + "/gate-1.key"), 0644);
  Put(dir_ + "/ca.pem", Slurp(pki + "/site-ca.pem"), 0644);
  ASSERT_TRUE(site().Launch().Ok());
  EXPECT_EQ(site().WaitExit(support::Scaled(20s)), std::optional<int>(1)) << site().Output();
  site().Stop();
  EXPECT_NE(site().Output().find("cannot start: local server TLS " + Etc("tls/server.key") +
                                 " gives group or others access (it must be 0600)"),
            std::string::npos)
      << site().Output();

  ::chmod(Etc("tls/server.key").c_str(), 0600);
  // The same files are used again and only the key's mode has changed, so a successful start shows
  // that the mode was the sole reason for the refusal.
  ASSERT_TRUE(site().Launch().Ok());
  ASSERT_TRUE(site().WaitLog("the local control server speaks HTTPS (TLS 1.2 and 1.3) with " + Etc("tls/server.pem")));
  std::optional<rawhttp::Answer> a;
  // Each try opens a new connection, since an early one may fail while the server is coming up. A
  // failed send leaves `a` empty and the wait goes on.
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        tlshttp::Client c(site().WebPort(), "127.0.0.1", dir_ + "/ca.pem");
        a = c.Send("GET /api/v1/gate/ping HTTP/1.1\r\n\r\n") ? c.Read() : std::nullopt;
        return a.has_value();
      },
      support::Scaled(20s)));
  EXPECT_EQ(a->status, 200);
  // There is no access file in this test, so the route answers without a token: TLS changes the
  // transport and not the rights.
  tlshttp::Client state(site().WebPort(), "127.0.0.1", dir_ + "/ca.pem");
  ASSERT_TRUE(state.Send("GET /api/v1/gate/get_gate_state HTTP/1.1\r\n\r\n"));
  auto s = state.Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
  // The plain request can be sent because the TCP connection is made before any TLS. The server
  // then takes its bytes for a handshake, which fails, so nothing may be read back.
  rawhttp::Client plain(site().WebPort());
  ASSERT_TRUE(plain.Send("GET /api/v1/gate/ping HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(plain.Read(3000ms)) << "plain HTTP answered";
  EXPECT_TRUE(site().WaitLog("[SECURITY]: TLS handshake from 127.0.0.1 refused"));
}

// Without security files: open as before, said once; the same swapped executable installed on its
// matching MD5.
TEST_F(SiteSecurityTest, WithoutSecurityFilesTheGateIsOpenAndSaysSoOnce) {
  auto o = OwnCopy();
  StartGate(o);
  // Together with the next check this means that the one security warning is the notice about open
  // routes. It has to come before the property update below, which logs a second warning.
  EXPECT_EQ(site().LogCount("[WARN ] [SECURITY]"), 1u) << site().Log();
  EXPECT_EQ(site().LogCount("every route of the local control server is open"), 1u);
  EXPECT_EQ(Call("GET", "/api/v1/gate/get_gate_state", "", kOutsider).status, 200);
  const std::string evil = "#!/bin/sh\necho evil\n";
  // The same text that is refused as unsigned when keys are installed. Here the matching MD5 is
  // enough.
  auto a = Offer("/ota/evil.txt", evil);
  EXPECT_EQ(a["status"], true) << a.dump();
  EXPECT_EQ(Slurp(dir_ + "/manless"), evil);

  // A change of where updates come from is a security event, whoever sent it.
  auto p = site().Post("/api/v1/gate/update-property",
                       {{"type", "gate"},
                        {"location_id", 7},
                        {"data", {{"gate_id", "GATE-01"}, {"version_update_url", "http://elsewhere.invalid/v.txt"}}}});
  EXPECT_EQ(p.json["code"], 200) << p.body;
  // The search text stops before the closing quote, so the old address only has to begin with the
  // back office's base URL.
  EXPECT_TRUE(site().WaitLog("[WARN ] [SECURITY]: property update changed version_update_url from \"" +
                             site().backOffice().BaseUrl()));
  EXPECT_EQ(site().LogCount("to \"http://elsewhere.invalid/v.txt\""), 1u);
}

}  // namespace
