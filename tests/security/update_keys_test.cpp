// The update keys: which folders and keys are trusted, and which files their signatures pass.
#include "security/update_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/security/key_pair.h"

namespace {

using security::UpdateKeys;
using securitytest::KeyPair;

class UpdateKeysTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/manless-keysXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    keys_ = dir_ + "/update-keys";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  base::Result<std::shared_ptr<const UpdateKeys>> Load() { return UpdateKeys::Load(keys_, ::geteuid()); }

  std::string dir_, keys_;
};

// VerifyFile returns an error, empty when the signature passes; that is why the table compares the
// negated result and the last check expects true for a refusal.
TEST_F(UpdateKeysTest, OnlyASignatureOfAnInstalledKeyOverTheWholeFilePasses) {
  KeyPair release, other;
  Write("update-keys/release.pem", release.PublicPem());
  Write("update-keys/README", "not a key, not read");
  auto keys = Load();
  ASSERT_FALSE(keys.err) << keys.err.Text();
  // One key although the folder holds two files: a README does not spoil the load, while bad text
  // in a .pem file does, as the next test shows.
  ASSERT_EQ(keys.value->Count(), 1u);

  const std::string body = "#!/bin/sh\necho 1.31.0\n";
  const std::string file = Write("manless_1.31.0", body, 0755);
  const std::string empty = Write("empty", "");
  // The refused rows keep the file and change the signature alone. An ed25519 signature is 64
  // bytes long, so substr(0, 63) drops just the last byte. The empty file shows that having no
  // content is no reason to refuse.
  struct Row {
    const char* what;
    std::string path, signature;
    bool passes;
  } rows[] = {
      {"signed by the release key", file, release.Sign(body), true},
      {"an empty file, signed", empty, release.Sign(""), true},
      {"signed by another key", file, other.Sign(body), false},
      {"the signature of other bytes", file, release.Sign(body + " "), false},
      {"a signature cut short", file, release.Sign(body).substr(0, 63), false},
      {"no signature", file, "", false},
      {"an HTML page where the signature should be", file, "<html>404</html>", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(!keys.value->VerifyFile(r.path, r.signature), r.passes) << r.what;
  }
  // The same signature no longer passes once the file changed by one byte.
  const std::string sig = release.Sign(body);
  Write("manless_1.31.0", "#!/bin/sh\necho 1.31.1\n", 0755);
  EXPECT_TRUE(keys.value->VerifyFile(file, sig));
}

TEST_F(UpdateKeysTest, AMissingFolderMeansNoKeysAndABadKeyStopsTheLoad) {
  auto none = Load();
  ASSERT_FALSE(none.err);
  EXPECT_TRUE(none.value->Empty()) << "no folder: checksum only";

  std::filesystem::create_directories(keys_);
  EXPECT_TRUE(Load().value->Empty()) << "an empty folder: checksum only";

  KeyPair ed, ec(EVP_PKEY_EC);
  // 0646 and 0664 each add one write bit to the accepted 0644, for others and for the group.
  struct Row {
    const char* what;
    std::string pem;
    mode_t mode;
    const char* error;
  } rows[] = {
      {"not PEM", "garbage", 0644, "not a PEM public key"},
      {"an EC key", ec.PublicPem(), 0644, "not an ed25519 key"},
      {"writable by others", ed.PublicPem(), 0646, "writable by group or others"},
      {"writable by the group", ed.PublicPem(), 0664, "writable by group or others"},
  };
  for (const auto& r : rows) {
    // Starts the row from an empty folder, so that no file or mode is left from the row before.
    // The good key beside the bad one shows that the load fails as a whole and gives no keys,
    // rather than going on with the ones that are fit.
    std::filesystem::remove_all(keys_);
    Write("update-keys/a-good.pem", ed.PublicPem());
    Write("update-keys/b.pem", r.pem, r.mode);
    auto k = Load();
    ASSERT_TRUE(k.err) << r.what;
    EXPECT_NE(k.err.Text().find(r.error), std::string::npos) << r.what << ": " << k.err.Text();
    EXPECT_EQ(k.value, nullptr);
  }
  std::filesystem::remove_all(keys_);
  Write("update-keys/a-good.pem", ed.PublicPem());
  ::chmod(keys_.c_str(), 0777);
  // The file inside is in order; the folder's mode alone stops the load, since whoever can write
  // to it could add a key.
  EXPECT_TRUE(Load().err) << "a folder others may write to";
}

}  // namespace
