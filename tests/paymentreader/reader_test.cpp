// The driver against the reader twin over a real pseudo-terminal.
#include "paymentreader/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/cardreader/cardreader.h"

namespace paymentreader {
namespace {

using Twin = sim::CardReaderTwin;
using namespace std::chrono_literals;

// Checks the reader driver's request frames, parsed answers and error texts against a simulated
// reader. The fixture starts the twin first and then opens the driver on the twin's path, so a
// command travels from driver to twin and its answer comes back the same way. Tests first arrange
// the twin (card, injected fault, dropped answer), then call the driver, then compare the result
// with the frames and counts the twin recorded. A fixed clock makes the date-time bytes in the
// frames predictable, and the helper below builds that instant for both clock and expectation.
SystemTime Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so December 2026 goes in as 126 and 11.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime work out daylight saving for that date; the zero left by the initialiser would
  // claim standard time and could shift the hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    twin = Twin::Start(&err);
    ASSERT_TRUE(twin) << err;
    twin->SetMidTid("00112233445566ff", "0a0b0c0d");
    // The twin must be running by now, since its path is what the driver opens.
    auto r = Reader::NewReader(twin->Path(), [this](const base::Error&) { ++serialErrors; });
    ASSERT_FALSE(r.err) << r.err.Text();
    reader = std::move(r.value);
    // Ends up as the last two data bytes of the balance and deduct frames, 00 01.
    reader->SetWaitTimeout(1);
    // Freezes the time sent to the reader; in a frame it reads 14 12 20 26 13 05 09, that is day,
    // month, four-digit year, hour, minute, second.
    reader->SetClock([] { return Local(2026, 12, 14, 13, 5, 9); });
  }

  // Declared before the reader so that it is destroyed after it: the twin's end of the line is
  // still there while the driver shuts down.
  std::unique_ptr<Twin> twin;
  std::unique_ptr<Reader> reader;
  // Atomic because the driver's callback raises it from another thread while a test polls it.
  std::atomic<int> serialErrors{0};
};

TEST_F(ReaderTest, BalanceCheckFrameByteForByte) {
  twin->PlaceCard({2, "6032984000001234", 25000});
  auto info = reader->CheckBalance();
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(info.value.Type, CardType::Emoney);
  EXPECT_EQ(info.value.Number, "6032984000001234");
  EXPECT_EQ(info.value.Balance, 25000u);

  // After the start byte 02 comes the length 00 0C: 12 bytes, made of three command bytes, seven
  // date-time bytes and two wait-time bytes. The checksum is not counted.
  Bytes want{0x02, 0x00, 0x0C, 0xEF, 0x01, 0x02, 0x14, 0x12, 0x20, 0x26, 0x13, 0x05, 0x09, 0x00, 0x01};
  std::uint8_t lrc = 0;
  // The checksum is the XOR of the bytes after the start byte, length included, hence the loop
  // from 1. For this frame it comes to 0xFE.
  for (std::size_t i = 1; i < want.size(); ++i) lrc ^= want[i];
  want.push_back(lrc);
  auto reqs = twin->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Frame, want);
}

