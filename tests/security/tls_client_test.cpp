// The gate's HTTPS client against a fake back office over TLS with certificates of a test
// authority: the one client under the back office, the bridge and the update servers. A
// certificate from another authority, for another host, expired or not yet valid is refused before
// any request is sent, with a line that says which; a certificate not yet valid points at the
// clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "api/client.h"
#include "api/http.h"
#include "maintenance/downloads.h"
#include "sim/backoffice/backoffice.h"
#include "tests/security/test_pki.h"

namespace {

using namespace std::chrono_literals;
using sim::BackOffice;

class TlsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/manless-tlsXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    testpki::Save(dir_ + "/ca.pem", ca_.CertPem());
    testpki::Save(dir_ + "/other-ca.pem", other_.CertPem());
  }
  void TearDown() override {
    api::SetTrustedCaFile("");
    std::filesystem::remove_all(dir_);
  }
  // A back office serving a certificate of `by` for `san`, valid over [now + from, now + until].
  std::unique_ptr<BackOffice> Serve(testpki::Authority& by, const std::string& san, std::chrono::seconds from,
                                    std::chrono::seconds until) {
    auto [cert, key] = by.Issue(san, from, until);
    testpki::Save(dir_ + "/cert.pem", cert);
    testpki::Save(dir_ + "/key.pem", key);
    auto bo = std::make_unique<BackOffice>();
    bo->UseTls(dir_ + "/cert.pem", dir_ + "/key.pem");
    EXPECT_GT(bo->Start(), 0);
    return bo;
  }

  testpki::Authority ca_{"site test CA"}, other_{"another CA"};
  std::string dir_;
};

TEST_F(TlsClientTest, RefusesEveryCertificateItCannotTrustBeforeSendingARequest) {
  const auto day = std::chrono::seconds(24 * 3600);
  struct Case {
    const char* name;
    testpki::Authority* by;
    std::string san;
    std::chrono::seconds from, until;
    bool trustFile;   // the test authority's file set as the trusted store
    std::string why;  // empty: answered
  } cases[] = {
      {"trusted", &ca_, "IP:127.0.0.1", -day, day, true, ""},
      {"the system's store only", &ca_, "IP:127.0.0.1", -day, day, false, "unable to get local issuer certificate"},
      {"another authority", &other_, "IP:127.0.0.1", -day, day, true, "unable to get local issuer certificate"},
      {"another host", &ca_, "DNS:backoffice.example", -day, day, true,
       "no alternative certificate subject name matches target host name"},
      {"expired", &ca_, "IP:127.0.0.1", -2 * day, -day, true, "certificate has expired"},
      {"not yet valid", &ca_, "IP:127.0.0.1", day, 2 * day, true, "looks unsynced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::SetTrustedCaFile(c.trustFile ? dir_ + "/ca.pem" : "");
    auto bo = Serve(*c.by, c.san, c.from, c.until);
    // The back office's login, an update server's version file, the bridge's log upload: the
    // same client under each.
    api::ApiClient client(api::ApiClientConfig{bo->BaseUrl(), 5, "gate-user", "gate-pass", 0});
    base::Error login = client.Login();
    maintenance::Downloader download;
    auto version = download.Get(bo->BaseUrl() + BackOffice::kVersionPath);
    base::Error bridge = client.SendLog("GATE-01", {});
    if (c.why.empty()) {
      EXPECT_FALSE(login) << login.Text();
      EXPECT_FALSE(version.err) << version.err.Text();
      EXPECT_FALSE(bo->Requests().empty());
      continue;
    }
    for (const base::Error* err : {&login, &version.err}) {
      ASSERT_TRUE(*err);
      EXPECT_NE(err->Text().find("TLS refused: "), std::string::npos) << err->Text();
      EXPECT_NE(err->Text().find(c.why), std::string::npos) << err->Text();
      EXPECT_NE(err->Text().find("; no request sent"), std::string::npos) << err->Text();
    }
    EXPECT_TRUE(bridge);
    EXPECT_TRUE(bo->Requests().empty()) << "a request reached the server";
  }
}

}  // namespace
