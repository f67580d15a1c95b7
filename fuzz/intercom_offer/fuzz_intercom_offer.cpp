// Any bytes as the "sdp" member of a signalling request: the base64 decoding and the offer's
// payload-type reading must neither crash nor throw, and what decodes survives a round trip
// (the text itself may differ: unused low bits of the last character are ignored, as elsewhere).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "intercom/sdp_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto offer = intercom::DecodeStdBase64(text);
  if (offer.err) return 0;
  auto again = intercom::DecodeStdBase64(intercom::EncodeStdBase64(offer.value));
  if (again.err || again.value != offer.value) std::abort();
  const int pt = intercom::OfferOpusPayloadType(offer.value);
  if (pt < -1 || pt > 127) std::abort();
  return 0;
}
