/*
 * Installs a downloaded front-end from the spool, with file and folder handling built to give the
 * service user no say in what root writes. InstallFrontEnd reads each spool file whole through
 * ReadSpool, checks those bytes in memory, and writes the same bytes out through Replace, so a
 * spool file swapped after the check changes nothing. Folders are held as open descriptors and
 * files are opened relative to them, which keeps later steps in the folder that was checked. The
 * order is keys, spool, front-end folder, unit file, commands. A refused file does not stop the
 * other one or the unit; its error is kept and returned at the end.
 */
#include "security/frontend_install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/gofmt.h"
#include "base/strings.h"
#include "security/security_log.h"
#include "security/update_keys.h"

extern char** environ;

namespace security {
namespace {

// The bounds keep a spool file from filling memory, since files are read whole. 512u << 20 is
// 536,870,912 bytes, for the executable and the script; 16u << 10 is 16,384 bytes, for the
// checksum, the signatures and the unit file.
constexpr size_t kMaxExecutable = 512u << 20;
constexpr size_t kMaxSmall = 16u << 10;

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is left at -1, so that its destructor does not close the descriptor that has moved
  // here.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  // Swapping hands the old descriptor to the source, whose destructor closes it later.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
};

// Reads errno at the time of the call, so it must come before any clean-up that could change it;
// Replace builds its error before it unlinks for this reason.
base::Error Errno(const std::string& what) {
  return base::Error(base::ErrnoText(what, errno));
}

// A folder opened without following a link at its last step.
base::Result<Fd> OpenDir(int at, const std::string& name) {
  // O_NOFOLLOW guards the last component of name alone; links in earlier components are still
  // followed. FrontEndDir therefore opens the steps below the home folder one at a time.
  Fd d(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0) return {{}, Errno("open folder " + name)};
  return {std::move(d), {}};
}

// A file of the spool: a regular file of the service user's (a link, a device, a FIFO or a file of
// someone else, such as a hard link to a secret, is refused), read whole.
base::Result<std::string> ReadSpool(int dir, const char* name, uid_t owner, size_t bound, bool* missing) {
  *missing = false;
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; the fstat
  // below then refuses it. The checks use the open descriptor and not the name, so they hold for
  // the very file that is read.
  Fd f(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) {
    // Absence is reported apart from other failures because the caller skips a missing executable
    // or script, while a missing checksum or signature is a refusal.
    if (errno == ENOENT) {
      *missing = true;
      return {{}, base::Error(std::string(name) + " missing")};
    }
    return {{}, Errno(std::string("open ") + name)};
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return {{}, Errno(std::string("stat ") + name)};
  if (!S_ISREG(st.st_mode)) return {{}, base::Error(std::string(name) + " is not a regular file")};
  if (st.st_uid != owner && st.st_uid != 0) return {{}, base::Error(std::string(name) + " has another owner")};
  if (st.st_nlink != 1) return {{}, base::Error(std::string(name) + " has other names (a hard link)")};
  // Checked before the resize, so an oversized file costs no memory.
  if (static_cast<size_t>(st.st_size) > bound) return {{}, base::Error(std::string(name) + " is too large")};
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(f.fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {{}, Errno(std::string("read ") + name)};
    got += static_cast<size_t>(n);
  }
  return {std::move(data), {}};
}

// Gives 64 lower-case digits, high half of each byte first: the byte 0xaf becomes "af". The
// comparison with the checksum file is exact, so upper-case digits there would not match.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// A string of nothing but white space becomes empty: find_last_not_of gives npos, npos + 1 wraps
// to 0, and the first erase removes everything.
std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(s.find_last_not_of(ws) + 1);
  s.erase(0, s.find_first_not_of(ws));
  return s;
}

// Writes `name` in the folder `dir` (a root-owned one) through a new file renamed over it.
base::Error Replace(int dir, const std::string& name, const std::string& data, mode_t mode) {
  // The new file sits in the same folder as its target, so the rename stays within one file system
  // and replaces the old file in one step. For start.sh it is ".start.sh.new". A leftover from an
  // interrupted run is removed first, because O_EXCL would fail on it.
  const std::string tmp = "." + name + ".new";
  ::unlinkat(dir, tmp.c_str(), 0);
  Fd f(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (f.fd < 0) return Errno("create " + tmp);
  size_t put = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. On an error
  // the half-written file is removed and the installed one stays as it was.
  while (put < data.size()) {
    ssize_t n = ::write(f.fd, data.data() + put, data.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::Error e = Errno("write " + tmp);
      ::unlinkat(dir, tmp.c_str(), 0);
      return e;
    }
    put += static_cast<size_t>(n);
  }
  // The mode is set again because the umask may have narrowed it at creation. The data is synced
  // before the rename, so that after a crash the final name does not stand for a file whose
  // contents never reached the disk; the folder is synced afterwards for the rename itself.
  if (::fchmod(f.fd, mode) != 0 || ::fsync(f.fd) != 0 || ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    base::Error e = Errno("install " + name);
    ::unlinkat(dir, tmp.c_str(), 0);
    return e;
  }
  ::fsync(dir);
  return {};
}

// The front-end folder, root's and writable by root only: made when missing; one the service
// user owns or could write (the layout before this program) is moved aside, never written into.
base::Result<Fd> FrontEndDir(const std::string& root, const std::string& folder) {
  // Every step up to the service user's home belongs to root; from there on each is opened
  // without following a link.
  std::string path = root + folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // For "/home/kiv/Programs/kiv-frontend", with the trailing slash already gone, name is
  // "kiv-frontend" and parentPath is "/home/kiv/Programs". The second cut splits that into
  // "/home/kiv" and "Programs", which are opened in turn.
  const auto cut = path.rfind('/');
  const std::string name = path.substr(cut + 1), parentPath = path.substr(0, cut);
  const auto homeCut = parentPath.rfind('/');
  auto home = OpenDir(AT_FDCWD, parentPath.substr(0, homeCut));
  if (home.err) return {{}, home.err};
  auto parent = OpenDir(home.value.fd, parentPath.substr(homeCut + 1));
  if (parent.err) return {{}, parent.err};
  const int p = parent.value.fd;
  // Three rounds are enough for the longest path: one moves a wrong entry aside, the next makes
  // the folder, and the last opens and checks it. A folder just made is not taken on trust; it
  // passes through the same owner and mode check as an old one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto d = OpenDir(p, name);
    if (d.err) {
      // EEXIST is let through because OpenDir also fails on a link or a plain file at this name,
      // which the lstat-style check below then finds.
      if (::mkdirat(p, name.c_str(), 0755) != 0 && errno != EEXIST) return {{}, Errno("create " + path)};
      // A link where the folder belongs is not followed: it is moved aside below.
      struct stat lst {};
      if (::fstatat(p, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(lst.st_mode)) {
        const std::string aside = name + ".refused";
        ::unlinkat(p, aside.c_str(), 0);
        if (::renameat(p, name.c_str(), p, aside.c_str()) != 0) return {{}, Errno("move aside " + path)};
        Log().Warnf("front-end install: %s was not a folder (a link?); moved aside to %s", path, aside);
      }
      continue;
    }
    struct stat st {};
    if (::fstat(d.value.fd, &st) != 0) return {{}, Errno("stat " + path)};
    // The mask 022 picks the write bits of group and others: 0755 passes, 0775 leaves 020 and is
    // moved aside. The owner must be the user this process runs as, which is root on a gate.
    if (st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) return {std::move(d.value), {}};
    const std::string aside = name + ".old";
    if (::renameat(p, name.c_str(), p, aside.c_str()) != 0) return {{}, Errno("move aside " + path)};
    Log().Warnf("front-end install: %s was writable by others than root; moved aside to %s", path, aside);
  }
  return {{}, base::Error("cannot make " + path + " a folder of root's")};
}

base::Error Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The command is looked up in PATH and inherits this process's environment, so PATH has to be
  // settled before InstallFrontEnd is called. posix_spawnp returns its error code rather than
  // setting errno, hence rc in the message.
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return base::Error(base::ErrnoText("run " + argv[0], rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return base::Error(line + " failed");
  }
  return {};
}

}  // namespace

// The folder must end with a slash, since "start.sh" is appended directly. InstallFrontEnd
// compares this text byte for byte with the installed unit, so even a change of white space here
// rewrites the unit on the next run.
std::string FrontEndUnitText(const std::string& folder) {
  return "[Unit]\n\t\tDescription=Frontend service\n\t\tAfter=multi-user.target\n\t\t\n\t\t[Service]\n\t\t"
         "User=kiv\n\t\tGroup=kiv\n\t\tWorkingDirectory=" +
         folder + "\n\t\tExecStart=" + folder +
         "start.sh\n\t\tRestart=always\n\t\tRestartSec=3\n\t\t\n\t\t[Install]\n\t\tWantedBy=multi-user.target";
}

base::Error InstallFrontEnd(const FrontEndInstall& opts) {
  // The path constants start with a slash, so a root of "/sim/" becomes "/sim" and "/" becomes
  // empty.
  std::string root = opts.root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  auto refuse = [](const std::string& what, const base::Error& why) {
    Log().Warnf("front-end install refused %s: %s", what, why.Text());
    return base::Error(what + " refused: " + why.Text());
  };
  // Owner 0 means that keys must belong to root here. A bad key set refuses everything before the
  // spool is touched, rather than falling back to the checksum.
  auto keys = UpdateKeys::Load(root + kUpdateKeysDir, 0);
  if (keys.err) return refuse("every file", keys.err);
  const bool signedOnly = keys.value && !keys.value->Empty();

  // What the spool holds, checked before anything is installed.
  struct File {
    std::string name, data;
    bool present = false;
  };
  File binary{kSpoolBinary, {}, false}, script{kSpoolScript, {}, false};
  // Holds the first refusal while the rest of the run goes on; later refusals are only logged.
  base::Error result;
  {
    auto spool = OpenDir(AT_FDCWD, root + kFrontEndSpool);
    if (!spool.err) {
      struct stat st {};
      const int sd = spool.value.fd;
      if (::fstat(sd, &st) != 0 || (st.st_uid != opts.spoolOwner && st.st_uid != 0) || (st.st_mode & 022) != 0)
        return refuse(std::string("the spool folder ") + root + kFrontEndSpool,
                      base::Error("not the service user's own, or writable by others"));
      for (File* f : {&binary, &script}) {
        bool missing = false;
        auto data = ReadSpool(sd, f->name.c_str(), opts.spoolOwner, kMaxExecutable, &missing);
        if (missing) continue;
        base::Error why = data.err;
        // The checksum file covers the executable alone. It is checked before the signature, and a
        // missing or unreadable one refuses the executable.
        if (!why && f == &binary) {
          auto sum = ReadSpool(sd, kSpoolChecksum, opts.spoolOwner, kMaxSmall, &missing);
          if (sum.err) {
            why = sum.err;
          } else if (Trim(sum.value) != Sha256Hex(data.value)) {
            why = base::Error("SHA256 checksum " + Sha256Hex(data.value) + " is not the expected " + Trim(sum.value));
          }
        }
        if (!why && signedOnly) {
          const std::string sigName = f->name + kSignatureSuffix;
          auto sig = ReadSpool(sd, sigName.c_str(), opts.spoolOwner, kMaxSmall, &missing);
          why = sig.err ? sig.err
                        : keys.value->VerifyData(reinterpret_cast<const unsigned char*>(data.value.data()),
                                                 data.value.size(), sig.value);
          if (why) why = base::Error("signature check failed: " + why.Text());
        }
        // Taken or refused, it leaves the spool: the next download starts afresh.
        for (const std::string& n : {f->name, f->name + kSignatureSuffix}) ::unlinkat(sd, n.c_str(), 0);
        if (f == &binary) ::unlinkat(sd, kSpoolChecksum, 0);
        if (why) {
          if (!result) result = refuse(f->name, why);
          continue;
        }
        f->data = std::move(data.value);
        f->present = true;
      }
    } else if (errno != ENOENT) {
      return refuse(std::string("the spool folder ") + root + kFrontEndSpool, spool.err);
    }
  }

  const std::string folder = root + kFrontEndFolder;
  // The front-end folder is made or moved aside only when at least one file has passed its checks.
  if (binary.present || script.present) {
    auto dir = FrontEndDir(root, kFrontEndFolder);
    if (dir.err) return refuse("the front-end folder", dir.err);
    for (File* f : {&binary, &script}) {
      if (!f->present) continue;
      // A failed write ends the run here, before the unit file and the commands.
      if (auto err = Replace(dir.value.fd, f->name, f->data, 0755)) return err;
      Log().Infof("front-end install: installed %s%s (%d bytes, SHA256 %s%s)", folder, f->name, f->data.size(),
                  Sha256Hex(f->data), signedOnly ? ", signature verified" : "");
    }
  } else if (auto dir = OpenDir(AT_FDCWD, folder); !dir.err) {
    // Nothing new: the installed files stay executable (in root's folder only; the service
    // user's own files it can mend itself).
    struct stat st {};
    if (::fstat(dir.value.fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) {
      for (const char* name : {kSpoolBinary, kSpoolScript}) {
        Fd f(::openat(dir.value.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (f.fd >= 0 && ::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(f.fd, 0755);
      }
    }
  }

  // The unit: the template's text, whatever stands there now (root's folder: no link to fear,
  // and a link put there is replaced, not followed).
  auto unitDir = OpenDir(AT_FDCWD, root + kFrontEndUnitDir);
  if (unitDir.err) return unitDir.err;
  const std::string text = FrontEndUnitText(folder);
  bool missing = false;
  auto now = ReadSpool(unitDir.value.fd, kFrontEndUnit, 0, kMaxSmall, &missing);
  // A unit that is missing, a link, hard-linked or over the small bound makes ReadSpool fail and
  // is rewritten just like one with other text.
  if (now.err || now.value != text) {
    if (auto err = Replace(unitDir.value.fd, kFrontEndUnit, text, 0644)) return err;
    Log().Infof("front-end install: wrote %s/%s", root + kFrontEndUnitDir, kFrontEndUnit);
  }
  // The commands run in order on every run that gets this far, even with nothing new installed.
  // The first failure stops them and is returned in place of an earlier refusal, which is already
  // in the log.
  for (const auto& argv : opts.commands) {
    if (auto err = Run(argv)) return err;
  }
  return result;
}

}  // namespace security
