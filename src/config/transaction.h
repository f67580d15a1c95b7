// The vehicle transaction. Fields are public: the flows read and write them in groups under the
// record's own mutex (Lock/Unlock); Reset and GetIsLprDetected lock by themselves.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace config {

class Transaction {
 public:
  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }
  std::mutex& Mutex() { return mu_; }

  // Empties every field but the reader's TID and MID.
  void Reset();
  bool GetIsLprDetected();

  // Field copy and comparison; neither locks (callers hold both records).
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

 private:
  std::mutex mu_;
};

}  // namespace config
