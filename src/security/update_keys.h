// The public keys that sign releases. When any is installed, every downloaded executable,
// front-end file and service-2 file must carry a detached ed25519 signature (the file's bytes
// signed as they are, `openssl pkeyutl -sign -rawin`) that one of them verifies.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace security {

// Where the keys live on a gate (re-rooted under the simulation folder by the caller): every
// "*.pem" in it is a public key in PEM form.
inline constexpr const char* kUpdateKeysDir = "/etc/manless/update-keys";
// The signature is served beside the file it signs, under the file's URL with this ending.
inline constexpr const char* kSignatureSuffix = ".sig";

class UpdateKeys {
 public:
  UpdateKeys();
  ~UpdateKeys();
  UpdateKeys(UpdateKeys&&) noexcept;
  UpdateKeys& operator=(UpdateKeys&&) noexcept;

  // The keys in dir. A missing folder (or one without a key) gives no keys: updates are checked
  // by their checksum only. A key that does not read, is not ed25519, or that someone other than
  // root or `owner` could replace (its file or the folder writable by group or others) is an
  // error: a bad key must not quietly turn the check off.
  static base::Result<std::shared_ptr<const UpdateKeys>> Load(const std::string& dir, uid_t owner);
  // One key from its PEM text (tests, tools).
  base::Error Add(const std::string& pem, const std::string& name);

  bool Empty() const { return keys_.empty(); }
  size_t Count() const { return keys_.size(); }

  // Whether one of the keys verifies `signature` over the whole file at path.
  base::Error VerifyFile(const std::string& path, const std::string& signature) const;
  // The same over bytes already read (a file that must not change between the check and its use).
  base::Error VerifyData(const unsigned char* data, size_t size, const std::string& signature) const;

 private:
  struct Key;
  std::vector<std::unique_ptr<Key>> keys_;
};

}  // namespace security
