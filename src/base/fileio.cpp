/*
 * Wraps POSIX file calls so that a failure comes back as an Error naming the operation and the
 * path. WriteFileAtomic builds on the other helpers: it fills and syncs a temporary file, renames
 * it over the target and then syncs the folder. That order is what protects the old content until
 * the new one is on disk.
 */
#include "base/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

Error PathError(const char* op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::string(op) + " " + path + ": " + text);
}

std::string Folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Without the trimming, "a/b/" would give "a/b" as its own parent.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Parents are made first, from the top down; the recursion stops at an existing folder, a bare
  // name or an entry directly under the root.
  if (size_t slash = trimmed.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(trimmed.substr(0, slash), mode)) return e;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have created the folder since the first check, which counts as success.
    // The errno of mkdir is saved above because this stat can overwrite it.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", trimmed, err);
  }
  return {};
}

Error WriteAll(int fd, const std::string& data, const std::string& path) {
  return WriteAll(fd, data.data(), data.size(), path);
}

Error WriteAll(int fd, const void* data, std::size_t n, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  size_t left = n;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Error SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", folder, errno);
  Error e;
  if (::fsync(fd) != 0) e = PathError("sync", folder, errno);
  ::close(fd);
  return e;
}

Error CloseChecked(int fd, const std::string& path) {
  // On Linux the descriptor is already released when close is interrupted, so EINTR is not an
  // error and the call must not be repeated.
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", path, errno);
  return {};
}

Error WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  // The temporary file sits beside the target because rename cannot cross file systems.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", tmp, errno);
  Error e = WriteAll(fd, data, tmp);
  // Data must reach the disk before the rename, or a power cut could leave the new name on an
  // incomplete file.
  if (!e && ::fsync(fd) != 0) e = PathError("sync", tmp, errno);
  // The close runs even after a failure, but the first error is the one kept.
  if (Error c = CloseChecked(fd, tmp); !e) e = c;
  if (!e && ::rename(tmp.c_str(), path.c_str()) != 0) e = PathError("rename", tmp, errno);
  if (e) {
    ::unlink(tmp.c_str());
    return e;
  }
  // An error from here means the new content is already in place, though its folder entry may not
  // survive a power cut.
  return SyncFolder(Folder(path));
}

Result<std::string> ReadFileBounded(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", PathError("open", path, errno)};
  std::string text;
  Error e;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = PathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    // Counts the bytes actually read, so a file that grows meanwhile is still bounded. With a
    // limit of 100, 100 bytes pass and 101 are refused.
    if (text.size() + static_cast<size_t>(n) > limit) {
      e = Error("read " + path + ": file larger than " + std::to_string(limit) + " bytes");
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (e) return {"", e};
  return {std::move(text), {}};
}

}  // namespace base
