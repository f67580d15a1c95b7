// Any bytes as a cloud answer: decoding, every shared reader and the log form must neither crash
// nor throw.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto env = api::DecodeEnvelope(body);
  if (env.err) return 0;
  const api::Json& d = env.value.data;
  for (const char* key : {"transaction_id", "plate_number", "in_date", "parking_rate", "ipl_amount", "lpr_detected",
                          "image", "gate_list", "features", "qris_value"}) {
    (void)api::Text(d, key);
    (void)api::NumericText(d, key);
    (void)api::Flag(d, key);
    (void)api::Integer(d, key);
    (void)api::Boolean(d, key);
    (void)api::TimeText(d, key);
    (void)api::TextList(d, key);
  }
  api::Image img;
  (void)api::ReadImage(d, img);
  (void)api::OneLine(env.value, true);
  if (const api::Json* list = api::Member(d, "gate_list"); list && list->is_array()) {
    for (const auto& g : *list) {
      const api::Json* p = api::Member(g, "property_list");
      if (p) (void)api::ParseJson(api::Text(*p, "timed_ads_url"));
      (void)api::ParseIntText(api::Text(g, "gate_id"));
    }
  }
  return 0;
}
