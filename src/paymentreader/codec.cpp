/*
 * Turns commands into reader frames and reader answers into typed values. Outgoing, hex text is
 * decoded by Unhex and wrapped by BuildFrame. Incoming, ParseAnswer strips the frame, StatusOf or
 * InterpretDeductStatus judges the first three payload bytes, and a layout reader picks fields at
 * fixed offsets. Those offsets count from the status, so the layout readers need the payload with
 * its status still in front. They check the length before they read, and report failures as
 * returned errors.
 */
#include "paymentreader/codec.h"

#include <ctime>

#include "base/gofmt.h"

namespace paymentreader {
namespace {

// Most significant byte first: 00 00 27 10 gives 10000. Each byte is widened to unsigned before
// its shift, so a top byte of 0x80 or more never passes through a negative int.
std::uint32_t BE32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string String(CardType t) {
  switch (t) {
    case CardType::Unknown: return "Unknown";
    case CardType::Luminos: return "Luminos Prepaid Card";
    case CardType::Emoney: return "MANDIRI eMoney Card";
    case CardType::Brizzi: return "BRI BRIZZI Card";
    case CardType::Tapcash: return "BNI Tapcash Card";
    case CardType::Flazz: return "BCA FLAZZ Card";
    case CardType::DkiJak: return "DKI JakCard";
    case CardType::Nobu: return "NOBU Card";
    case CardType::Megacash: return "MEGA MegaCash Card";
    case CardType::QR: return "QR Payment";
    case CardType::A: return "A";
    case CardType::Mifare: return "Mifare";
  }
  // The layout readers cast the card type byte unchecked, so a value such as 10 can get here.
  return "Invalid CardType";
}

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0x0f]);
  }
  return out;
}

// Digits of either case are accepted, and empty text gives empty bytes, which is how commands
// without data pass. One bad character rejects the whole text, so no partial result gets out.
base::Result<Bytes> Unhex(std::string_view text) {
  if (text.size() % 2 != 0) return {{}, base::Error("encoding/hex: odd length hex string")};
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = Nibble(text[i]), lo = Nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Name the position, not the text: the text may be the merchant key.
      return {{}, base::Error(base::Sprintf("encoding/hex: invalid byte at offset %d", hi < 0 ? i : i + 1))};
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return {std::move(out), {}};
}

std::uint8_t CalcLRC(const std::uint8_t* p, std::size_t n) {
  std::uint8_t lrc = 0;
  for (std::size_t i = 0; i < n; ++i) lrc ^= p[i];
  return lrc;
}

// The length counts command and data, not itself or the checksum. For EF 01 04 it is 00 03, the
// checksum is 00^03^EF^01^04 = E9, and the frame is 02 00 03 EF 01 04 E9. The field has two bytes,
// so the body must stay within 65535 bytes.
Bytes BuildFrame(const Bytes& commandAndData) {
  Bytes frame;
  frame.reserve(commandAndData.size() + 4);
  const std::size_t len = commandAndData.size();
  frame.push_back(0x02);
  frame.push_back(static_cast<std::uint8_t>(len >> 8));
  frame.push_back(static_cast<std::uint8_t>(len & 0xff));
  frame.insert(frame.end(), commandAndData.begin(), commandAndData.end());
  frame.push_back(CalcLRC(frame.data() + 1, frame.size() - 1));
  return frame;
}

Bytes PackDateTime(SystemTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const int year = tm.tm_year + 1900;
  // The year is split in two so that each part has two decimal digits, one per nibble: 31 December
  // 2024 23:59:58 becomes the bytes 31 12 20 24 23 59 58 in hex.
  const int parts[7] = {tm.tm_mday, tm.tm_mon + 1, year / 100, year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec};
  Bytes out;
  for (int v : parts) out.push_back(static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)));
  return out;
}

base::Result<SystemTime> ParseDateTime(const std::uint8_t* p) {
  int v[7];
  for (int i = 0; i < 7; ++i) {
    int hi = p[i] >> 4, lo = p[i] & 0x0f;
    // A nibble above 9 would still yield a number (1A would read as 20), so it has to be refused
    // here.
    if (hi > 9 || lo > 9) return {{}, base::Error("invalid date-time " + Hex(p, 7))};
    v[i] = hi * 10 + lo;
  }
  std::tm tm{};
  tm.tm_mday = v[0];
  tm.tm_mon = v[1] - 1;
  tm.tm_year = v[2] * 100 + v[3] - 1900;
  tm.tm_hour = v[4];
  tm.tm_min = v[5];
  tm.tm_sec = v[6];
  tm.tm_isdst = -1;
  std::tm want = tm;
  // The clock's time points hold about 1678 to 2262; a year outside a sane window would overflow
  // them (century byte 00 gives year 0).
  const int year = v[2] * 100 + v[3];
  // The day has no upper bound here: one too large for its month rolls over in mktime and is
  // caught afterwards. Second 60, a leap second, is refused.
  if (year < 1970 || year > 2199 || v[1] < 1 || v[1] > 12 || v[0] < 1 || v[4] > 23 || v[5] > 59 || v[6] > 59) {
    return {{}, base::Error("invalid date-time " + Hex(p, 7))};
  }
  std::time_t tt = std::mktime(&tm);
  // mktime normalises 31 February into March: a changed day or month means no such date.
  if (tt == static_cast<std::time_t>(-1) || tm.tm_mday != want.tm_mday || tm.tm_mon != want.tm_mon) {
    return {{}, base::Error("invalid date-time " + Hex(p, 7))};
  }
  return {std::chrono::system_clock::from_time_t(tt), {}};
}

