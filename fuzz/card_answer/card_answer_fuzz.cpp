// Feeds arbitrary blocks to the card-reader answer parser and every payload layout.
#include <cstddef>
#include <cstdint>

#include "paymentreader/codec.h"

using namespace paymentreader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes block(data, data + size);
  auto answer = ParseAnswer(block, "fuzz");
  // Also the payload as if the frame had been accepted, so the layouts see every length.
  const Bytes& payload = answer.err ? block : answer.value.Payload;
  if (NeedBytes(payload, kStatusSize, "fuzz")) return 0;
  (void)StatusOf(payload);
  (void)InterpretDeductStatus(payload);
  (void)ParseInitialize(payload);
  (void)ParseBalance(payload);
  auto t = ParseDeductRecord(payload, "fuzz");
  if (!t.err) (void)String(t.value.CardType);
  if (payload.size() >= 7) (void)ParseDateTime(payload.data());
  return 0;
}
