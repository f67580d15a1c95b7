/*
 * Checks the byte level of the card reader protocol with hand-built answers, without a port or a
 * reader. Data follows the path of a real answer: a frame is checked and split into response code
 * and payload, the payload is decoded into a record, and a refusal status becomes an error with a
 * log line. Frame and CardRecord build the valid input, which the tests then extend, cut short or
 * damage. Error texts are compared word for word, so changing a message in the codec means
 * changing it here too.
 */
#include "paymentreader/codec.h"

#include <gtest/gtest.h>

#include <ctime>

namespace paymentreader {
namespace {

// Builds the expected time in the local zone, as the packed form carries no zone. tm counts years
// from 1900 and months from 0, and -1 leaves daylight saving to mktime.
SystemTime Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

Bytes Frame(std::uint8_t resp, const Bytes& payload) {
  // The length counts the response byte as well as the payload: four payload bytes give 5. Its
  // high byte is fixed at 0, so this helper can frame at most 254 payload bytes.
  Bytes b{0x02, 0x00, static_cast<std::uint8_t>(payload.size() + 1), resp};
  b.insert(b.end(), payload.begin(), payload.end());
  // The checksum runs from the length bytes to the end of the payload and leaves out the leading
  // 0x02.
  b.push_back(CalcLRC(b.data() + 1, b.size() - 1));
  return b;
}

// A card deduction record: status, type, MID, TID, date, number, amount, remain, counter, log.
Bytes CardRecord(std::uint8_t type) {
  // These 23 bytes are common to card and QR records. The date is packed decimal: 14 12 2026, then
  // 13:05:09.
  Bytes p{0, 0, 0, type, 1, 2, 3, 4, 5, 6, 7, 8, 0xa1, 0xb2, 0xc3, 0xd4, 0x14, 0x12, 0x20, 0x26, 0x13, 0x05, 0x09};
  // Numbers are big-endian: 0x0bb8 is 3000 and 0x1b58 is 7000. The final two bytes are the log,
  // which lies beyond the 43 bytes a card record must have.
  Bytes rest{0x60, 0x32, 0, 0, 0, 0, 0, 1, 0, 0, 0x0b, 0xb8, 0, 0, 0x1b, 0x58, 0, 0, 0, 7, 0xee, 0xff};
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

TEST(CardTypeText, TableAndOutOfRange) {
  const std::pair<int, const char*> cases[] = {
      {0, "Unknown"},
      {1, "Luminos Prepaid Card"},
      {2, "MANDIRI eMoney Card"},
      {3, "BRI BRIZZI Card"},
      {4, "BNI Tapcash Card"},
      {5, "BCA FLAZZ Card"},
      {6, "DKI JakCard"},
      {7, "NOBU Card"},
      {8, "MEGA MegaCash Card"},
      {9, "QR Payment"},
      {65, "A"},
      {77, "Mifare"},
      {12, "Invalid CardType"},
      {255, "Invalid CardType"},
  };
  // The cast also makes values with no entry in the table, such as 12. They must give a text of
  // their own and not be taken for 0, "Unknown".
  for (auto [v, text] : cases) EXPECT_EQ(String(static_cast<CardType>(v)), text) << v;
}

TEST(PackedDateTime, RoundTripAndRejects) {
  SystemTime t = Local(2026, 12, 14, 13, 5, 9);
  Bytes packed = PackDateTime(t);
  EXPECT_EQ(Hex(packed), "14122026130509");
  // Takes a bare pointer with no length, so the caller must make sure that seven bytes are there.
  auto back = ParseDateTime(packed.data());
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value, t);

  // Each row breaks one rule. The calendar has to be checked explicitly, because mktime accepts 31
  // February and quietly turns it into a day in March.
  const Bytes bad[] = {
      {0x31, 0x02, 0x20, 0x26, 0x00, 0x00, 0x00},  // 31 February
      {0x14, 0x13, 0x20, 0x26, 0x00, 0x00, 0x00},  // month 13
      {0x14, 0x12, 0x20, 0x26, 0x24, 0x00, 0x00},  // hour 24
      {0x1a, 0x12, 0x20, 0x26, 0x00, 0x00, 0x00},  // not a decimal digit
      {0x00, 0x12, 0x20, 0x26, 0x00, 0x00, 0x00},  // day 0
      {0x24, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02},  // year 0: beyond what the clock holds (fuzzer find)
      {0x01, 0x01, 0x99, 0x99, 0x00, 0x00, 0x00},  // year 9999
  };
  for (const auto& b : bad) EXPECT_TRUE(ParseDateTime(b.data()).err) << Hex(b);
}

TEST(AnswerFrame, ChecksumAndSplit) {
  Bytes block = Frame(0, {0, 0, 0, 9});
  auto a = ParseAnswer(block, "deduct");
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.value.Resp, 0);
  EXPECT_EQ(a.value.Payload, (Bytes{0, 0, 0, 9}));

