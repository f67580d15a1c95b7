/*
 * Loads ed25519 public keys and checks detached signatures against them. Load vets the folder and
 * each key file, then passes the PEM text to Add, which parses it and stores the key. VerifyFile
 * maps a file and hands the bytes to VerifyData, where one matching key is enough. An empty set is
 * a valid result of Load, but both verify methods return an error on it, so callers must ask Empty
 * first if they mean to go on without signatures.
 */
#include "security/update_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/strings.h"

namespace security {

// Owns its OpenSSL key. EVP_PKEY_free accepts null, so a Key without one can be destroyed too.
struct UpdateKeys::Key {
  std::string name;
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

// These are defaulted here and not in the header because destroying the vector of unique_ptr needs
// the complete Key type.
UpdateKeys::UpdateKeys() = default;
UpdateKeys::~UpdateKeys() = default;
UpdateKeys::UpdateKeys(UpdateKeys&&) noexcept = default;
UpdateKeys& UpdateKeys::operator=(UpdateKeys&&) noexcept = default;

namespace {

// Replaceable by someone other than root or the owner: group or others may write it.
base::Error Guarded(const struct stat& st, uid_t owner, const std::string& path) {
  if (st.st_uid != 0 && st.st_uid != owner)
    return base::Error(path + ": owned by uid " + std::to_string(st.st_uid) + ", must be root or the service user");
  if (st.st_mode & 022) return base::Error(path + ": writable by group or others");
  return {};
}

}  // namespace

base::Error UpdateKeys::Add(const std::string& pem, const std::string& name) {
  // The BIO reads straight from pem without copying it, so pem must stay unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return base::Error(name + ": cannot read");
  EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!k) return base::Error(name + ": not a PEM public key");
  // The key is still a raw pointer here and has to be freed by hand; once stored in a Key below,
  // its destructor does that.
  if (EVP_PKEY_id(k) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(k);
    return base::Error(name + ": not an ed25519 key");
  }
  auto key = std::make_unique<Key>();
  key->name = name;
  key->pkey = k;
  keys_.push_back(std::move(key));
  return {};
}

base::Result<std::shared_ptr<const UpdateKeys>> UpdateKeys::Load(const std::string& dir, uid_t owner) {
  using R = base::Result<std::shared_ptr<const UpdateKeys>>;
  auto keys = std::make_shared<UpdateKeys>();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // Only a folder that does not exist means "no keys"; any other stat failure is an error, so an
    // unreadable folder does not switch signatures off.
    if (errno == ENOENT) return R{keys, {}};
    return R{nullptr, base::Error(base::ErrnoText("stat " + dir, errno))};
  }
  if (!S_ISDIR(st.st_mode)) return R{nullptr, base::Error(dir + ": not a folder")};
  if (auto err = Guarded(st, owner, dir)) return R{nullptr, err};
  DIR* d = ::opendir(dir.c_str());
  if (!d) return R{nullptr, base::Error(base::ErrnoText("open " + dir, errno))};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.ends_with(".pem")) names.push_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the order of trial, and which bad key is reported
  // first, the same on each run.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string path = dir + "/" + n;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return R{nullptr, base::Error(base::ErrnoText("open " + path, errno))};
    struct stat fs {};
    base::Error err;
    if (::fstat(fd, &fs) != 0) {
      err = base::Error(base::ErrnoText("stat " + path, errno));
    } else if (!S_ISREG(fs.st_mode)) {
      err = base::Error(path + ": not a regular file");
    } else if (fs.st_size > 64 * 1024) {
      err = base::Error(path + ": too large for a public key");
    } else {
      err = Guarded(fs, owner, path);
    }
    std::string pem;
    char buf[4096];
    while (!err) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) err = base::Error(base::ErrnoText("read " + path, errno));
      if (r <= 0) break;
      pem.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    if (!err) err = keys->Add(pem, path);
    // One bad file rejects the whole set, including keys already added.
    if (err) return R{nullptr, err};
  }
  return R{keys, {}};
}

base::Error UpdateKeys::VerifyFile(const std::string& path, const std::string& signature) const {
  if (keys_.empty()) return base::Error("no update key installed");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error(base::ErrnoText("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    base::Error e(base::ErrnoText("stat " + path, errno));
    ::close(fd);
    return e;
  }
  // ed25519 signs the message whole, so the file is mapped rather than read into memory.
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file keeps this non-null pointer and is verified
  // with size 0.
  const unsigned char* data = reinterpret_cast<const unsigned char*>("");
  void* map = nullptr;
  if (size > 0) {
    map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      base::Error e(base::ErrnoText("map " + path, errno));
      ::close(fd);
      return e;
    }
    data = static_cast<const unsigned char*>(map);
  }
  ::close(fd);
  // The mapping outlives the closed descriptor, but it must stay in place until VerifyData
  // returns.
  base::Error err = VerifyData(data, size, signature);
  if (map) ::munmap(map, size);
  return err;
}

base::Error UpdateKeys::VerifyData(const unsigned char* data, size_t size, const std::string& signature) const {
  if (keys_.empty()) return base::Error("no update key installed");
  bool ok = false;
  for (const auto& k : keys_) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Without a context ok stays false, so running out of memory ends in a refusal.
    if (!ctx) break;
    // No digest is named because ed25519 does its own hashing, which also requires the one-shot
    // EVP_DigestVerify. Only a return of 1 counts as verified, as failures can be 0 or negative.
    // Each key gets a fresh context, so a failed attempt leaves no state for the next.
    if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k->pkey) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), data, size) ==
            1) {
      ok = true;
    }
    EVP_MD_CTX_free(ctx);
    if (ok) break;
  }
  if (!ok) return base::Error("signature does not verify with any installed key");
  return {};
}

}  // namespace security
