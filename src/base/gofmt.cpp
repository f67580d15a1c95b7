/*
 * Turns type-erased values into text for log lines and wire messages. FormatArgs walks the format
 * string, collects flags, width and precision into a Spec and hands each verb with its argument to
 * FormatOne, which falls back to DefaultText when the verb does not suit the value. JoinArgs does
 * without a format and concatenates default forms. In both, texts marked as outside pass through
 * LogSafe after they are formatted. Mistakes in a format string show up as "%!" markers in the
 * output instead of failing.
 */
#include "base/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace base {
namespace {

// Gets the digits and the exponent from to_chars, then places the decimal point itself, so the
// switch between plain and exponent form depends on the limits below and not on the library.
std::string FloatShortest(double d, bool f32 = false) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // The shortest digits that read back as the value, at the value's own precision.
  auto r = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), std::chars_format::scientific)
               : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci is like -1.2345e+03: split mantissa digits and exponent.
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  std::string mant = sci.substr(0, epos);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  // Plain notation covers exponents from -4 to 20: 0.0001 stays as it is and 0.00001 becomes
  // "1e-05", while 1e21 becomes "1e+21".
  if (exp < -4 || exp >= 21) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (exp < 0) {
    // For 0.0012 the digits are "12" and the exponent is -3, so two zeros go in between.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    // 1234.5 has digits "12345" and exponent 3, so four digits stand before the point. 1200 has
    // only "12" and gets two zeros appended.
    auto intLen = static_cast<size_t>(exp + 1);
    if (digits.size() <= intLen) {
      out = digits + std::string(intLen - digits.size(), '0');
    } else {
      out = digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  }
  return neg ? "-" + out : out;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Taken as unsigned so that bytes from 0x80 up do not count as below 0x20; they are copied
  // unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A width or precision of -1 means that none was given, which differs from a precision of 0.
struct Spec {
  bool minus = false, zero = false, plus = false, space = false, sharp = false;
  int width = -1, prec = -1;
};

// Width counts bytes, not characters, and never shortens the text.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t fill = static_cast<size_t>(sp.width) - s.size();
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    // Zeros go behind a sign: "-5" at width 5 becomes "-0005".
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.insert(at, std::string(fill, '0'));
  }
  return std::string(fill, ' ') + s;
}

// Expects the text of the magnitude, without a sign. A minus wins over the plus flag, and plus
// over the space flag.
std::string Signed(std::string s, bool negative, const Spec& sp) {
  if (negative) return "-" + s;
  if (sp.plus) return "+" + s;
  if (sp.space) return " " + s;
  return s;
}

// Returns from within the switch when verb and value fit; a break leads to the default text at the
// end, so %d with the text "abc" still prints "abc".
std::string FormatOne(char verb, const Spec& sp, const FmtArg& a) {
  const auto* str = std::get_if<std::string>(&a.v);
  const auto* i64 = std::get_if<std::int64_t>(&a.v);
  const auto* u64 = std::get_if<std::uint64_t>(&a.v);
  const auto* dbl = std::get_if<double>(&a.v);
  const auto* bln = std::get_if<bool>(&a.v);
  bool numeric = i64 || u64 || dbl;
  switch (verb) {
    case 'd':
      if (i64) {
        // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
        // magnitude does not fit the signed type.
        std::uint64_t mag = *i64 < 0 ? 0 - static_cast<std::uint64_t>(*i64) : static_cast<std::uint64_t>(*i64);
        return Pad(Signed(std::to_string(mag), *i64 < 0, sp), sp, true);
      }
      if (u64) return Pad(Signed(std::to_string(*u64), false, sp), sp, true);
      if (dbl) return Pad(Signed(FloatShortest(std::fabs(*dbl), a.f32), *dbl < 0, sp), sp, false);
      break;
    case 'x':
    case 'X': {
      const char* hex = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      std::string out;
      if (str) {
        for (unsigned char c : *str) {
          out += hex[c >> 4];
          out += hex[c & 15];
        }
        return Pad(out, sp, false);
      }
      if (i64 || u64) {
        bool neg = i64 && *i64 < 0;
        std::uint64_t v = u64 ? *u64 : (neg ? 0 - static_cast<std::uint64_t>(*i64) : static_cast<std::uint64_t>(*i64));
        // Runs at least once, so zero prints as "0" and not as an empty text.
        do {
          out.insert(out.begin(), hex[v & 15]);
          v >>= 4;
        } while (v);
        // Precision zeros come first, then the prefix, then the sign: -255 with %#.4x goes from
        // "ff" through "00ff" and "0x00ff" to "-0x00ff".
        if (sp.prec > static_cast<int>(out.size())) out.insert(0, static_cast<size_t>(sp.prec) - out.size(), '0');
        if (sp.sharp) out = (verb == 'x' ? "0x" : "0X") + out;
        return Pad(Signed(out, neg, sp), sp, true);
      }
      break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      if (numeric) {
        double d = dbl ? *dbl : i64 ? static_cast<double>(*i64) : static_cast<double>(*u64);
        if (verb == 'g' && sp.prec < 0) return Pad(Signed(FloatShortest(std::fabs(d), a.f32), d < 0, sp), sp, true);
        char fmtbuf[16];
        // Builds a C format such as "%.2f"; six decimals are the default when no precision is
        // given.
        std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", sp.prec < 0 ? 6 : sp.prec, verb == 'F' ? 'f' : verb);
        // The largest double with six decimals takes 316 characters; longer output from a large
        // precision is cut by snprintf.
        char buf[512];
        std::snprintf(buf, sizeof buf, fmtbuf, std::fabs(d));
        return Pad(Signed(buf, std::signbit(d), sp), sp, true);
      }
      break;
    case 't':
      if (bln) return Pad(*bln ? "true" : "false", sp, false);
      break;
    case 'q':
      if (str) return Pad(Quote(*str), sp, false);
      break;
    case 'c':
      if (i64 || u64) {
        std::uint64_t v = u64 ? *u64 : static_cast<std::uint64_t>(*i64);
        return Pad(std::string(1, static_cast<char>(v)), sp, false);
      }
      break;
    case 's':
    case 'v':
    default: break;
  }
  std::string text = DefaultText(a);
  // Precision shortens a text, counted in bytes: %.3s of "abcdef" gives "abc".
  if (str && sp.prec >= 0 && static_cast<size_t>(sp.prec) < text.size()) text.resize(static_cast<size_t>(sp.prec));
  if (dbl && verb == 'v' && sp.prec >= 0) return FormatOne('g', sp, a);
  return Pad(text, sp, numeric);
}

}  // namespace

