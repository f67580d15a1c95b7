/*
 * Turns a request body into a typed record and turns records back into text for logs or JSON.
 * ParseBody checks the media type and nesting depth, repairs broken UTF-8 and parses under an
 * optional key filter; DecodeObject then fills the record from the resulting object. Each record's
 * Members function drives the work: it calls a visitor once per member, and Decoder, Printer and
 * Encoder are the visitors that read, log and write. A new member type therefore needs a matching
 * overload in every visitor its records are used with. Nothing mutable is shared between calls.
 */
#include "api/server_decode.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/gofmt.h"

namespace api::serverwire {

using nlohmann::json;

namespace {

// Longer member texts are shortened in request log lines.
constexpr size_t kLogValueMax = 256;
constexpr size_t kLogValuePrefix = 64;

// No caller nests more than two levels; deeper bodies are refused before they are built in memory.
constexpr int kMaxDepth = 32;

// Counts open brackets over the raw bytes, skipping those inside quoted texts, so "[[[" as a
// member's text adds no depth. With max 32 the 33rd open level ends the scan. Unbalanced closers
// may drive depth below zero; the parser rejects such a body at that point anyway.
bool NestsDeeperThan(const std::string& s, int max) {
  int depth = 0;
  bool inText = false, escaped = false;
  for (char c : s) {
    if (inText) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inText = false;
      }
      continue;
    }
    if (c == '"') {
      inText = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Drops the parameters, trims and lowercases: " Application/JSON; charset=utf-8" gives
// "application/json". Without a semicolon, find returns npos and substr keeps the whole text. The
// lambdas take unsigned char because the cctype functions are undefined for negative values.
std::string MediaType(const std::string& contentType) {
  std::string t = contentType.substr(0, contentType.find(';'));
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  t.erase(t.begin(), std::find_if(t.begin(), t.end(), notSpace));
  t.erase(std::find_if(t.rbegin(), t.rend(), notSpace).base(), t.end());
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

// nlohmann's texts begin with an internal id such as "[json.exception.parse_error.101] ".
std::string ParseErrorText(const std::string& what) {
  if (what.rfind("[json.exception.", 0) == 0) {
    auto end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

// Visitor that fills a record from obj. A failed member doesn't stop the walk: later members are
// still decoded, so after an error the record may be partly filled.
struct Decoder {
  json& obj;
  std::string prefix;
  base::Error err;

  // Null counts as absent, which lets callers leave the member at its default.
  json* find(const char* key) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Keeps the first failure only, first in the order of Members and not in that of the body.
  void fail(const char* key, const char* want, const json& got) {
    if (!err) {
      err = base::Error(base::Sprintf("cannot decode member %q: want %s, got %s", prefix + key, want, got.type_name()));
    }
  }

  void operator()(const char* key, std::string& s) {
    if (json* j = find(key)) {
      if (j->is_string()) {
        // Moves the text out of the parsed object to spare a copy of large images, so an object
        // can be decoded only once.
        s = std::move(j->get_ref<std::string&>());
      } else {
        fail(key, "a string", *j);
      }
    }
  }
  void operator()(const char* key, std::optional<std::string>& s) {
    if (json* j = find(key)) {
      if (j->is_string()) {
        s = std::move(j->get_ref<std::string&>());
      } else {
        fail(key, "a string", *j);
      }
    }
  }
  void operator()(const char* key, std::int64_t& n) {
    const json* j = find(key);
    if (!j) return;
    // Must come before the is_number_integer test, which is also true for unsigned values:
    // 9223372036854775808 would otherwise turn negative instead of being refused. A number written
    // as 1.0 is a float and fails as "an integer".
    if (j->is_number_unsigned()) {
      auto u = j->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        fail(key, "an integer in range", *j);
        return;
      }
      n = static_cast<std::int64_t>(u);
    } else if (j->is_number_integer()) {
      n = j->get<std::int64_t>();
    } else {
      fail(key, "an integer", *j);
    }
  }
  void operator()(const char* key, double& d) {
    if (const json* j = find(key)) {
      if (j->is_number()) {
        d = j->get<double>();
      } else {
        fail(key, "a number", *j);
      }
    }
  }
  void operator()(const char* key, bool& b) {
    if (const json* j = find(key)) {
      if (j->is_boolean()) {
        b = j->get<bool>();
      } else {
        fail(key, "a boolean", *j);
      }
    }
  }
  // Taken for nested records only, since the plain overloads win for the other member types.
  template <class R>
  void operator()(const char* key, R& sub) {
    json* j = find(key);
    if (!j) return;
    if (!j->is_object()) {
      fail(key, "an object", *j);
      return;
    }
    // The longer prefix makes errors name the full path, such as "image.face".
    Decoder d{*j, prefix + key + ".", {}};
    R::Members(sub, d);
    if (!err) err = d.err;
  }
};

template <class R>
base::Error DecodeAny(json& obj, R& r) {
  Decoder d{obj, "", {}};
  R::Members(r, d);
  return d.err;
}

// Visitor for the log form. Member names are dropped, so position alone tells values apart: loop
// states true and false print as "{true false}", and an empty text leaves just its separator.
struct Printer {
  std::string out;
  bool first = true;

  void sep() {
    if (!first) out += ' ';
    first = false;
  }
  void operator()(const char*, const std::string& s) {
    sep();
    // Images ride in these records; a log line carries their start and length, not megabytes.
    if (s.size() <= kLogValueMax) {
      out += s;
    } else {
      out.append(s, 0, kLogValuePrefix);
      out += base::Sprintf("... (%d bytes)", s.size());
    }
  }
  void operator()(const char*, std::int64_t n) {
    sep();
    out += std::to_string(n);
  }
  void operator()(const char*, double d) {
    sep();
    out += base::DefaultText(base::MakeFmtArg(d));
  }
  void operator()(const char*, bool b) {
    sep();
    out += b ? "true" : "false";
  }
  template <class R>
  void operator()(const char*, const R& sub) {
    sep();
    out += TextAny(sub);
  }

  template <class R>
  static std::string TextAny(const R& r) {
    Printer p;
    R::Members(r, p);
    return "{" + p.out + "}";
  }
};

// Visitor that writes a record as JSON; ordered_json keeps insertion order, so keys come out in
// the order of Members.
struct Encoder {
  nlohmann::ordered_json& j;

  void operator()(const char* key, const std::string& s) { j[key] = s; }
  void operator()(const char* key, std::int64_t n) { j[key] = n; }
  void operator()(const char* key, const std::optional<std::string>& s) {
    if (s) j[key] = *s;
  }
  // The sub-object is written even when every property is absent, giving "data":{}.
  void operator()(const char* key, const PropertyData& d) {
    nlohmann::ordered_json sub = nlohmann::ordered_json::object();
    Encoder e{sub};
    PropertyData::Members(d, e);
    j[key] = std::move(sub);
  }
};

// Length of the valid UTF-8 sequence at s[i], or 0; *bad is then how many bytes one U+FFFD
// stands for (the longest prefix that could have begun a valid sequence, at least one).
size_t Utf8Sequence(const std::string& s, size_t i, size_t* bad) {
  // Past the end this yields 0x100, above every upper bound, so a sequence cut off by the end of
  // the text fails the range test below.
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u; };
  unsigned c = b(0);
  *bad = 1;
  if (c < 0x80) return 1;
  size_t len;
  // Bounds for the second byte, narrowed for four lead bytes: E0 and F0 to shut out overlong
  // forms, ED to shut out surrogates, F4 to stay at or below U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    unsigned d = b(k);
    if (d < lo || d > hi) {
      *bad = k;
      return 0;
    }
    // Only the second byte has special bounds; the rest use the full continuation range. For E2 82
    // 41 the loop fails at k = 2, so one U+FFFD replaces E2 82 and 41 is read afresh.
    lo = 0x80;
    hi = 0xBF;
  }
  return len;
}

bool ValidUtf8(const std::string& s) {
  size_t bad;
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Sequence(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string ReplaceInvalidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t bad;
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8Sequence(text, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop always advances.
      i += bad;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

namespace {

// Keeps the members the filter names and drops every array element (no record reads an array,
// so only the array's type is needed for the error text).
json::parser_callback_t Keep(const KeyFilter& f) {
  // The parser stores and copies the callback, so its state sits behind shared pointers. kinds
  // holds the container type and keys the latest key at each depth. The filter is captured by
  // reference and must outlive the parse.
  auto kinds = std::make_shared<std::vector<char>>();
  auto keys = std::make_shared<std::vector<std::string>>();
  return [&f, kinds, keys](int depth, json::parse_event_t ev, json& parsed) -> bool {
    auto d = static_cast<size_t>(depth);
    // A value at depth d lies in the container opened at depth d - 1.
    bool inArray = d > 0 && d - 1 < kinds->size() && (*kinds)[d - 1] == 'a';
    switch (ev) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (kinds->size() <= d) kinds->resize(d + 1);
        (*kinds)[d] = ev == json::parse_event_t::object_start ? 'o' : 'a';
        return !inArray;
      case json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        if (keys->size() <= d) keys->resize(d + 1);
        (*keys)[d] = k;
        // Top-level keys arrive at depth 1 and keys of a nested record at depth 2, where keys[1]
        // is the parent: "face" survives under "image" but not under "state". Deeper keys are
        // dropped. A kept member of the wrong type stays as an emptied object or array, so the
        // decoder can still report its type.
        if (d == 1) return std::find(f.top.begin(), f.top.end(), k) != f.top.end();
        if (d == 2) {
          for (const auto& [parent, sub] : f.nested) {
            if (parent == (*keys)[1]) return std::find(sub.begin(), sub.end(), k) != sub.end();
          }
        }
        return false;
      }
      case json::parse_event_t::value: return !inArray;
      default: return true;
    }
  };
}

}  // namespace

BodyError ParseBody(const std::string& contentType, const std::string& body, const KeyFilter* filter, json& out) {
  std::string media = MediaType(contentType);
  // Compares the ending only, so "application/problem+json" passes too, while a missing content
  // type gets 422.
  if (media.size() < 4 || media.compare(media.size() - 4, 4, "json") != 0) {
    return BodyError{422, "Unprocessable Entity"};
  }
  // Running this before the UTF-8 repair is sound: repair replaces only bytes from 0x80 up, so
  // quotes and brackets stay put.
  if (NestsDeeperThan(body, kMaxDepth)) {
    return BodyError{500, base::Sprintf("request body nests deeper than %d levels", kMaxDepth)};
  }
  // Broken UTF-8 is repaired rather than refused; the copy is made only when there is any.
  std::string repaired;
  bool valid = ValidUtf8(body);
  if (!valid) repaired = ReplaceInvalidUtf8(body);
  const std::string& text = valid ? body : repaired;
  try {
    // An empty body throws here and becomes a 500, unlike the text "null" below.
    out = filter ? json::parse(text, Keep(*filter)) : json::parse(text);
  } catch (const json::exception& e) {
    return BodyError{500, ParseErrorText(e.what())};
  }
  if (out.is_null()) out = json::object();  // "null" decodes to an empty request
  if (!out.is_object()) {
    return BodyError{500, base::Sprintf("cannot decode request: want an object, got %s", out.type_name())};
  }
  return {};
}

// These overloads keep the visitor templates inside this source; a new record needs its own
// DecodeObject here and in the header.
base::Error DecodeObject(json& obj, SetStateRequest& r) {
  return DecodeAny(obj, r);
}
base::Error DecodeObject(json& obj, SetLprRequest& r) {
  return DecodeAny(obj, r);
}
base::Error DecodeObject(json& obj, SetNfcRequest& r) {
  return DecodeAny(obj, r);
}
base::Error DecodeObject(json& obj, NfcStatusRequest& r) {
  return DecodeAny(obj, r);
}
base::Error DecodeObject(json& obj, SetParkingRateRequest& r) {
  return DecodeAny(obj, r);
}
base::Error DecodeObject(json& obj, LoggerRequest& r) {
  return DecodeAny(obj, r);
}
base::Error DecodeObject(json& obj, ResetTransactionRequest& r) {
  return DecodeAny(obj, r);
}
base::Error DecodeObject(json& obj, LockStateRequest& r) {
  return DecodeAny(obj, r);
}
base::Error DecodeObject(json& obj, OtaRequest& r) {
  return DecodeAny(obj, r);
}
base::Error DecodeObject(json& obj, CvLoopEventRequest& r) {
  return DecodeAny(obj, r);
}
base::Error DecodeObject(json& obj, CvLoopStateRequest& r) {
  return DecodeAny(obj, r);
}
base::Error DecodeObject(json& obj, UpdatePropertyRequest& r) {
  return DecodeAny(obj, r);
}
base::Error DecodeObject(json& obj, VehicleLockRequest& r) {
  return DecodeAny(obj, r);
}
base::Error DecodeObject(json& obj, IntercomRequest& r) {
  return DecodeAny(obj, r);
}

std::string Text(const SetStateRequest& r) {
  return Printer::TextAny(r);
}
std::string Text(const SetLprRequest& r) {
  return Printer::TextAny(r);
}
std::string Text(const SetNfcRequest& r) {
  return Printer::TextAny(r);
}
std::string Text(const SetParkingRateRequest& r) {
  return Printer::TextAny(r);
}
std::string Text(const LoggerRequest& r) {
  return Printer::TextAny(r);
}
std::string Text(const ResetTransactionRequest& r) {
  return Printer::TextAny(r);
}
std::string Text(const LockStateRequest& r) {
  return Printer::TextAny(r);
}
std::string Text(const OtaRequest& r) {
  return Printer::TextAny(r);
}
std::string Text(const CvLoopEventRequest& r) {
  return Printer::TextAny(r);
}
std::string Text(const CvLoopStateRequest& r) {
  return Printer::TextAny(r);
}
std::string Text(const VehicleLockRequest& r) {
  return Printer::TextAny(r);
}
std::string Text(const IntercomRequest& r) {
  return Printer::TextAny(r);
}

std::string Json(const UpdatePropertyRequest& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  Encoder e{j};
  UpdatePropertyRequest::Members(r, e);
  // Compact output without ASCII escaping; the replace handler writes U+FFFD for invalid UTF-8,
  // where the default would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Truncates toward zero: "12500.75" gives 12500 and "-3.9" gives -3. A result of 0 can mean either
// a real zero or unreadable text.
std::int64_t TruncatedAmount(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // A plus sign is a valid sign for the people typing rates, though from_chars refuses it.
  if (begin != end && *begin == '+' && begin + 1 != end && *(begin + 1) != '-') ++begin;
  double v = 0;
  auto [ptr, ec] = std::from_chars(begin, end, v, std::chars_format::general);
  // The whole text must be consumed, so "12abc" and " 5" give 0, while "1e3" gives 1000.
  if (ec != std::errc() || ptr != end || begin == end) return 0;
  // Outside the integer range a conversion would be undefined; such an amount counts as unreadable.
  constexpr double kLimit = 9223372036854775807.0;
  // from_chars accepts "inf" and "nan", and NaN would slip through both comparisons. kLimit rounds
  // to 2^63 as a double, one past the largest integer, hence >= above but < below, where -2^63
  // itself still fits.
  if (!std::isfinite(v) || v >= kLimit || v < -kLimit) return 0;
  return static_cast<std::int64_t>(v);
}

}  // namespace api::serverwire
