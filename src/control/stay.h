// One vehicle's stay as the back office names it: its transaction, and its plate for a back office
// that gives no transaction. A payment is tied to the stay it paid for and releases no other.
#pragma once

#include <string>

namespace control {

struct Stay {
  std::string TrxId, Plate;

  bool Empty() const { return TrxId.empty() && Plate.empty(); }
  // Whether a payment made for (trxId, plate) paid this stay: the transaction decides when the
  // stay has one, else the plate.
  bool PaidBy(const std::string& trxId, const std::string& plate) const {
    if (!TrxId.empty()) return trxId == TrxId;
    return !Plate.empty() && plate == Plate;
  }
};

}  // namespace control
