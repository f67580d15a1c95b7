// The local money records of the exit gate: per-day settlement files (one row per card deduction)
// and the failed-transaction file shared with service 2 (a card exit's gate-out from just before
// it is sent until the back office took it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "control/csv.h"
#include "logger/logger.h"

namespace control {

inline constexpr const char* kErrNoRecords = "no records found";
inline constexpr const char* kSettlementFolder = "log_deduct/";
inline constexpr const char* kFailedTransactionFile = "log_failed_transaction.csv";
// The failed-transaction file is read whole before a removal; a larger one is refused.
inline constexpr std::size_t kMaxRecordFileBytes = 64u << 20;

struct SettlementData {
  std::string TrxId, TicketId, Date, PaymentCardName, PaymentCardNumber, AmountRate, AmountFine, AmountTotal,
      Settlement, CodeIdentifier;
};

struct GateOutData {
  std::string GateId, TrxId, Settlement, PaymentcardType, PaymentcardNumber, PlateNumber, Date, Qr, ParkingRate,
      AmountFine, AmountTotal;
  bool operator==(const GateOutData&) const = default;
};

// The row's values in column order, for log lines: "{G1 TRX1 ...}".
std::string ToText(const GateOutData& d);

// "2026-12-14:G1.csv": the local date and the gate id.
std::string SettlementFileName(const std::string& gateId, std::chrono::system_clock::time_point now);

// Appends one settlement row (with the header to a new file), synced to disk before it returns.
base::Error SaveSettlementData(logger::LoggerSync& log, const std::string& filePath, const std::string& filename,
                               const SettlementData& data);

// Whether one of the named settlement files under filePath holds a row with this settlement
// record (files that are missing or unreadable hold none).
bool SettlementOnRecord(const std::string& filePath, const std::vector<std::string>& filenames,
                        const std::string& settlement);

class LogCSVService {
 public:
  LogCSVService(logger::LoggerSync& log, std::string filePath);

  base::Error SaveData(const GateOutData& data);
  base::Error WriteData(const GateOutData& data);
  // Drops the last row when it is `expected` (this exit's own row); the file is replaced whole,
  // never rewritten in place.
  base::Error RemoveLastData(const GateOutData& expected);
  base::Error RemoveLastData();
  // Whether the file (or the rows the disk refused) holds this row.
  bool Holds(const GateOutData& row);
  // Takes every copy of this row out, wherever it stands (service 2 may have added rows after it);
  // nothing to take out is no error.
  base::Error RemoveData(const GateOutData& row);
  // Writes the rows the disk refused, oldest first; stops at the first refusal.
  base::Error Flush();
  // Rows held in memory because the disk refused them.
  std::size_t Kept() const;

  const std::string& FilePath() const { return filePath_; }

 private:
  base::Error removeLast(const GateOutData* expected);
  // Replaces the file by these rows (under mu_), keeping its access.
  base::Error replace(const std::vector<csv::Record>& records, unsigned mode, unsigned uid, unsigned gid);

  logger::LoggerSync& log_;
  std::string filePath_;
  std::mutex mu_;                                      // the file
  mutable base::Mutex keptMu_;                         // taken before mu_
  std::vector<GateOutData> kept_ GUARDED_BY(keptMu_);  // oldest first
};

base::Error SaveFileCsv(logger::LoggerSync& log, const std::vector<std::uint8_t>& stdout, const std::string& output);

}  // namespace control
