/*
 * Fetches update files over HTTP and checks what has landed on disk. Version files and signatures
 * are short, so they are held in memory through one bounded GET helper, while executables are
 * streamed into a file as they arrive. The other functions keep no state: they digest a file, look
 * it up, remove it or flush its folder. An installer downloads to a path, compares the digest with
 * the one from the version lines, and then has the signature checked over the same path.
 */
#include "maintenance/downloads.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/gofmt.h"
#include "base/strings.h"
#include "security/security_log.h"

namespace maintenance {
namespace {

std::string Errno(const std::string& what, const std::string& path) {
  // errno is read here, so call this straight after the failing call, before a close or unlink can
  // change it.
  return base::ErrnoText(what + " " + path, errno);
}

// Reads in blocks of 64 KiB, so memory use does not grow with the file; `md` selects the
// algorithm.
base::Result<std::string> FileDigest(const std::string& path, const EVP_MD* md) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, base::Error(Errno("open", path))};
  // The context frees itself on each return, but the descriptor is a plain int and has to be
  // closed by hand on each path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    ::close(fd);
    return {{}, base::Error("digest: cannot start")};
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is built before the close, which may overwrite errno.
      base::Error e(Errno("read", path));
      ::close(fd);
      return {{}, e};
    }
    // Zero bytes mean end of file, so an empty file yields the digest of no data and not an error.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xa7 gives indexes 10 and 7, so "a7". MD5's 16 bytes become 32
    // characters, SHA-256's 32 become 64.
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return {s, {}};
}

}  // namespace

Downloader::Downloader(DownloadLimits limits) : limits_(limits) {}

// A small file held in memory: a version file or a signature.
base::Result<api::HttpResponse> Downloader::GetSmall(const std::string& url, std::size_t bound) {
  api::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.maxAnswer = bound;
  req.connectLimit = limits_.connect;
  req.lowSpeedBytes = limits_.lowSpeedBytes;
  req.lowSpeedTime = limits_.lowSpeedTime;
  auto [resp, fail] = http_.Do(req);
  if (fail.err) return {{}, fail.err};
  // The status is not examined here; Get accepts any, Signature insists on 200.
  if (resp.tooLarge) return {{}, base::Error(api::TooLargeText(resp))};
  return {resp, {}};
}

base::Result<std::string> Downloader::Get(const std::string& url) {
  auto r = GetSmall(url, kVersionFileBound);
  if (r.err) return {{}, r.err};
  return {r.value.body, {}};
}

base::Result<std::string> Downloader::Signature(const std::string& url) {
  auto r = GetSmall(url, 4096);  // an ed25519 signature is 64 bytes
  if (r.err) return {{}, r.err};
  // Without this check the body of an error page would be handed on as a signature.
  if (r.value.status != 200) return {{}, base::Error(base::Sprintf("no signature: HTTP status %d", r.value.status))};
  return {r.value.body, {}};
}

base::Error CheckSignature(Downloader& download, const security::UpdateKeys* keys, const std::string& url,
                           const std::string& path, std::string* kept) {
  // A null pointer and an empty key set are treated alike, and no request is made.
  if (!keys || keys->Empty()) return {};
  const std::string sigUrl = url + security::kSignatureSuffix;
  auto sig = download.Signature(sigUrl);
  // A signature that cannot be fetched blocks the install just as one that does not verify.
  base::Error err = sig.err ? sig.err : keys->VerifyFile(path, sig.value);
  if (err) {
    security::Log().Warnf("signature check failed for %s (signature %s): %v; not installed", url, sigUrl, err.Text());
    return base::Error("signature check failed: " + err.Text());
  }
  if (kept) *kept = sig.value;
  return {};
}

base::Error Downloader::ToFile(const std::string& url, const std::string& path, unsigned mode) {
  // `mode` counts only when the file is new; an existing one is emptied and keeps its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Error(Errno("open", path));
  std::string writeErr;
  api::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.maxAnswer = kExecutableBound;
  req.connectLimit = limits_.connect;
  req.lowSpeedBytes = limits_.lowSpeedBytes;
  req.lowSpeedTime = limits_.lowSpeedTime;
  // write may take less than offered: of 16384 bytes it may take 10000, and the loop then offers
  // the remaining 6384.
  req.sink = [&](const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        writeErr = Errno("write", path);
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  auto [resp, fail] = http_.Do(req);
  base::Error err;
  // The local write error comes first, so a full disk is named as the cause even if the client
  // also reports a failure.
  if (!writeErr.empty()) {
    err = base::Error(writeErr);
  } else if (fail.err) {
    err = fail.err;
  } else if (resp.tooLarge) {
    err = base::Error(api::TooLargeText(resp));
  } else if (::fsync(fd) != 0) {
    err = base::Error(Errno("fsync", path));
  }
  // close can still report a delayed write error, but it must not hide an earlier one.
  if (::close(fd) != 0 && !err) err = base::Error(Errno("close", path));
  if (err) ::unlink(path.c_str());
  return err;
}

// Text after the last line feed counts as a line, even when empty: "1.2\nurl\n" gives three lines
// with an empty checksum, while "1.2\nurl" gives two and fails. Lines after the third are ignored.
base::Result<VersionLines> ParseVersionLines(const std::string& body, bool trim) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (lines.size() < 3) {
    size_t nl = body.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(body.substr(start));
      break;
    }
    lines.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() < 3) return {{}, base::Error("version.txt does not have enough lines, expected at least 3")};
  VersionLines v{lines[0], lines[1], lines[2]};
  if (trim) v = {base::TrimSpace(v.version), base::TrimSpace(v.url), base::TrimSpace(v.checksum)};
  return {v, {}};
}

base::Result<std::string> FileMD5(const std::string& path) {
  return FileDigest(path, EVP_md5());
}

base::Result<std::string> FileSHA256(const std::string& path) {
  return FileDigest(path, EVP_sha256());
}

base::Result<bool> FileExists(const std::string& dir, const std::string& name) {
  struct stat st {};
  const std::string path = dir + name;
  if (::stat(path.c_str(), &st) == 0) return {true, {}};
  // Any other failure, such as a folder that may not be searched, is an error, with the value
  // false as well.
  if (errno == ENOENT) return {false, {}};
  return {false, base::Error(Errno("stat", path))};
}

base::Error DeleteFile(const std::string& dir, const std::string& name) {
  const std::string path = dir + name;
  // Unlike in FileExists, a missing file is an error here.
  if (::unlink(path.c_str()) != 0) return base::Error(Errno("remove", path));
  return {};
}

base::Result<bool> OwnerExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {false, base::Error(Errno("stat", path))};
  return {(st.st_mode & S_IXUSR) != 0, {}};
}

base::Error SyncDir(const std::string& dir) {
  // An empty name stands for the current folder, since open fails on an empty path.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Error(Errno("open", dir));
  base::Error err;
  if (::fsync(fd) != 0) err = base::Error(Errno("fsync", dir));
  ::close(fd);
  return err;
}

}  // namespace maintenance
