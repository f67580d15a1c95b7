// The vehicle transaction: a plain value. The controller's cycle record holds the live ones and
// guards them; everything else works on copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace config {

class Transaction {
 public:
  // Empties every field but the reader's TID and MID.
  void Reset();
  bool GetIsLprDetected() const { return LprDetected; }

  // Copy and comparison of the fields a ticket carries.
  void Copy(const Transaction& source);
  bool Compare(const Transaction* other) const;

  std::string TicketId;
  std::string TransactionId;
  std::string InDate;
  std::string InDateLocal;
  std::string OutDate;
  std::string LicensePlate;
  std::int64_t Price = 0;
  std::int64_t Fine = 0;
  std::string QRIS;
  std::string CardType;
  std::string CardNumber;
  std::uint32_t CardBalance = 0;
  std::string LicensePlateImage;
  std::string VehicleImage;
  std::string FaceImage;
  std::string LprData;
  bool LprDetected = false;
  bool IsMember = false;
  bool IsMembership = false;
  std::string TID;
  std::string MID;
  std::string PaymentMethod;
  std::string MemberName;
  std::int64_t EWalletBalance = 0;
  std::string EWalletType;
  std::vector<std::string> IPLAmount;
};

}  // namespace config
