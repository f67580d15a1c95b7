/*
 * Turns answer bodies and number or time texts into typed values, with a default or an error
 * result for unusable input. A body goes through ParseJson into DecodeEnvelope, which copies the
 * envelope out; the keyed readers then look into its data through Member. The text conversions
 * take plain strings, so callers outside JSON get the same rules. Nothing but a constant pattern
 * is kept between calls.
 */
#include "api/answer.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <regex>

namespace api {
namespace {

struct TooDeep {};

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The envelope member whose name is key, exact spelling first, then any spelling.
const Json* Fold(const Json& obj, const std::string& key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Keys are walked in ascending byte order, so with both "CODE" and "Code" present the first of
  // them wins.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

// Writes out only on success, so callers preset their default. A number with a fraction part, even
// 1.0, is refused.
bool AsInt(const Json& j, std::int64_t& out) {
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<std::int64_t>();
    return true;
  }
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    // Non-negative integers are parsed as unsigned; 9223372036854775808 would turn negative in the
    // cast below.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

}  // namespace

base::Result<Json> ParseJson(const std::string& body) {
  base::Result<Json> r;
  try {
    r.value = Json::parse(body, [](int depth, Json::parse_event_t, Json&) {
      // Returning false would only drop the value and parse on; the throw ends the parse at once.
      // TooDeep is no Json::exception, hence its own handler below.
      if (depth > kMaxDepth) throw TooDeep{};
      return true;
    });
  } catch (const Json::exception& e) {
    r.value = nullptr;
    r.err = base::Error(e.what());
  } catch (const TooDeep&) {
    r.value = nullptr;
    r.err = base::Error("json: nesting deeper than " + std::to_string(kMaxDepth));
  }
  return r;
}

base::Result<Envelope> DecodeEnvelope(const HttpResponse& resp) {
  // Tested before the body is looked at, so the error names the size and not a syntax fault.
  if (resp.tooLarge) return {Envelope{}, base::Error(TooLargeText(resp))};
  return DecodeEnvelope(resp.body);
}

base::Result<Envelope> DecodeEnvelope(const std::string& body) {
  base::Result<Envelope> r;
  auto parsed = ParseJson(body);
  if (parsed.err) {
    r.err = parsed.err;
    return r;
  }
  const Json& j = parsed.value;
  // A null body is no error here: it gives the default envelope, whose status 0 Login and
  // GetParameters take as a failure.
  if (j.is_null()) return r;
  if (!j.is_object()) {
    r.err = base::Error(std::string("json: cannot read ") + j.type_name() + " as an answer object");
    return r;
  }
  Envelope& e = r.value;
  if (const Json* v = Fold(j, "code")) AsInt(*v, e.code);
  if (const Json* v = Fold(j, "status")) AsInt(*v, e.status);
  if (const Json* v = Fold(j, "message"); v && v->is_string()) e.message = v->get<std::string>();
  if (const Json* v = Fold(j, "token"); v && v->is_string()) e.token = v->get<std::string>();
  if (const Json* v = Fold(j, "data"); v && v->is_object()) e.data = *v;
  return r;
}

std::string Compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string OneLine(const Envelope& e, bool withData) {
  // Passing the message through Json escapes its quotes and line breaks, which keeps the record on
  // one line.
  std::string s = "{code:" + std::to_string(e.code) + " status:" + std::to_string(e.status) +
                  " message:" + Compact(Json(e.message));
  if (withData) s += " data:" + Compact(e.data);
  return s + "}";
}

// The pointer leads into obj and must not outlive it.
const Json* Member(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool Has(const Json& obj, const std::string& key) {
  const Json* m = Member(obj, key);
  return m && !m->is_null();
}

bool IsText(const Json& obj, const std::string& key) {
  const Json* m = Member(obj, key);
  return m && m->is_string();
}

std::string Text(const Json& obj, const std::string& key) {
  const Json* m = Member(obj, key);
  return (m && m->is_string()) ? m->get<std::string>() : std::string();
}

// The whole text must be the number: "-2.9" gives -2 and "1e3" gives 1000, but "12abc" and " 5"
// give 0.
std::int64_t ParseTruncatedFloat(const std::string& s) {
  std::string_view v(s);
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is cut off by hand; without this test
    // "+-5" would then read as -5.
    if (!v.empty() && v.front() == '-') return 0;
  }
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !std::isfinite(d)) return 0;
  d = std::trunc(d);
  // Out of range is clamped rather than left undefined.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  // The bound is 2 to the 63rd, one more than the largest result, hence the >= above; its negative
  // fits exactly.
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::int64_t NumericText(const Json& obj, const std::string& key) {
  const Json* m = Member(obj, key);
  if (!m || !m->is_string()) return 0;
  return ParseTruncatedFloat(m->get<std::string>());
}

bool Flag(const Json& obj, const std::string& key) {
  const Json* m = Member(obj, key);
  if (!m || !m->is_number()) return false;
  // Unsigned goes first because is_number_integer holds for it too, and a value above the signed
  // range would then read as negative.
  if (m->is_number_unsigned()) return m->get<std::uint64_t>() > 0;
  if (m->is_number_integer()) return m->get<std::int64_t>() > 0;
  return m->get<double>() > 0;
}

std::int64_t Integer(const Json& obj, const std::string& key) {
  const Json* m = Member(obj, key);
  std::int64_t v = 0;
  if (m) AsInt(*m, v);
  return v;
}

bool Boolean(const Json& obj, const std::string& key) {
  const Json* m = Member(obj, key);
  return m && m->is_boolean() && m->get<bool>();
}

base::Result<base::SystemTime> ParseTimeText(const std::string& text) {
  static const std::regex re(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?)");
  base::Result<base::SystemTime> r;
  std::smatch m;
  // A matching text has at most 29 characters, so the length test refuses nothing valid and keeps
  // long input from the regex engine, which may recurse with the length.
  if (text.size() > 40 || !std::regex_match(text, m, re)) {
    r.err = base::Error("parsing time \"" + text + "\": not of the form 2006-01-02 15:04:05.999");
    return r;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // The clock holds about 1678 to 2262: a year outside a sane window would overflow it, and reads
  // as no time at all.
  const int year = tm.tm_year + 1900;
  if (year < 1970 || year > 2199 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 59) {
    r.err = base::Error("parsing time \"" + text + "\": field out of range");
    return r;
  }
  // Lets mktime work out daylight saving for the date; 0 would read summer times as standard time.
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  std::int64_t nanos = 0;
  if (m[7].matched) {
    std::string frac = m[7].str();
    // Padding on the right turns the fraction into nanoseconds: ".5" becomes 500000000 and ".045"
    // becomes 045000000.
    frac.resize(9, '0');
    nanos = std::stoll(frac);
  }
  r.value = base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(std::chrono::seconds(secs) +
                                                                                    std::chrono::nanoseconds(nanos)));
  return r;
}

base::SystemTime TimeText(const Json& obj, const std::string& key) {
  const Json* m = Member(obj, key);
  if (!m || !m->is_string()) return {};
  auto r = ParseTimeText(m->get<std::string>());
  return r.err ? base::SystemTime{} : r.value;
}

// An array gives its text elements, empty ones included, and skips the others; a single non-empty
// text gives a list of one.
std::vector<std::string> TextList(const Json& obj, const std::string& key) {
  std::vector<std::string> out;
  const Json* m = Member(obj, key);
  if (!m) return out;
  if (m->is_array()) {
    for (const auto& e : *m)
      if (e.is_string()) out.push_back(e.get<std::string>());
  } else if (m->is_string() && !m->get<std::string>().empty()) {
    out.push_back(m->get<std::string>());
  }
  return out;
}

// On false, out is left as it was; on true all three fields are overwritten, missing ones with "".
bool ReadImage(const Json& obj, Image& out) {
  const Json* m = Member(obj, "image");
  if (!m || !m->is_object()) return false;
  out.LicensePlate = Text(*m, "license_plate");
  out.Vehicle = Text(*m, "vehicle");
  out.Face = Text(*m, "face");
  return true;
}

std::int64_t ParseIntText(const std::string& s, bool* ok) {
  std::string_view v(s);
  bool plus = !v.empty() && v.front() == '+';
  if (plus) v.remove_prefix(1);
  if (plus && !v.empty() && v.front() == '-') v = std::string_view();
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  bool good = !v.empty() && ec == std::errc() && p == v.data() + v.size();
  if (ok) *ok = good;
  return good ? n : 0;
}

std::int64_t ParseIntTextIn(const std::string& s, std::int64_t lo, std::int64_t hi, bool* outOfRange) {
  if (outOfRange) *outOfRange = false;
  bool ok = false;
  std::int64_t n = ParseIntText(s, &ok);
  if (ok && n >= lo && n <= hi) return n;
  // With bounds -100 and 100, "250" parses and counts as over; a row of twenty nines fails to
  // parse but is all digits, so it counts too; "12a" is plain text and does not.
  bool over = ok;
  if (!ok) {
    // Digits that only overflow 64 bits are out of range too, not text.
    std::string_view v(s);
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
    over = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
  }
  if (outOfRange) *outOfRange = over;
  return 0;
}

}  // namespace api