  const std::uint8_t good = block.back();
  // Flipping every bit guarantees a mismatch. The message gives the received checksum first and
  // the computed one second, both in decimal.
  block.back() = static_cast<std::uint8_t>(good ^ 0xff);
  a = ParseAnswer(block, "deduct");
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err.Text(), "invalid LRC (" + std::to_string(good ^ 0xff) + " != " + std::to_string(good) + ")");
}

TEST(AnswerFrame, TooShortToBeAFrameNamesCommandAndLength) {
  // Covers 0 to 4 bytes. The length is tested before any byte is read, so even an empty block
  // gives this message and not a checksum error.
  for (std::size_t n = 0; n < kMinAnswerFrame; ++n) {
    auto a = ParseAnswer(Bytes(n, 0), "check balance");
    ASSERT_TRUE(a.err) << n;
    EXPECT_EQ(a.err.Text(), "check balance answer too short (" + std::to_string(n) + " bytes, a frame needs 5)");
  }
  // The smallest frame has an empty payload, which no command accepts.
  auto a = ParseAnswer(Frame(0, {}), "x");
  ASSERT_FALSE(a.err);
  // Splitting succeeds, so a valid frame does not promise a usable payload. Each parser has to ask
  // NeedBytes before it reads the status.
  EXPECT_TRUE(NeedBytes(a.value.Payload, kStatusSize, "x"));
}

TEST(Layouts, CardAndQrRecords) {
  auto t = ParseDeductRecord(CardRecord(2), "deduct");
  ASSERT_FALSE(t.err) << t.err.Text();
  EXPECT_EQ(t.value.CardType, CardType::Emoney);
  EXPECT_EQ(t.value.MID, "0102030405060708");
  EXPECT_EQ(t.value.TID, "a1b2c3d4");
  EXPECT_EQ(t.value.DateTime, Local(2026, 12, 14, 13, 5, 9));
  EXPECT_EQ(t.value.CardNumber, "6032000000000001");
  EXPECT_EQ(t.value.DeductAmount, 3000u);
  EXPECT_EQ(t.value.RemainBalance, 7000u);
  EXPECT_EQ(t.value.Counter, 7u);
  EXPECT_EQ(t.value.TransactionLog, "eeff");
  // Raw leaves out the three status bytes, six hex digits, and keeps everything after them, log
  // included.
  EXPECT_EQ(t.value.Raw, Hex(CardRecord(2)).substr(6));

  Bytes qr = CardRecord(9);
  // Keeps the common 23 bytes and drops the card fields. Payment type, amount, 22 order bytes, 36
  // transaction bytes and the uninterpreted byte bring it to 87, the required size; what follows
  // ends up in RFU.
  qr.resize(23);
  qr.push_back(4);                                            // QR payment type
  for (std::uint8_t b : {0, 0, 0x13, 0x88}) qr.push_back(b);  // 5000
  for (int i = 0; i < 22; ++i) qr.push_back(0xaa);
  for (int i = 0; i < 36; ++i) qr.push_back(0xbb);
  qr.push_back(0x77);  // not interpreted
  qr.push_back(0x01);
  qr.push_back(0x02);
  auto q = ParseDeductRecord(qr, "deduct");
  ASSERT_FALSE(q.err) << q.err.Text();
  EXPECT_EQ(q.value.QRPaymentType, 4);
  EXPECT_EQ(q.value.DeductAmount, 5000u);
  EXPECT_EQ(q.value.OrderId, std::string(44, 'a'));
  EXPECT_EQ(q.value.TransactionId, std::string(72, 'b'));
  EXPECT_EQ(q.value.RFU, "0102");
  EXPECT_TRUE(q.value.CardNumber.empty());
}

