#include "control/csv.h"

#include <cstdint>

namespace control::csv {
namespace {

constexpr const char* kErrBareQuote = "bare \" in non-quoted-field";
constexpr const char* kErrQuote = "extraneous or missing \" in quoted-field";
constexpr const char* kErrFieldCount = "wrong number of fields";

// The first code point of a UTF-8 text, or -1 when it does not start with a valid sequence.
std::int32_t FirstRune(std::string_view s) {
  if (s.empty()) return -1;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return c;
  size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (n == 0 || n > 4 || s.size() < n) return -1;
  std::int32_t r = c & (0x7f >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return -1;
    r = (r << 6) | (b(i) & 0x3f);
  }
  return r;
}

// The Unicode white-space set (Latin-1 spaces and the Z category's spaces and separators).
bool IsSpace(std::int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200a;
  }
}

bool NeedsQuotes(const std::string& f) {
  if (f.empty()) return false;
  if (f.find_first_of(",\"\r\n") != std::string::npos) return true;
  return IsSpace(FirstRune(f));
}

base::Error ParseError(int recordLine, int line, size_t column, const char* what) {
  if (recordLine != line) {
    return base::Error("record on line " + std::to_string(recordLine) + "; parse error on line " +
                       std::to_string(line) + ", column " + std::to_string(column) + ": " + what);
  }
  return base::Error("parse error on line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                     what);
}

size_t LengthNL(std::string_view l) {
  return !l.empty() && l.back() == '\n' ? 1 : 0;
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // The next record; false at the end of the text. err is set on a fault.
  bool Next(Record& rec, base::Error& err) {
    rec.clear();
    std::string_view line;
    for (;;) {
      if (!ReadLine(line)) return false;
      if (line.size() != LengthNL(line)) break;  // an empty line
    }
    const int recLine = numLine_;
    int posLine = numLine_;
    size_t col = 1;
    for (;;) {
      if (line.empty() || line[0] != '"') {
        size_t i = line.find(',');
        std::string_view field =
            i == std::string_view::npos ? line.substr(0, line.size() - LengthNL(line)) : line.substr(0, i);
        if (size_t j = field.find('"'); j != std::string_view::npos) {
          err = ParseError(recLine, numLine_, col + j, kErrBareQuote);
          return true;
        }
        rec.emplace_back(field);
        if (i == std::string_view::npos) break;
        line.remove_prefix(i + 1);
        col += i + 1;
        continue;
      }
      // A quoted field, possibly over several lines.
      std::string field;
      line.remove_prefix(1);
      col += 1;
      bool fieldDone = false, recordDone = false;
      while (!fieldDone) {
        size_t i = line.find('"');
        if (i != std::string_view::npos) {
          field.append(line.substr(0, i));
          line.remove_prefix(i + 1);
          col += i + 1;
          if (!line.empty() && line[0] == '"') {
            field += '"';
            line.remove_prefix(1);
            col += 1;
          } else if (!line.empty() && line[0] == ',') {
            line.remove_prefix(1);
            col += 1;
            fieldDone = true;
          } else if (line.size() == LengthNL(line)) {
            fieldDone = recordDone = true;
          } else {
            err = ParseError(recLine, numLine_, col - 1, kErrQuote);
            return true;
          }
        } else if (!line.empty()) {
          field.append(line);
          col += line.size();
          std::string_view next;
          if (!ReadLine(next)) next = {};
          line = next;
          if (!line.empty()) {
            ++posLine;
            col = 1;
          }
        } else {
          err = ParseError(recLine, posLine, col, kErrQuote);
          return true;
        }
      }
      rec.push_back(std::move(field));
      if (recordDone) break;
    }
    if (fields_ < 0) {
      fields_ = static_cast<long>(rec.size());
    } else if (static_cast<long>(rec.size()) != fields_) {
      err = base::Error("record on line " + std::to_string(recLine) + ": " + kErrFieldCount);
    }
    return true;
  }

 private:
  // One line with its "\n" ("\r\n" made "\n"; a lone "\r" at the very end dropped).
  bool ReadLine(std::string_view& line) {
    if (pos_ >= in_.size()) return false;
    size_t nl = in_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? in_.size() : nl + 1;
    std::string_view l = in_.substr(pos_, end - pos_);
    pos_ = end;
    ++numLine_;
    if (nl == std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() >= 2 && l[l.size() - 2] == '\r' && l.back() == '\n') {
      // Keep a view: the "\r" is replaced by skipping it, the "\n" stays.
      crlf_.assign(l.substr(0, l.size() - 2));
      crlf_ += '\n';
      l = crlf_;
    }
    line = l;
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  int numLine_ = 0;
  long fields_ = -1;
  std::string crlf_;
};

}  // namespace

std::string Encode(const Record& record) {
  std::string out;
  for (size_t i = 0; i < record.size(); ++i) {
    if (i) out += ',';
    const std::string& f = record[i];
    if (!NeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (size_t i = 0; i < f.size(); ++i) {
      // A reader ends a line at "\r\n" and keeps only its "\n": a field cannot hold "\r" before a
      // line feed, so such "\r"s are left out here and the field reads back as written.
      if (f[i] == '\r') {
        size_t j = f.find_first_not_of('\r', i);
        if (j != std::string::npos && f[j] == '\n') {
          i = j - 1;
          continue;
        }
      }
      if (f[i] == '"') out += '"';
      out += f[i];
    }
    out += '"';
  }
  out += '\n';
  return out;
}

base::Result<std::vector<Record>> ReadAll(std::string_view text) {
  base::Result<std::vector<Record>> r;
  Reader reader(text);
  Record rec;
  base::Error err;
  while (reader.Next(rec, err)) {
    if (err) {
      r.value.clear();
      r.err = err;
      return r;
    }
    r.value.push_back(rec);
  }
  return r;
}

}  // namespace control::csv
