// Feeds arbitrary blocks to the card-reader answer parser and every payload layout. What parses
// must survive being framed again, and a date the reader accepts must pack back to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "paymentreader/codec.h"

using namespace paymentreader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes block(data, data + size);
  auto answer = ParseAnswer(block, "fuzz");
  if (!answer.err) {
    Bytes body{answer.value.Resp};
    body.insert(body.end(), answer.value.Payload.begin(), answer.value.Payload.end());
    auto again = ParseAnswer(BuildFrame(body), "fuzz");
    if (again.err || again.value.Resp != answer.value.Resp || again.value.Payload != answer.value.Payload) std::abort();
  }
  // Also the payload as if the frame had been accepted, so the layouts see every length.
  const Bytes& payload = answer.err ? block : answer.value.Payload;
  auto hex = Unhex(Hex(payload));
  if (hex.err || hex.value != payload) std::abort();
  if (NeedBytes(payload, kStatusSize, "fuzz")) return 0;
  (void)StatusOf(payload);
  (void)InterpretDeductStatus(payload);
  (void)ParseInitialize(payload);
  (void)ParseBalance(payload);
  auto t = ParseDeductRecord(payload, "fuzz");
  if (!t.err) (void)String(t.value.CardType);
  if (payload.size() >= 7) {
    auto when = ParseDateTime(payload.data());
    if (!when.err && PackDateTime(when.value) != Bytes(payload.begin(), payload.begin() + 7)) std::abort();
  }
  return 0;
}
