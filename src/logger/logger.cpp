/*
 * Builds each log line once, appends it plain to the logger's file and prints it to standard
 * output in the colours of its level. Each logger's mu_ covers its settings, while one registry
 * shared by the loggers holds the open descriptors, so that SyncAllFiles can flush them before the
 * process ends. Write copies what it needs under mu_ and does its output after releasing it. Until
 * SetWriteFilesEnable has opened a file, lines go to the console alone.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/timetext.h"
#include "logger/exit.h"

namespace logger {
namespace {

// Never destroyed: loggers that are themselves function statics may outlive any other static.
std::mutex& RegistryMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<int>& Registry() {
  static auto* fds = new std::set<int>;
  return *fds;
}

void WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal may interrupt the write before anything is taken, so it is retried; after another
      // error the rest is dropped silently.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// One line in one append write. A full disk may take only the front of it: that piece is cut
// off again, so the file never holds a torn line that the next one would run into. The cut is
// made only while the piece is still the file's end, never over another handle's line.
void AppendLine(int fd, const std::string& line) {
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<size_t>(n) == line.size()) return;
  // After an append, this handle's offset is the end of what it wrote. If 20 bytes of a 50-byte
  // line land in a 1000-byte file, end and size are both 1020 and the cut restores 1000. If
  // another handle has since added 30, the size is 1050 and the piece stays.
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (end >= n && ::fstat(fd, &st) == 0 && st.st_size == end) (void)!::ftruncate(fd, end - n);
}

std::string ErrnoText(int err) {
  return std::strerror(err);
}

}  // namespace

const char* LevelLabel(Level l) {
  switch (l) {
    case Level::Info: return "[INFO ] ";
    case Level::Warn: return "[WARN ] ";
    case Level::Error: return "[ERROR] ";
    case Level::Debug: return "[DEBUG] ";
    case Level::Panic: return "[PANIC] ";
    case Level::Fatal: return "[FATAL] ";
  }
  return "";
}

std::string PadTag(std::string_view tag) {
  std::string t(tag);
  // "MAIN" becomes "[MAIN   ]"; a tag of seven or more characters is kept whole.
  if (t.size() <= 6) t.resize(7, ' ');
  return "[" + t + "]";
}

void ConsoleWrite(const std::string& line) {
  static auto* m = new std::mutex;
  // WriteAll may need several writes for one line, and the lock keeps other threads' lines from
  // getting between them.
  std::lock_guard<std::mutex> lk(*m);
  WriteAll(STDOUT_FILENO, line);
}

void SyncAllFiles() {
  // Held through the syncs, because descriptors are closed under this same mutex and a closed
  // number could be reused for another file.
  std::lock_guard<std::mutex> lk(RegistryMutex());
  for (int fd : Registry()) ::fsync(fd);
}

LoggerSync::LoggerSync(std::string_view tag, bool debugMode) : tag_(PadTag(tag)), enDebug_(debugMode) {}

LoggerSync::~LoggerSync() {
  if (fd_ >= 0) {
    std::lock_guard<std::mutex> lk(RegistryMutex());
    Registry().erase(fd_);
    ::close(fd_);
  }
}

std::unique_ptr<LoggerSync> NewSync(std::string_view tag, bool debugMode) {
  return std::make_unique<LoggerSync>(tag, debugMode);
}

void LoggerSync::SetWriteFilesEnable(const std::string& path, const std::string& objectName) {
  std::string fileName = base::LocalDateText(std::chrono::system_clock::now()) + ":" + objectName + ".txt";
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // A failure here is only reported; the open below then fails and reports as well, leaving the
  // logger on the console.
  if (ec) ConsoleWrite("Error creating directory: " + ec.message() + "\n");
  std::string full = path + "/" + fileName;
  int fd = -1;
  struct stat st {};
  bool exists = ::stat(full.c_str(), &st) == 0;
  bool created = exists;
  if (!exists) {
    // This handle only creates the file, with 0666 reduced by the umask; writing uses the append
    // handle opened below.
    int c = ::open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (c < 0) {
      ConsoleWrite("Error creating file: open " + full + ": " + ErrnoText(errno) + "\n");
    } else {
      ::close(c);
      created = true;
    }
  }
  if (created) {
    // O_APPEND puts each write at the current end of the file, even when several handles have it
    // open.
    fd = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) ConsoleWrite("Error opening file: open " + full + ": " + ErrnoText(errno) + "\n");
  }
  int old = -1;
  {
    std::lock_guard<std::mutex> lk(mu_);
    objectName_ = objectName;
    fileName_ = fileName;
    path_ = path;
    // This records the request, not its success: it is true even when fd is -1, which is why Write
    // tests both.
    writeFileEnable_ = true;
    old = fd_;
    fd_ = fd;
  }
  std::lock_guard<std::mutex> lk(RegistryMutex());
  if (old >= 0) {
    Registry().erase(old);
    ::close(old);
  }
  if (fd >= 0) Registry().insert(fd);
}

// The reference points into this logger's own settings, so callers hold mu_ for as long as they
// use it.
std::vector<int>& LoggerSync::StyleOf(Level l) {
  switch (l) {
    case Level::Info: return infoStyle_;
    case Level::Warn: return warnStyle_;
    case Level::Error: return errorStyle_;
    case Level::Debug: return debugStyle_;
    case Level::Panic: return panicStyle_;
    case Level::Fatal: return fatalStyle_;
  }
  return infoStyle_;
}

void LoggerSync::SetDefaultStyle() {
  std::lock_guard<std::mutex> lk(mu_);
  // Codes are added, not replaced. SetErrorStyle with 32 after this gives "31;32", where the later
  // colour wins on the terminal.
  infoStyle_.push_back(StyleFgWhite);
  warnStyle_.push_back(StyleFgYellow);
  errorStyle_.push_back(StyleFgRed);
  debugStyle_.insert(debugStyle_.end(), {StyleFontItalic, StyleFontComment});
  panicStyle_.insert(panicStyle_.end(), {StyleFontBold, StyleFgBlack, StyleBgMagenta});
  fatalStyle_.insert(fatalStyle_.end(), {StyleFontBold, StyleFgBlack, StyleBgRed});
}

#define MANLESS_STYLE_SETTER(Name, Lvl)                     \
  void LoggerSync::Name(std::initializer_list<int> codes) { \
    std::lock_guard<std::mutex> lk(mu_);                    \
    auto& s = StyleOf(Level::Lvl);                          \
    s.insert(s.end(), codes.begin(), codes.end());          \
  }
MANLESS_STYLE_SETTER(SetInfoStyle, Info)
MANLESS_STYLE_SETTER(SetWarnStyle, Warn)
MANLESS_STYLE_SETTER(SetErrorStyle, Error)
MANLESS_STYLE_SETTER(SetDebugStyle, Debug)
MANLESS_STYLE_SETTER(SetPanicStyle, Panic)
MANLESS_STYLE_SETTER(SetFatalStyle, Fatal)
#undef MANLESS_STYLE_SETTER

bool LoggerSync::WriteFileEnabled() const {
  std::lock_guard<std::mutex> lk(mu_);
  return writeFileEnable_;
}
std::string LoggerSync::FileName() const {
  // Returned as a copy made under the lock, since SetWriteFilesEnable may replace the string at
  // any time.
  std::lock_guard<std::mutex> lk(mu_);
  return fileName_;
}
std::string LoggerSync::Path() const {
  std::lock_guard<std::mutex> lk(mu_);
  return path_;
}

void LoggerSync::Write(Level level, const std::string& message) {
  std::string line =
      "[" + base::LogTimeText(std::chrono::system_clock::now()) + "] " + LevelLabel(level) + tag_ + ": " + message;
  std::string open = "\x1b[";
  int fd;
  bool toFile;
  {
    std::lock_guard<std::mutex> lk(mu_);
    toFile = writeFileEnable_;
    fd = fd_;
    // The default panic style gives "\x1b[1;30;45m"; a level without codes gives "\x1b[m", a plain
    // reset.
    const auto& codes = StyleOf(level);
    for (size_t i = 0; i < codes.size(); ++i) {
      if (i) open += ';';
      open += std::to_string(codes[i]);
    }
  }
  if (toFile && fd >= 0) {
    // One write per line on an append handle: concurrent lines never tear.
    AppendLine(fd, line + "\n");
  }
  // The reset comes before the line feed, so a background colour does not run into the next line.
  ConsoleWrite(open + "m" + line + "\x1b[0m\n");
}

void LoggerSync::FatalLine(const std::string& message) {
  // Written before the exit, so that the sync in ExitProcess covers this line too.
  Write(Level::Fatal, message);
  ExitProcess(1);
}

}  // namespace logger