base::Result<Answer> ParseAnswer(const Bytes& block, std::string_view command) {
  const std::size_t n = block.size();
  if (n < kMinAnswerFrame) {
    return {
        {},
        base::Error(base::Sprintf("%s answer too short (%d bytes, a frame needs %d)", command, n, kMinAnswerFrame))};
  }
  // The n - 2 bytes leave out the start byte and the checksum itself. In the smallest frame they
  // are the two length bytes and the response code, and the payload comes out empty.
  const std::uint8_t want = CalcLRC(block.data() + 1, n - 2);
  if (block[n - 1] != want) {
    return {{}, base::Error(base::Sprintf("invalid LRC (%d != %d)", block[n - 1], want))};
  }
  Answer a;
  a.Resp = block[3];
  a.Payload.assign(block.begin() + 4, block.end() - 1);
  return {std::move(a), {}};
}

// The three bytes become six digits, so 01 10 04 reads 011004, the form the comparisons use.
std::string StatusOf(const Bytes& payload) {
  return Hex(payload.data(), kStatusSize);
}

base::Error NeedBytes(const Bytes& payload, std::size_t need, std::string_view command) {
  if (payload.size() >= need) return {};
  return base::Error(base::Sprintf("%s answer too short (payload %d bytes, need %d)", command, payload.size(), need));
}

base::Result<Ids> ParseInitialize(const Bytes& payload) {
  if (auto e = NeedBytes(payload, kInitializeSize, "initialize")) return {{}, e};
  return {{Hex(payload.data() + 3, 8), Hex(payload.data() + 11, 4)}, {}};
}

base::Result<CardInfo> ParseBalance(const Bytes& payload) {
  if (auto e = NeedBytes(payload, kBalanceSize, "check balance")) return {{}, e};
  CardInfo c;
  // A type outside the table is kept as its number, which the enum's int base allows. The card
  // number takes bytes 4 to 11 and the balance 12 to 15.
  c.Type = static_cast<CardType>(payload[3]);
  c.Number = Hex(payload.data() + 4, 8);
  c.Balance = BE32(payload.data() + 12);
  return {std::move(c), {}};
}

base::Result<Transaction> ParseDeductRecord(const Bytes& payload, std::string_view command) {
  // The common part, 3 status + 1 type + 8 MID + 4 TID + 7 date-time = 23 bytes, must be there
  // before the type can be read to choose the second, longer requirement.
  if (auto e = NeedBytes(payload, kDeductCommonSize, command)) return {{}, e};
  const std::uint8_t* p = payload.data();
  const auto type = static_cast<CardType>(p[3]);
  if (auto e = NeedBytes(payload, type == CardType::QR ? kDeductQRSize : kDeductCardSize, command)) {
    return {{}, e};
  }
  auto when = ParseDateTime(p + 16);
  if (when.err) return {{}, when.err};
  Transaction t;
  t.Raw = Hex(p + 3, payload.size() - 3);
  t.CardType = type;
  t.MID = Hex(p + 4, 8);
  t.TID = Hex(p + 12, 4);
  t.DateTime = when.value;
  if (type == CardType::QR) {
    t.QRPaymentType = p[23];
    t.DeductAmount = BE32(p + 24);
    t.OrderId = Hex(p + 28, 22);
    t.TransactionId = Hex(p + 50, 36);
    t.RFU = Hex(p + 87, payload.size() - 87);
  } else {
    t.CardNumber = Hex(p + 23, 8);
    t.DeductAmount = BE32(p + 31);
    t.RemainBalance = BE32(p + 35);
    t.Counter = BE32(p + 39);
    // Takes whatever follows the counter. The length check above keeps the subtraction from
    // wrapping; exactly 43 bytes give an empty log.
    t.TransactionLog = Hex(p + 43, payload.size() - 43);
  }
  return {std::move(t), {}};
}

DeductStatus InterpretDeductStatus(const Bytes& payload) {
  DeductStatus s;
  const std::string status = StatusOf(payload);
  auto fail = [&](std::string line) {
    s.LogLine = std::move(line);
    s.Err = base::Error(status);
  };
  // Card type and number ride along with some refusals; a short refusal keeps them empty.
  auto cardFields = [&] {
    if (payload.size() >= 12) {
      s.Fields.CardType = static_cast<CardType>(payload[3]);
      s.Fields.CardNumber = Hex(payload.data() + 4, 8);
    }
  };
  if (status == "000000") {
  } else if (status == "011001") {
    fail("general error, raw data: " + Hex(payload));
  } else if (status == "011002") {
    fail("wait card timeout");
  } else if (status == "011003") {
    fail("reader initialization failed (incorrect key)");
  } else if (status == "011004") {
    fail("not enough card balance");
    cardFields();
  } else if (status == "011005") {
    fail("reader found lost contact on card transaction / interrupted transaction");
  } else if (status == "011006") {
    fail("reader expected card from previous transaction (for auto correction purpose)");
  } else if (status == "011007") {
    fail("deduct interval less than n second (default 2 sec)");
  } else if (status == "011009") {
    fail("BNI Inactive Card");
  } else if (status == "011010") {
    fail("reader expected same deduct amount from previous transaction (for auto correctionpurpose)");
    cardFields();
    if (payload.size() >= 17) s.Fields.DeductAmount = BE32(payload.data() + 13);
  } else {
    // Err stays empty here, so only Known and the log line set this case apart from success.
    s.Known = false;
    s.LogLine = "unhenlded error. Raw data from reader: " + Hex(payload);
  }
  return s;
}

}  // namespace paymentreader
