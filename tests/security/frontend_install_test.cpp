// The front-end installer's root side in a scratch root: what it installs, and the links and
// files the service user could plant that it refuses or replaces instead of following.
#include "security/frontend_install.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/security/key_pair.h"

namespace {

namespace fs = std::filesystem;

std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += "0123456789abcdef"[md[i] >> 4], out += "0123456789abcdef"[md[i] & 15];
  return out;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& p, const std::string& text,
           fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

class FrontEndInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/manless-feinstallXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "home/kiv/Programs");
    fs::create_directories(root_ / "etc/systemd/system");
    fs::create_directories(Spool());
    fs::permissions(Spool(), fs::perms::owner_all);
    opts_.root = root_.string();
    opts_.spoolOwner = ::geteuid();
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path Spool() const { return root_ / "var/spool/manless-frontend"; }
  fs::path Folder() const { return root_ / "home/kiv/Programs/kiv-frontend"; }
  fs::path Unit() const { return root_ / "etc/systemd/system/frontend.service"; }
  std::string Template() const { return security::FrontEndUnitText(Folder().string() + "/"); }
  void Offer(const std::string& body, const std::string& checksum) {
    Write(Spool() / "kiv-frontend", body);
    Write(Spool() / "kiv-frontend.sha256", checksum + "\n");
  }

  fs::path root_;
  security::FrontEndInstall opts_;
};

TEST_F(FrontEndInstallTest, InstallsACheckedFileIntoItsOwnFolderAndWritesTheTemplate) {
  const std::string fe = "#!/bin/sh\necho front-end\n";
  Offer(fe, Sha256(fe));
  Write(Spool() / "start.sh", "#!/bin/sh\nexec ./kiv-frontend\n");
  ASSERT_FALSE(security::InstallFrontEnd(opts_));
  EXPECT_EQ(Read(Folder() / "kiv-frontend"), fe);
  EXPECT_EQ(Read(Folder() / "start.sh"), "#!/bin/sh\nexec ./kiv-frontend\n");
  EXPECT_EQ(fs::status(Folder() / "kiv-frontend").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(Folder()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(Read(Unit()), Template());
  EXPECT_TRUE(fs::is_empty(Spool()));
}

// A checksum that does not match, a link or a second name where the download should be, and,
// with keys, a missing or foreign signature: refused, nothing installed, the spool emptied.
TEST_F(FrontEndInstallTest, RefusesWhatDoesNotCheckOut) {
  const std::string fe = "#!/bin/sh\necho front-end\n";
  securitytest::KeyPair release, other;
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool keys;
    std::string why;
  } cases[] = {
      {"checksum", [&] { Offer(fe, Sha256("another")); }, false, "is not the expected"},
      {"link to a secret",
       [&] {
         Write(root_ / "etc/shadow", "root:secret\n");
         fs::create_symlink(root_ / "etc/shadow", Spool() / "kiv-frontend");
         Write(Spool() / "kiv-frontend.sha256", Sha256("root:secret\n"));
       },
       false, "open kiv-frontend"},
      {"second name",
       [&] {
         Write(root_ / "etc/secret", fe);
         fs::create_hard_link(root_ / "etc/secret", Spool() / "kiv-frontend");
         Write(Spool() / "kiv-frontend.sha256", Sha256(fe));
       },
       false, "hard link"},
      {"no signature", [&] { Offer(fe, Sha256(fe)); }, true, "signature check failed: kiv-frontend.sig missing"},
      {"foreign signature",
       [&] {
         Offer(fe, Sha256(fe));
         Write(Spool() / "kiv-frontend.sig", other.Sign(fe));
       },
       true, "signature check failed: signature does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "etc/manless");
    if (c.keys) {
      Write(root_ / "etc/manless/update-keys/release.pem", release.PublicPem(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
      fs::permissions(root_ / "etc/manless/update-keys", static_cast<fs::perms>(0755));
      fs::permissions(root_ / "etc/manless", static_cast<fs::perms>(0755));
    }
    c.plant();
    auto err = security::InstallFrontEnd(opts_);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.why), std::string::npos) << err.Text();
    EXPECT_FALSE(fs::exists(Folder() / "kiv-frontend"));
    EXPECT_TRUE(fs::is_empty(Spool()));
  }
  // Signed by the release key: installed.
  Offer(fe, Sha256(fe));
  Write(Spool() / "kiv-frontend.sig", release.Sign(fe));
  ASSERT_FALSE(security::InstallFrontEnd(opts_));
  EXPECT_EQ(Read(Folder() / "kiv-frontend"), fe);
}

// What the service user can do to the paths in its own home, and to a unit it once wrote: a link
// where the front-end folder belongs, a folder it can write, a unit that runs as root. None of
// them is followed or kept.
TEST_F(FrontEndInstallTest, PlantedLinksAndEditedUnitsAreNotFollowed) {
  const std::string fe = "#!/bin/sh\necho front-end\n";
  // The front-end folder a link to a root folder (its scripts run at every login).
  fs::create_directories(root_ / "etc/profile.d");
  fs::create_directory_symlink(root_ / "etc/profile.d", Folder());
  // The unit rewritten to run anything as root, and a link where it should be.
  Write(Unit(), "[Service]\nUser=root\nExecStart=/bin/sh -c 'id > /tmp/owned'\n");
  Offer(fe, Sha256(fe));
  ASSERT_FALSE(security::InstallFrontEnd(opts_));
  EXPECT_TRUE(fs::is_empty(root_ / "etc/profile.d")) << "wrote through the planted link";
  EXPECT_FALSE(fs::is_symlink(Folder()));
  EXPECT_EQ(Read(Folder() / "kiv-frontend"), fe);
  EXPECT_TRUE(fs::is_symlink(Folder().string() + ".refused"));
  EXPECT_EQ(Read(Unit()), Template());

  // A folder others may write (the layout before): moved aside, never written into.
  fs::remove_all(Folder());
  fs::create_directories(Folder());
  fs::permissions(Folder(), fs::perms::all);
  Offer(fe, Sha256(fe));
  fs::remove(Unit());
  fs::create_symlink(root_ / "etc/passwd", Unit());
  Write(root_ / "etc/passwd", "root:x:0:0::/root:/bin/sh\n", static_cast<fs::perms>(0644));
  ASSERT_FALSE(security::InstallFrontEnd(opts_));
  EXPECT_TRUE(fs::exists(Folder().string() + ".old"));
  EXPECT_EQ(fs::status(Folder()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(Read(root_ / "etc/passwd"), "root:x:0:0::/root:/bin/sh\n") << "wrote through the unit's link";
  EXPECT_FALSE(fs::is_symlink(Unit()));
  EXPECT_EQ(Read(Unit()), Template());

  // The working folder's parent itself a link: refused, nothing written anywhere.
  fs::rename(root_ / "home/kiv/Programs", root_ / "home/kiv/Programs.real");
  fs::create_directory_symlink(root_ / "etc/profile.d", root_ / "home/kiv/Programs");
  Offer(fe, Sha256(fe));
  EXPECT_TRUE(security::InstallFrontEnd(opts_));
  EXPECT_TRUE(fs::is_empty(root_ / "etc/profile.d"));
}

}  // namespace