std::string DefaultText(const FmtArg& a) {
  struct V {
    bool f32;
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t x) const { return std::to_string(x); }
    std::string operator()(std::uint64_t x) const { return std::to_string(x); }
    std::string operator()(double x) const { return FloatShortest(x, f32); }
    std::string operator()(bool x) const { return x ? "true" : "false"; }
  };
  // Each type the variant can hold has an exactly matching overload, so a bool prints as a word
  // and not as a number.
  return std::visit(V{a.f32}, a.v);
}

std::string LogSafe(std::string_view in) {
  std::string out;
  out.reserve(std::min(in.size(), kLogValuePrefix) + 24);
  size_t i = 0;
  auto hex = [&out](unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  // The limit is on the escaped output, not the input: 2000 line feeds stop after 512, at two
  // characters each. It is checked before each step, so the last character or escape may run
  // slightly past it.
  while (i < in.size() && out.size() < kLogValuePrefix) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f)
            hex(c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, then continuation bytes, no overlong
    // forms, no surrogates, nothing past U+10FFFF.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    // The mask keeps the payload bits of the lead byte, and each continuation byte adds six more:
    // C3 A9 gives 3, then 0xE9.
    std::uint32_t cp = len == 4 ? c & 0x07u : len == 3 ? c & 0x0fu : c & 0x1fu;
    bool ok = len != 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(in[i + k]);
      ok = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3fu);
    }
    if (ok) {
      // Smallest code point for each sequence length: C0 AF decodes to 0x2F, below 0x80, and is
      // refused as overlong.
      static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    }
    if (!ok) {
      // Only the lead byte is consumed, so the next one is examined afresh: C3 41 becomes "\xc3A".
      hex(c);
      ++i;
      continue;
    }
    // C1 controls (NEL among them) and the Unicode line and paragraph separators end lines too.
    if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(cp));
      out += b;
    } else {
      out.append(in.substr(i, len));
    }
    i += len;
  }
  // States the size of the whole input, not of the part left out.
  if (i < in.size()) out += "...(" + std::to_string(in.size()) + " bytes)";
  return out;
}

std::string FormatArgs(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order. For "%-8.3f" this loop takes the minus, then the width becomes
    // 8 and the precision 3.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-')
        sp.minus = true;
      else if (fl == '0')
        sp.zero = !sp.minus;
      else if (fl == '+')
        sp.plus = true;
      else if (fl == ' ')
        sp.space = true;
      else if (fl == '#')
        sp.sharp = true;
      else
        break;
    }
    auto number = [&](int& dst) {
      // A star takes the next argument as the number. An argument that is not a signed integer is
      // used up all the same and leaves the setting unchanged.
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size()) {
          if (auto* v = std::get_if<std::int64_t>(&args[argi].v)) dst = static_cast<int>(*v);
          ++argi;
        }
        return;
      }
      int n = 0;
      bool any = false;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = n * 10 + (f[i] - '0');
        ++i;
        any = true;
      }
      if (any) dst = n;
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.f" prints no decimals.
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    // A percent sign takes no argument, so the argument position must not move here.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // The escaping comes after the formatting, so the length limit covers padding and quotes too.
    // Escapes written by %q are plain characters by then and are not escaped twice.
    out += a.outside && a.IsText() ? LogSafe(FormatOne(verb, sp, a)) : FormatOne(verb, sp, a);
  }
  // Unused arguments are shown, not dropped: format "a" with 1 and "b" gives "a%!(EXTRA 1, b)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].outside ? LogSafe(DefaultText(args[k])) : DefaultText(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string JoinArgs(const std::vector<FmtArg>& args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    // The values "a", 1, 2, "b" join to "a1 2b": the blank keeps neighbouring numbers apart, while
    // texts bring their own spacing.
    if (k > 0 && !args[k - 1].IsText() && !args[k].IsText()) out += ' ';
    out += args[k].outside && args[k].IsText() ? LogSafe(DefaultText(args[k])) : DefaultText(args[k]);
  }
  return out;
}

}  // namespace base