TEST_F(ReaderTest, InitializeStoresIdsAndKeepsKeyOutOfTheLog) {
  // Given in upper case while frames print in lower case, so the log is searched for both
  // spellings further down.
  const std::string key = "C0FFEE11223344556677889900AABBCC";
  auto dir = std::filesystem::temp_directory_path() / ("sti-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  logger::LoggerSync log("STI", false);
  log.SetWriteFilesEnable(dir.string(), "gate");
  reader->SetLogger(&log);

  twin->SetKey(key);
  ASSERT_FALSE(reader->Initialize(key));
  EXPECT_EQ(reader->GetMID(), "00112233445566ff");
  EXPECT_EQ(reader->GetTID(), "0a0b0c0d");
  // The key's bytes went over the line as given.
  auto frame = twin->Requests().at(0).Frame;
  // Skips the start byte, two length bytes and three command bytes, and drops the checksum at the
  // end, which leaves the 16 key bytes.
  EXPECT_EQ(Hex(Bytes(frame.begin() + 6, frame.end() - 1)), "c0ffee11223344556677889900aabbcc");

  // A key other than the one set in the twin is refused through the status field; the response
  // code itself stays 0.
  base::Error wrong = reader->Initialize("00");
  EXPECT_EQ(wrong.Text(), "initializing response error (resp=0, status=011003)");

  std::ifstream in(dir / log.FileName());
  std::stringstream text;
  text << in.rdbuf();
  // The frame header is logged as sent (length 0x13 = 3 command bytes + 16 key bytes), with a
  // placeholder where the key would be.
  EXPECT_NE(text.str().find("Send: 020013ef0101<merchant key, 16 bytes>"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("c0ffee"), std::string::npos);
  EXPECT_EQ(text.str().find("C0FFEE"), std::string::npos);
  // The reader belongs to the fixture and outlives the local logger, so it has to be pointed
  // elsewhere before that logger goes out of scope.
  reader->SetLogger(&logSTI());
  std::filesystem::remove_all(dir);
}

// The two commands report a damaged answer differently: initialising names the checksum, while a
// balance check ends as a read timeout.
TEST_F(ReaderTest, BadChecksums) {
  twin->CorruptNextChecksum(Twin::Initialize);
  base::Error e = reader->Initialize("00");
  ASSERT_TRUE(e);
  // rfind with position 0 is a prefix test; what follows the bracket is left open.
  EXPECT_EQ(e.Text().rfind("invalid LRC (", 0), 0u) << e.Text();

  twin->PlaceCard({2, "6032984000001234", 25000});
  twin->CorruptNextChecksum(Twin::CheckBalance);
  EXPECT_EQ(reader->CheckBalance().err.Text(), "read timeout");
  // The next answer is clean again.
  EXPECT_FALSE(reader->CheckBalance().err);
}

TEST_F(ReaderTest, DeductSuccessAndRefusals) {
  twin->PlaceCard({2, "6032984000001234", 10000});
  DeductResult ok = reader->Deduct(3000);
  ASSERT_FALSE(ok.Err) << ok.Err.Text();
  EXPECT_EQ(ok.Trx.MID, "00112233445566ff");
  EXPECT_EQ(ok.Trx.TID, "0a0b0c0d");
  EXPECT_EQ(ok.Trx.CardNumber, "6032984000001234");
  EXPECT_EQ(ok.Trx.DeductAmount, 3000u);
  EXPECT_EQ(ok.Trx.RemainBalance, 7000u);
  EXPECT_EQ(ok.Trx.Counter, 1u);
  EXPECT_EQ(ok.Trx.DateTime, Local(2026, 12, 14, 13, 5, 9));
  // The first three payload bytes (six hex digits) are the status; a normally read record leaves
  // them out of the raw text.
  EXPECT_EQ(ok.Trx.Raw, Hex(ok.Payload).substr(6));
  // Deduct frame: date-time, amount and wait time after the command.
  EXPECT_EQ(Hex(twin->Requests().back().Frame).substr(0, 38), "020010ef01031412202613050900000bb80001");

  // More than the 7000 left on the card. The refusal's error text is the bare status, the card
  // details are still filled in, and the balance must not move.
  DeductResult poor = reader->Deduct(8000);
  EXPECT_EQ(poor.Err.Text(), "011004");
  EXPECT_EQ(poor.Trx.CardType, CardType::Emoney);
  EXPECT_EQ(poor.Trx.CardNumber, "6032984000001234");
  EXPECT_EQ(twin->CurrentCard()->Balance, 7000u);

  // An unlisted status is logged and the deduction taken as done.
  Twin::Fault odd;
  // Replaces just the status on an otherwise good record, so the amount is really taken: 7000 -
  // 1000 = 6000.
  odd.StatusOverRecord = "0a0b0c";
  twin->Inject(Twin::Deduct, odd);
  DeductResult unknown = reader->Deduct(1000);
  ASSERT_FALSE(unknown.Err) << unknown.Err.Text();
  EXPECT_EQ(unknown.Trx.RemainBalance, 6000u);
  // The record came with the answer, so the fallback query must not be sent.
  EXPECT_EQ(twin->Count(Twin::LastTransaction), 0);
}

// The one test that waits out the reader's full 10 s answer time-out.
TEST_F(ReaderTest, LostDeductAnswerIsRecoveredFromLastTransaction) {
  twin->PlaceCard({2, "6032984000001234", 10000});
  // The twin takes the money but stays silent, so the driver can't tell from the line whether the
  // deduction happened.
  twin->DropNextAnswer(Twin::Deduct, /*perform=*/true);
  DeductResult r = reader->Deduct(2500);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Trx.DeductAmount, 2500u);
  EXPECT_EQ(r.Trx.RemainBalance, 7500u);
  // One query recovers the record. A repeated deduction instead would leave 5000, not 7500.
  EXPECT_EQ(twin->Count(Twin::LastTransaction), 1);
}

// The deductions succeed on the card throughout, even where the driver reports an error, so the
// balance runs 10000, 9000, 8000, 7000, 6000. The 6000 expected after the cut record depends on
// the two failed calls before it.
TEST_F(ReaderTest, FallbackOutcomes) {
  reader->SetReadTimeout(1500ms);
  twin->PlaceCard({2, "6032984000001234", 10000});

  // Response code 2 with the deduction made: the fallback finds it.
  Twin::Fault code2;
  code2.Resp = 2;
  twin->Inject(Twin::Deduct, code2);
  DeductResult viaCode2 = reader->Deduct(1000);
  ASSERT_FALSE(viaCode2.Err) << viaCode2.Err.Text();
  EXPECT_EQ(viaCode2.Trx.RemainBalance, 9000u);

  // Response code 2 and no last transaction to be had.
  twin->Inject(Twin::Deduct, code2);
  twin->InjectStatus(Twin::LastTransaction, "011001");
  // Without a recovered record the original response code is the error, not the fallback's status.
  EXPECT_EQ(reader->Deduct(1000).Err.Text(), "0x02");

  // Lost answer and the fallback fails too.
  twin->DropNextAnswer(Twin::Deduct, true);
  twin->InjectStatus(Twin::LastTransaction, "011001");
  // Here too the first failure is reported and the fallback's own is dropped.
  EXPECT_EQ(reader->Deduct(1000).Err.Text(), "read timeout");

  // A success status on a record too short to read: the reader's memory supplies the record.
  Twin::Fault cut;
  cut.PayloadBytes = 30;
  twin->Inject(Twin::Deduct, cut);
  DeductResult viaShort = reader->Deduct(1000);
  ASSERT_FALSE(viaShort.Err) << viaShort.Err.Text();
  EXPECT_EQ(viaShort.Trx.RemainBalance, 6000u);

  // ...and when that is short too, the raw answer is kept: money was reported taken.
  twin->Inject(Twin::Deduct, cut);
  twin->Inject(Twin::LastTransaction, cut);
  DeductResult rawOnly = reader->Deduct(1000);
  ASSERT_FALSE(rawOnly.Err);
  // 30 payload bytes as hex. Unlike a parsed record, this raw text keeps the status, so it starts
  // with the success code 000000.
  EXPECT_EQ(rawOnly.Trx.Raw.size(), 60u);
  EXPECT_EQ(rawOnly.Trx.Raw.substr(0, 6), "000000");
}

// A truncated payload must give an error with the command, the size received and the size needed,
// instead of being parsed.
TEST_F(ReaderTest, ShortAnswersNameTheCommand) {
  twin->PlaceCard({2, "6032984000001234", 10000});
  Twin::Fault cut;
  cut.PayloadBytes = 10;
  twin->Inject(Twin::CheckBalance, cut);
  EXPECT_EQ(reader->CheckBalance().err.Text(), "check balance answer too short (payload 10 bytes, need 16)");
  cut.PayloadBytes = 2;
  twin->Inject(Twin::CancelCorrection, cut);
  EXPECT_EQ(reader->CancelDeductCorrection().Text(),
            "cancel deduct correction answer too short (payload 2 bytes, need 3)");
}

TEST_F(ReaderTest, LateAnswerIsNotTakenForTheNextOne) {
  reader->SetReadTimeout(1000ms);
  twin->PlaceCard({2, "6032984000001234", 10000});
  Twin::Fault late;
  // 300 ms past the read timeout, so the first call gives up before its answer arrives.
  late.Delay = 1300ms;
  twin->Inject(Twin::CheckBalance, late);
  EXPECT_EQ(reader->CheckBalance().err.Text(), "read timeout");
  // A different card makes a mix-up visible: the stale answer would carry the first card's number
  // and 10000.
  twin->PlaceCard({3, "1111222233334444", 4000});
  ASSERT_TRUE(twin->WaitForAnswers(1, 2s));  // the late answer is on the line
  auto info = reader->CheckBalance();
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(info.value.Number, "1111222233334444");
  EXPECT_EQ(info.value.Balance, 4000u);
}

TEST_F(ReaderTest, StatusFailuresOfOtherCommands) {
  twin->InjectStatus(Twin::CheckBalance, "011002");
  EXPECT_EQ(reader->CheckBalance().err.Text(), "check balance error (resp=0, status=011002)");
  // Nothing is injected here: with no deduction made yet, the twin itself has no transaction to
  // give.
  EXPECT_EQ(reader->GetLastTransaction().err.Text(), "get last transaction error (resp=0, status=011001)");
  twin->InjectStatus(Twin::CancelCorrection, "011006");
  EXPECT_EQ(reader->CancelDeductCorrection().Text(), "cancel deduct error (resp=0, status=011006)");
  // The injected status was used up by the call before, so this one succeeds.
  EXPECT_FALSE(reader->CancelDeductCorrection());
}

TEST_F(ReaderTest, LostPortReachesTheErrorCallback) {
  twin->Disconnect();
  // Bounds the polling, so a callback that doesn't come fails the test instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (serialErrors == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_GT(serialErrors.load(), 0);
}

// A failed open gives an error and a null reader, here with no callback supplied.
TEST(ReaderOpen, MissingPortIsAnError) {
  auto r = Reader::NewReader("/nonexistent/tty-card", nullptr);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.value, nullptr);
}

}  // namespace
}  // namespace paymentreader
