// Named, levelled logger: coloured lines on the console, plain lines appended to the day's file.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/gofmt.h"

namespace logger {

enum Style : int {
  StyleFontNone = 0,
  StyleFontBold = 1,
  StyleFontComment = 2,
  StyleFontItalic = 3,
  StyleFontUnderline = 4,
  StyleFgBlack = 30,
  StyleFgRed = 31,
  StyleFgGreen = 32,
  StyleFgYellow = 33,
  StyleFgBlue = 34,
  StyleFgMagenta = 35,
  StyleFgCyan = 36,
  StyleFgWhite = 37,
  StyleFgDefault = 39,
  StyleBgBlack = 40,
  StyleBgRed = 41,
  StyleBgGreen = 42,
  StyleBgYellow = 43,
  StyleBgBlue = 44,
  StyleBgMagenta = 45,
  StyleBgCyan = 46,
  StyleBgWhite = 47,
  StyleBgDefault = 49,
};

enum class Level { Info, Warn, Error, Debug, Panic, Fatal };

// "[INFO ] " and its kin, 8 characters each.
const char* LevelLabel(Level l);

// "TAG" padded with blanks to 7 characters when it is 6 or shorter, then bracketed.
std::string PadTag(std::string_view tag);

namespace detail {

// A string literal is the program's own fixed text and keeps its layout; every other text (a
// std::string, a view, a pointer, an error, a record) may hold outside bytes and goes through
// base::LogSafe, so no value can end a record or grow it without bound.
template <class A>
base::FmtArg LogArg(const A& a) {
  base::FmtArg f = base::MakeFmtArg(a);
  constexpr bool literal = std::is_array_v<A> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<A>>, char>;
  f.outside = !literal;
  return f;
}

}  // namespace detail

class LoggerSync {
 public:
  LoggerSync(std::string_view tag, bool debugMode);
  ~LoggerSync();
  LoggerSync(const LoggerSync&) = delete;
  LoggerSync& operator=(const LoggerSync&) = delete;

  // Turns file output on: folder path, file "<local date>:<objectName>.txt" fixed now.
  void SetWriteFilesEnable(const std::string& path, const std::string& objectName);

  void SetDefaultStyle();
  void SetInfoStyle(std::initializer_list<int> codes);
  void SetWarnStyle(std::initializer_list<int> codes);
  void SetErrorStyle(std::initializer_list<int> codes);
  void SetDebugStyle(std::initializer_list<int> codes);
  void SetPanicStyle(std::initializer_list<int> codes);
  void SetFatalStyle(std::initializer_list<int> codes);

  template <class... A>
  void Info(const A&... a) {
    Write(Level::Info, base::JoinArgs({detail::LogArg(a)...}));
  }
  template <class... A>
  void Warn(const A&... a) {
    Write(Level::Warn, base::JoinArgs({detail::LogArg(a)...}));
  }
  template <class... A>
  void Error(const A&... a) {
    Write(Level::Error, base::JoinArgs({detail::LogArg(a)...}));
  }
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) {
    FatalLine(base::JoinArgs({detail::LogArg(a)...}));
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) {
    Write(Level::Info, base::FormatArgs(f, {detail::LogArg(a)...}));
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) {
    Write(Level::Warn, base::FormatArgs(f, {detail::LogArg(a)...}));
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) {
    Write(Level::Error, base::FormatArgs(f, {detail::LogArg(a)...}));
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) {
    FatalLine(base::FormatArgs(f, {detail::LogArg(a)...}));
  }

  // A formatted message at a level chosen at run time, values made safe as above.
  template <class... A>
  void Logf(Level level, std::string_view f, const A&... a) {
    Write(level, base::FormatArgs(f, {detail::LogArg(a)...}));
  }

  // One finished message at a level: the file line and the console line. The message is written
  // as it is; the forms above make outside values safe first.
  void Write(Level level, const std::string& message);

  const std::string& Tag() const { return tag_; }
  bool DebugEnabled() const { return enDebug_; }
  bool WriteFileEnabled() const;
  std::string FileName() const;
  std::string Path() const;

 private:
  [[noreturn]] void FatalLine(const std::string& message);
  std::vector<int>& StyleOf(Level l);

  const std::string tag_;
  const bool enDebug_;
  mutable std::mutex mu_;  // guards the settings below, never held across a write
  std::vector<int> infoStyle_, warnStyle_, errorStyle_, debugStyle_, panicStyle_, fatalStyle_;
  bool writeFileEnable_ = false;
  std::string objectName_;
  int fd_ = -1;
  std::string fileName_;
  std::string path_;
};

std::unique_ptr<LoggerSync> NewSync(std::string_view tag, bool debugMode);

// Writes one line to standard output in a single call, so lines never tear.
void ConsoleWrite(const std::string& line);

// Makes every open log file durable (used by the process-exit path).
void SyncAllFiles();

}  // namespace logger