// Every layout refuses one byte less than it needs, naming the command and the length.
TEST(Layouts, ShortPayloadsAreErrorsNotOverreads) {
  Bytes card = CardRecord(2);
  Bytes qr = CardRecord(9);
  qr.resize(kDeductQRSize, 0);
  struct Case {
    Bytes payload;
    std::function<base::Error(const Bytes&)> parse;
    std::string text;
    bool completeAtSize = true;  // the given size is a whole layout
  };
  // Deduct records are checked in two steps, since the card type inside the common part decides
  // the rest. With 22 bytes the message asks for 23, and with 42 it asks for the 43 of a card
  // record.
  const Case cases[] = {
      {Bytes(kInitializeSize, 0), [](const Bytes& p) { return ParseInitialize(p).err; },
       "initialize answer too short (payload 14 bytes, need 15)"},
      {Bytes(kBalanceSize, 0), [](const Bytes& p) { return ParseBalance(p).err; },
       "check balance answer too short (payload 15 bytes, need 16)"},
      {Bytes(card.begin(), card.begin() + kDeductCommonSize),
       [](const Bytes& p) { return ParseDeductRecord(p, "deduct").err; },
       "deduct answer too short (payload 22 bytes, need 23)", false},
      {Bytes(card.begin(), card.begin() + kDeductCardSize),
       [](const Bytes& p) { return ParseDeductRecord(p, "deduct").err; },
       "deduct answer too short (payload 42 bytes, need 43)"},
      {qr, [](const Bytes& p) { return ParseDeductRecord(p, "get last transaction").err; },
       "get last transaction answer too short (payload 86 bytes, need 87)"},
  };
  for (const auto& c : cases) {
    // A copy of exactly the short size, so a read past the end is caught by the sanitizer.
    Bytes shortened(c.payload.begin(), c.payload.end() - 1);
    base::Error e = c.parse(shortened);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e.Text(), c.text);
    // Skipped for the common part: 23 bytes are enough to learn the type, but a card record of
    // that size is still too short.
    if (c.completeAtSize) {
      EXPECT_FALSE(c.parse(c.payload)) << c.text;
    }
  }
}

TEST(DeductStatus, EveryListedStatus) {
  struct Case {
    const char* status;
    const char* log;
    bool cardFields;
  };
  const Case cases[] = {
      {"011002", "wait card timeout", false},
      {"011003", "reader initialization failed (incorrect key)", false},
      {"011004", "not enough card balance", true},
      {"011005", "reader found lost contact on card transaction / interrupted transaction", false},
      {"011006", "reader expected card from previous transaction (for auto correction purpose)", false},
      {"011007", "deduct interval less than n second (default 2 sec)", false},
      {"011009", "BNI Inactive Card", false},
      {"011010", "reader expected same deduct amount from previous transaction (for auto correctionpurpose)", true},
  };
  for (const auto& c : cases) {
    Bytes p = Unhex(c.status).value;
    // The same bytes follow each status: type 5, an eight-byte card number, and 3000 in the last
    // four. A field that stays empty therefore shows that the status ignores it, not that data was
    // lacking.
    for (std::uint8_t b : {5, 0x60, 0x32, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x0b, 0xb8}) p.push_back(b);
    DeductStatus s = InterpretDeductStatus(p);
    EXPECT_TRUE(s.Known);
    EXPECT_EQ(s.Err.Text(), c.status);
    EXPECT_EQ(s.LogLine, c.log);
    EXPECT_EQ(s.Fields.CardNumber, c.cardFields ? "6032000000000001" : "") << c.status;
    EXPECT_EQ(s.Fields.CardType, c.cardFields ? CardType::Flazz : CardType::Unknown) << c.status;
    // Of the two statuses with card fields, 011010 alone also takes the amount; 011004 leaves it
    // at 0.
    EXPECT_EQ(s.Fields.DeductAmount, std::string(c.status) == "011010" ? 3000u : 0u) << c.status;
  }

  DeductStatus general = InterpretDeductStatus({0x01, 0x10, 0x01, 0xab});
  // The error is just the three status bytes, while the log line holds the whole payload with the
  // trailing ab.
  EXPECT_EQ(general.Err.Text(), "011001");
  EXPECT_EQ(general.LogLine, "general error, raw data: 011001ab");

  DeductStatus unknown = InterpretDeductStatus({0x09, 0x09, 0x09});
  EXPECT_FALSE(unknown.Known);
  // An unknown status sets no error, so a caller that tests Err alone would take it for success.
  // Known has to be checked too.
  EXPECT_FALSE(unknown.Err);
  EXPECT_EQ(unknown.LogLine, "unhenlded error. Raw data from reader: 090909");

  // A refusal too short to carry its card fields still reports the status.
  DeductStatus bare = InterpretDeductStatus({0x01, 0x10, 0x04});
  EXPECT_EQ(bare.Err.Text(), "011004");
  EXPECT_TRUE(bare.Fields.CardNumber.empty());
}

TEST(Hex, DecodeRejectsWithoutEchoingInput) {
  EXPECT_EQ(Unhex("EF0102").value, (Bytes{0xef, 0x01, 0x02}));
  // An odd number of digits cannot form whole bytes.
  EXPECT_TRUE(Unhex("abc").err);
  auto bad = Unhex("00zz");
  ASSERT_TRUE(bad.err);
  // The text must not repeat the rejected characters, as a hex string can be a key and errors may
  // end up in a log.
  EXPECT_EQ(bad.err.Text().find("zz"), std::string::npos);
}

}  // namespace
}  // namespace paymentreader
