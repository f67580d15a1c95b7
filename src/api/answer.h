// Reading cloud answers. Outside input: every reader tolerates any JSON and any bytes; a member of
// the wrong JSON type reads as absent.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/http.h"
#include "base/error.h"
#include "base/timetext.h"

namespace api {

using Json = nlohmann::json;

// Parses a JSON text; nesting deeper than kMaxDepth is refused so that no later walk over the
// document can exhaust the stack.
base::Result<Json> ParseJson(const std::string& body);
inline constexpr int kMaxDepth = 64;

// The envelope of every cloud answer. Its member names match without regard to ASCII case (an
// exact match wins over a folded one); names inside "data" match exactly.
struct Envelope {
  std::int64_t code = 0;
  std::int64_t status = 0;
  std::string message;
  std::string token;
  Json data;  // null when absent, null or not an object

  bool HasData() const { return data.is_object(); }
};

// A body that is not JSON, or JSON other than an object or null, is a decoding error.
base::Result<Envelope> DecodeEnvelope(const std::string& body);
// The same for an exchange's answer; one refused for its size is undecodable too.
base::Result<Envelope> DecodeEnvelope(const HttpResponse& resp);

// The record in the one-line form the exchange logs use; the token is never written.
std::string OneLine(const Envelope& e, bool withData);
// Compact JSON of any value, invalid UTF-8 replaced.
std::string Compact(const Json& j);

// Member of an object, or nullptr when obj is no object or lacks it.
const Json* Member(const Json& obj, const std::string& key);

// Shared readers of "data" members.
bool Has(const Json& obj, const std::string& key);          // present and not null
std::string Text(const Json& obj, const std::string& key);  // JSON string, else ""
bool IsText(const Json& obj, const std::string& key);
std::int64_t NumericText(const Json& obj, const std::string& key);  // "5000.75" -> 5000, else 0
bool Flag(const Json& obj, const std::string& key);                 // JSON number > 0
// JSON integer member, 0 when absent or of another type.
std::int64_t Integer(const Json& obj, const std::string& key);
// JSON boolean member, false when absent or of another type.
bool Boolean(const Json& obj, const std::string& key);
// A time text in the form GetTimeStr writes, as local time; the zero time point otherwise.
base::SystemTime TimeText(const Json& obj, const std::string& key);
base::Result<base::SystemTime> ParseTimeText(const std::string& text);
std::vector<std::string> TextList(const Json& obj, const std::string& key);  // "ipl_amount"

struct Image {
  std::string LicensePlate;
  std::string Vehicle;
  std::string Face;
};
// "image": present only when the member is an object.
bool ReadImage(const Json& obj, Image& out);

// A decimal integer text as the gate parameters write numbers; anything else gives 0.
std::int64_t ParseIntText(const std::string& s, bool* ok = nullptr);
// A decimal integer text within [lo, hi]. Anything else gives 0; outOfRange (when given) is set
// for a number outside the bounds, 64-bit overflow included, so callers can report it.
std::int64_t ParseIntTextIn(const std::string& s, std::int64_t lo, std::int64_t hi, bool* outOfRange);
// Bounds of the integer settings of the gate parameters and property updates: every one is a pin,
// an id, a size or a period, and a period in seconds or milliseconds up to this stays inside the
// clocks it is added to.
inline constexpr std::int64_t kMaxSetting = 0x7fffffff;
// Periods given in minutes.
inline constexpr std::int64_t kMaxMinutes = kMaxSetting / 60;

// A decimal number text truncated toward zero; unparsable, infinite or NaN gives 0.
std::int64_t ParseTruncatedFloat(const std::string& s);

}  // namespace api
