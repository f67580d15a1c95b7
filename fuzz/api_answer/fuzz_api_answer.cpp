// Any bytes as a cloud answer: decoding, every shared reader and the log form must neither crash
// nor throw; the log form stays on one line, and what the number and time readers accept reads
// back the same from the text the program itself writes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/answer.h"
#include "base/timetext.h"

namespace {

void CheckIntText(const std::string& s) {
  bool ok = false;
  const std::int64_t v = api::ParseIntText(s, &ok);
  if (!ok) return;
  bool again = false;
  if (api::ParseIntText(std::to_string(v), &again) != v || !again) std::abort();
  bool out = false;
  const std::int64_t in = api::ParseIntTextIn(s, 0, api::kMaxSetting, &out);
  if (out != (v < 0 || v > api::kMaxSetting) || in != (out ? 0 : v)) std::abort();
}

void CheckTimeText(const std::string& s) {
  auto t = api::ParseTimeText(s);
  if (t.err) return;
  // The written form keeps milliseconds; what it writes must read back to the same instant.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.value);
  auto again = api::ParseTimeText(base::TimeStr(t.value));
  if (again.err || again.value != ms) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  CheckIntText(body);
  CheckTimeText(body);
  auto env = api::DecodeEnvelope(body);
  if (env.err) return 0;
  for (bool withData : {false, true}) {
    const std::string line = api::OneLine(env.value, withData);
    if (line.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  const api::Json& d = env.value.data;
  for (const char* key : {"transaction_id", "plate_number", "in_date", "parking_rate", "ipl_amount", "lpr_detected",
                          "image", "gate_list", "features", "qris_value"}) {
    (void)api::Text(d, key);
    (void)api::NumericText(d, key);
    (void)api::Flag(d, key);
    (void)api::Integer(d, key);
    (void)api::Boolean(d, key);
    (void)api::TextList(d, key);
    if (api::IsText(d, key)) {
      CheckIntText(api::Text(d, key));
      CheckTimeText(api::Text(d, key));
      (void)api::ParseTruncatedFloat(api::Text(d, key));
    }
  }
  api::Image img;
  (void)api::ReadImage(d, img);
  if (const api::Json* list = api::Member(d, "gate_list"); list && list->is_array()) {
    for (const auto& g : *list) {
      const api::Json* p = api::Member(g, "property_list");
      if (p) (void)api::ParseJson(api::Text(*p, "timed_ads_url"));
      (void)api::ParseIntText(api::Text(g, "gate_id"));
    }
  }
  return 0;
}
