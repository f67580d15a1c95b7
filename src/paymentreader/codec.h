// Wire format of the card reader: request frames, answer frames, checksums, packed-decimal
// date-times and the payload layouts. Pure functions over bytes, no I/O, so the whole parser can
// be fed arbitrary input (it is the fuzzed surface).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace paymentreader {

using Bytes = std::vector<std::uint8_t>;
using SystemTime = std::chrono::system_clock::time_point;

enum class CardType : int {
  Unknown = 0,
  Luminos = 1,
  Emoney = 2,
  Brizzi = 3,
  Tapcash = 4,
  Flazz = 5,
  DkiJak = 6,
  Nobu = 7,
  Megacash = 8,
  QR = 9,
  A = 65,
  Mifare = 77,
};

// "MANDIRI eMoney Card" and its kin; "Invalid CardType" for values outside the table.
std::string String(CardType t);

struct CardInfo {
  CardType Type = CardType::Unknown;
  std::string Number;
  std::uint32_t Balance = 0;
};

// A deduction as the reader reports it (deduct answer or last-transaction memory).
struct Transaction {
  std::string Raw;
  paymentreader::CardType CardType = paymentreader::CardType::Unknown;
  std::string MID;
  std::string TID;
  SystemTime DateTime{};
  std::uint32_t DeductAmount = 0;
  std::string CardNumber;
  std::uint32_t RemainBalance = 0;
  std::uint32_t Counter = 0;
  std::string TransactionLog;
  std::uint8_t QRPaymentType = 0;
  std::string OrderId;
  std::string TransactionId;
  std::string RFU;

  bool operator==(const Transaction&) const = default;
};

// Payload sizes the layouts need.
inline constexpr std::size_t kStatusSize = 3;
inline constexpr std::size_t kInitializeSize = 15;
inline constexpr std::size_t kBalanceSize = 16;
inline constexpr std::size_t kDeductCommonSize = 23;
inline constexpr std::size_t kDeductCardSize = 43;
inline constexpr std::size_t kDeductQRSize = 87;
// Smallest answer frame: start, two length bytes, response code, checksum.
inline constexpr std::size_t kMinAnswerFrame = 5;

std::string Hex(const std::uint8_t* p, std::size_t n);
inline std::string Hex(const Bytes& b) {
  return Hex(b.data(), b.size());
}
base::Result<Bytes> Unhex(std::string_view text);

std::uint8_t CalcLRC(const std::uint8_t* p, std::size_t n);

// 0x02, length, command and data, checksum over everything after the start byte.
Bytes BuildFrame(const Bytes& commandAndData);

// Local time as DD MM YYYY hh mm ss in packed decimal (7 bytes).
Bytes PackDateTime(SystemTime t);
// The reverse; 7 bytes read from p. Nibbles above 9 or an impossible date are errors.
base::Result<SystemTime> ParseDateTime(const std::uint8_t* p);

struct Answer {
  std::uint8_t Resp = 0;
  Bytes Payload;
};

// One silence-delimited block: checksum checked, response code and payload split off.
// `command` names the request in the error of a block too short to be a frame.
base::Result<Answer> ParseAnswer(const Bytes& block, std::string_view command);

// "000000" for success; the payload must hold kStatusSize bytes (checked by the caller).
std::string StatusOf(const Bytes& payload);

// Error unless the payload holds at least `need` bytes: "<command> answer too short (...)".
base::Error NeedBytes(const Bytes& payload, std::size_t need, std::string_view command);

// Layout readers; each checks the length it needs first.
struct Ids {
  std::string MID, TID;
};
base::Result<Ids> ParseInitialize(const Bytes& payload);
base::Result<CardInfo> ParseBalance(const Bytes& payload);
// A successful deduction or last-transaction record (status already checked).
base::Result<Transaction> ParseDeductRecord(const Bytes& payload, std::string_view command);

// What a deduction status means: the log line, and the error (empty for success and for
// unknown statuses, which are logged and then treated as success).
struct DeductStatus {
  bool Known = true;    // listed in the status table
  std::string LogLine;  // empty for "000000"
  base::Error Err;      // the status itself for a listed failure
  Transaction Fields;   // extra fields some failures carry
};
DeductStatus InterpretDeductStatus(const Bytes& payload);

}  // namespace paymentreader
