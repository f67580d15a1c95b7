// Formatting of values the way the log lines and wire texts are written: printf-style verbs
// (%v %s %d %t %f %x %X %q %c %%, with flags, width and precision) over type-erased arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base {

// One formatted argument. Texts are kept apart from other values because the plain log forms
// join them differently.
struct FmtArg {
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool> v;
  // A text from outside the program: written through LogSafe by the formatting below.
  bool outside = false;
  // A 32-bit float: its shortest form is the one that reads back as that float ("0.8").
  bool f32 = false;
  bool IsText() const { return std::holds_alternative<std::string>(v); }
};

// Longest part of one value a log line keeps; the rest is replaced by its length.
inline constexpr size_t kLogValuePrefix = 1024;

// A value made safe for one log record: line breaks, other control characters, bytes that are
// not UTF-8 and the Unicode line separators written as escapes ("\n", "\x00", "\u2028"), and a value
// longer than kLogValuePrefix cut to that prefix followed by "...(<n> bytes)".
std::string LogSafe(std::string_view value);

template <class T>
FmtArg MakeFmtArg(const T& x) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return FmtArg{x};
  } else if constexpr (std::is_same_v<D, char>) {
    return FmtArg{std::string(1, x)};
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return FmtArg{static_cast<std::int64_t>(x)};
  } else if constexpr (std::is_integral_v<D>) {
    return FmtArg{static_cast<std::uint64_t>(x)};
  } else if constexpr (std::is_enum_v<D>) {
    return FmtArg{static_cast<std::int64_t>(x)};
  } else if constexpr (std::is_same_v<D, float>) {
    FmtArg a{static_cast<double>(x)};
    a.f32 = true;
    return a;
  } else if constexpr (std::is_floating_point_v<D>) {
    return FmtArg{static_cast<double>(x)};
  } else if constexpr (std::is_same_v<D, Error>) {
    return FmtArg{x ? x.Text() : std::string("<nil>")};
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return FmtArg{std::string(std::string_view(x))};
  } else {
    return FmtArg{ToText(x)};  // found by argument-dependent lookup for our own records
  }
}

// The default text form of one value (%v).
std::string DefaultText(const FmtArg& a);

// printf-style formatting over already erased arguments.
std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args);

// The plain join: default forms concatenated, one blank only between two neighbouring
// values neither of which is a text.
std::string JoinArgs(const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  return FormatArgs(format, std::vector<FmtArg>{MakeFmtArg(a)...});
}

template <class... A>
std::string Sprint(const A&... a) {
  return JoinArgs(std::vector<FmtArg>{MakeFmtArg(a)...});
}

}  // namespace base
