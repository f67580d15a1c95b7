/*
 * Empties, copies and compares the vehicle transaction field by field. Each list is written by
 * hand, so a new member must be added to the ones it belongs to: Reset, Copy and the key in
 * Compare.
 */
#include "config/transaction.h"

#include <tuple>

namespace config {

void Transaction::Reset() {
  // Held aside and put back at the end, so the next cycle still has the reader's ids.
  std::string tid = std::move(TID), mid = std::move(MID);
  TicketId.clear();
  TransactionId.clear();
  InDate.clear();
  InDateLocal.clear();
  OutDate.clear();
  LicensePlate.clear();
  Price = 0;
  Fine = 0;
  QRIS.clear();
  CardType.clear();
  CardNumber.clear();
  CardBalance = 0;
  LicensePlateImage.clear();
  VehicleImage.clear();
  FaceImage.clear();
  LprData.clear();
  LprDetected = false;
  IsMember = false;
  IsMembership = false;
  PaymentMethod.clear();
  MemberName.clear();
  EWalletBalance = 0;
  EWalletType.clear();
  IPLAmount.clear();
  TID = std::move(tid);
  MID = std::move(mid);
}

// EWalletBalance, EWalletType and IPLAmount are left out, so this object keeps its own values of
// them.
void Transaction::Copy(const Transaction& s) {
  TicketId = s.TicketId;
  TransactionId = s.TransactionId;
  InDate = s.InDate;
  InDateLocal = s.InDateLocal;
  OutDate = s.OutDate;
  LicensePlate = s.LicensePlate;
  QRIS = s.QRIS;
  CardType = s.CardType;
  CardNumber = s.CardNumber;
  CardBalance = s.CardBalance;
  LicensePlateImage = s.LicensePlateImage;
  VehicleImage = s.VehicleImage;
  FaceImage = s.FaceImage;
  LprData = s.LprData;
  LprDetected = s.LprDetected;
  IsMember = s.IsMember;
  IsMembership = s.IsMembership;
  TID = s.TID;
  MID = s.MID;
  Price = s.Price;
  Fine = s.Fine;
  PaymentMethod = s.PaymentMethod;
  MemberName = s.MemberName;
}

bool Transaction::Compare(const Transaction* o) const {
  if (o == nullptr) return false;
  auto key = [](const Transaction& t) {
    // std::tie makes tuples of references, so the strings are compared without being copied.
    // MemberName, the e-wallet fields and IPLAmount do not count.
    return std::tie(t.TicketId, t.TransactionId, t.InDate, t.InDateLocal, t.OutDate, t.LicensePlate, t.QRIS, t.CardType,
                    t.CardNumber, t.CardBalance, t.LicensePlateImage, t.VehicleImage, t.FaceImage, t.LprData,
                    t.LprDetected, t.IsMember, t.IsMembership, t.TID, t.MID, t.Price, t.Fine, t.PaymentMethod);
  };
  return key(*this) == key(*o);
}

}  // namespace config
