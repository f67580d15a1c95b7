/*
 * Checks the CSV record files of the exit against real files in a scratch folder: settlement rows,
 * failed gate-out rows and their removal, and the encoder and strict reader beneath them. Expected
 * files are spelled out byte by byte, so a change in column order, quoting or error wording shows
 * up here. The fixture supplies the folder and a captured log, and a shared row builder makes
 * gate-outs that differ only in their transaction. Removal depends on the order of writes, because
 * only the last row can be taken back. One test forks a child and kills it in the middle of its
 * work to show that a rewrite is all or nothing.
 */
#include "control/records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "control/csv.h"
#include "tests/api/testutil.h"

namespace {

namespace fs = std::filesystem;
using control::GateOutData;
using control::LogCSVService;
using control::SettlementData;

// A file that cannot be opened reads as an empty string, so a comparison with "" does not prove
// that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of the statement, so the text is on file before the next
// call reads it. Earlier content is truncated.
void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own folder, removed afterwards. log_ must stay declared before cap_, which is
// built on it; members are destroyed in reverse, so the capture goes first.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/recordsXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  logger::LoggerSync log_{"CONTROL", true};
  apitest::LogCapture cap_{log_};
};

// Only the transaction differs between rows, so a removal that matches the wrong row can be told
// apart by TrxID alone. The empty field is the QR column.
GateOutData Row(const std::string& trx) {
  return GateOutData{"G1", trx,    "A1B2", "BCA Flazz", "6013", "B 1234 XY", "2026-12-14 08:00:01.5",
                     "",   "3000", "0",    "3000"};
}

const std::string kGateOutHeader =
    "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,AmountTotal\n";

TEST_F(Records, SettlementFileStartsWithItsHeaderAndGrowsByOneRowPerDeduction) {
  const std::string folder = dir_ + "/log_deduct/";
  // The settlement value holds a comma on purpose: the file must quote it as "AB,CD", while the
  // log line below joins the raw values without quotes.
  SettlementData d{"TRX1", "6013",  "2026-12-14 08:10:00", "BCA Flazz", "6013", "3000", "0",
                   "3000", "AB,CD", "2026-12-14:G1.csv"};
  ASSERT_FALSE(control::SaveSettlementData(log_, folder, "2026-12-14:G1.csv", d));
  d.TrxId = "TRX2";
  d.Settlement = "EF";
  ASSERT_FALSE(control::SaveSettlementData(log_, folder, "2026-12-14:G1.csv", d));
  EXPECT_EQ(Slurp(folder + "2026-12-14:G1.csv"),
            "TrxID,TicketId,Date,CardName,CardNumber,AmountRate,AmountFine,AmountTotal,Settlement,CodeIdentifier\n"
            "TRX1,6013,2026-12-14 08:10:00,BCA Flazz,6013,3000,0,3000,\"AB,CD\",2026-12-14:G1.csv\n"
            "TRX2,6013,2026-12-14 08:10:00,BCA Flazz,6013,3000,0,3000,EF,2026-12-14:G1.csv\n");
  EXPECT_TRUE(cap_.Contains(
      "INFO |save csv file:TRX1,6013,2026-12-14 08:10:00,BCA Flazz,6013,3000,0,3000,AB,CD,2026-12-14:G1.csv"));

  // A file left empty by a writer that ended before its first write still gets its header.
  { std::ofstream(folder + "2026-12-15:G1.csv"); }
  ASSERT_FALSE(control::SaveSettlementData(log_, folder, "2026-12-15:G1.csv", d));
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(Slurp(folder + "2026-12-15:G1.csv").rfind("TrxID,TicketId,", 0), 0u);

  // A file name with a folder in it is refused: it would lead out of the settlement folder.
  EXPECT_TRUE(control::SaveSettlementData(log_, folder, "../x.csv", d));
  EXPECT_FALSE(fs::exists(dir_ + "/x.csv"));
}

TEST(SettlementFileName, LocalDateAndAGateIdThatCannotLeaveTheFolder) {
  // One minute before local midnight: in a zone behind UTC, a name built from the UTC date would
  // already say the 15th. tm_isdst of -1 lets mktime work out daylight saving itself.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  struct Case {
    std::string gate, name;
  } cases[] = {
      {"G1", "2026-12-14:G1.csv"},
      {"", "2026-12-14:.csv"},
      {"../../etc/passwd", "2026-12-14:______etc_passwd.csv"},
      {"a/b", "2026-12-14:a_b.csv"},
      {"..", "2026-12-14:__.csv"},
      {std::string("G\0/x", 4), "2026-12-14:G__x.csv"},
  };
  // Each dot, slash and NUL in the gate id becomes one underscore, so the six characters of
  // "../../" give six underscores. The NUL case passes its length explicitly, since the literal
  // would otherwise end at "G".
  for (const auto& c : cases) {
    std::string name = control::SettlementFileName(c.gate, t);
    EXPECT_EQ(name, c.name) << c.gate;
    EXPECT_EQ(name.find('/'), std::string::npos);
  }
}

TEST(Csv, QuotingTable) {
  struct Case {
    std::string field, encoded;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},          // U+00A0 is white space
      {"\xe3\x80\x80ideo", "\"\xe3\x80\x80ideo\""},  // U+3000 likewise
      {"trail ", "trail "},
      {"in side", "in side"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // a non-space first rune
      {"\xff", "\xff"},                  // not UTF-8: not a space
  };
  for (const auto& c : cases) {
    // The second field matters for the empty case: a lone empty field would be written as a blank
    // line, which ReadAll skips, and the record would be lost on the way back.
    EXPECT_EQ(control::csv::Encode({c.field, "x"}), c.encoded + ",x\n") << c.field;
    auto back = control::csv::ReadAll(control::csv::Encode({c.field, "x"}));
    ASSERT_FALSE(back.err) << back.err.Text();
    ASSERT_EQ(back.value.size(), 1u);
    EXPECT_EQ(back.value[0], (control::csv::Record{c.field, "x"}));
  }
  // A "\r" before a line feed cannot be read back, so it is not written: the field reads back as
  // written, and a rewrite does not eat it one "\r" at a time.
  EXPECT_EQ(control::csv::Encode({"a\r\nb", "\r\r\nc\r"}), "\"a\nb\",\"\nc\r\"\n");
}

TEST(Csv, ReaderIsStrict) {
  using R = std::vector<control::csv::Record>;
  struct Ok {
    std::string in;
    R out;
  } oks[] = {
      {"a,b\r\nc,d\r\n", R{{"a", "b"}, {"c", "d"}}},
      {"a,b\n\n\r\nc,d", R{{"a", "b"}, {"c", "d"}}},  // empty lines skipped, last line without "\n"
      {"\"x\ny\",\"q\"\"q\"\n", R{{"x\ny", "q\"q"}}},
      {"\"x\r\ny\",z\n", R{{"x\ny", "z"}}},
      {"a,\n,b\n", R{{"a", ""}, {"", "b"}}},
      {"\"a\",\n", R{{"a", ""}}},
      {"a,b\r", R{{"a", "b"}}},
      {"", R{}},
  };
  for (const auto& c : oks) {
    auto r = control::csv::ReadAll(c.in);
    EXPECT_FALSE(r.err) << c.in << ": " << r.err.Text();
    EXPECT_EQ(r.value, c.out) << c.in;
  }
  // Columns count from 1. In the last case the quote and twelve letters fill columns 1 to 13, so
  // the error points at 14, just past the end. A quoted field that runs over a line break reports
  // both the line where the record began and the line where it failed.
  struct Bad {
    std::string in, err;
  } bads[] = {
      {"a,b\nc\n", "record on line 2: wrong number of fields"},
      {"a,b\"c\n", "parse error on line 1, column 4: bare \" in non-quoted-field"},
      {"a,\"b\"c\n", "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"a,\"b\nc\n", "record on line 1; parse error on line 2, column 3: extraneous or missing \" in quoted-field"},
      {"\"unterminated", "parse error on line 1, column 14: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : bads) {
    auto r = control::csv::ReadAll(c.in);
    EXPECT_EQ(r.err.Text(), c.err) << c.in;
    // An error returns no rows at all, even when earlier lines were good, as "a,b" is in the first
    // case.
    EXPECT_TRUE(r.value.empty());
  }
}

// Two exits: the first one's gate-out failed, so its row stays; the second removes only its own.
TEST_F(Records, FailedTransactionRowsAndTheirRemoval) {
  LogCSVService svc(log_, P("log_failed_transaction.csv"));
  ASSERT_FALSE(svc.WriteData(Row("TRX1")));
  ASSERT_FALSE(svc.WriteData(Row("TRX2")));
  const std::string row1 = "G1,TRX1,A1B2,BCA Flazz,6013,B 1234 XY,2026-12-14 08:00:01.5,,3000,0,3000\n";
  const std::string both =
      kGateOutHeader + row1 + "G1,TRX2,A1B2,BCA Flazz,6013,B 1234 XY,2026-12-14 08:00:01.5,,3000,0,3000\n";
  EXPECT_EQ(Slurp(svc.FilePath()), both);
  EXPECT_TRUE(cap_.Contains(
      "INFO |LogCSVService save data success: {G1 TRX1 A1B2 BCA Flazz 6013 B 1234 XY 2026-12-14 08:00:01.5  3000 0 "
      "3000}"));

  // Another exit's row last: nothing is removed.
  base::Error e = svc.RemoveLastData(Row("TRX1"));
  EXPECT_EQ(e.Text(), "the last row is not the expected row");
  EXPECT_EQ(Slurp(svc.FilePath()), both);

  EXPECT_FALSE(svc.RemoveLastData(Row("TRX2")));
  EXPECT_EQ(Slurp(svc.FilePath()), kGateOutHeader + row1);
  // Without an argument there is no comparison: whichever row is last goes, here TRX1.
  EXPECT_FALSE(svc.RemoveLastData());
  EXPECT_EQ(Slurp(svc.FilePath()), kGateOutHeader);
  // The header does not count as a record, so a file holding nothing else gives an error and keeps
  // its header.
  EXPECT_EQ(svc.RemoveLastData().Text(), "no records found");
  EXPECT_EQ(Slurp(svc.FilePath()), kGateOutHeader);
  EXPECT_FALSE(fs::exists(svc.FilePath() + ".tmp"));

  // A row whose values the file cannot hold exactly is still recognised as this exit's row.
  GateOutData odd = Row("TRX3");
  // The encoder drops the "\r", so the file holds "B\n1". Comparing that text directly with this
  // struct would never match, and the row would stay behind.
  odd.PlateNumber = "B\r\n1";
  ASSERT_FALSE(svc.WriteData(odd));
  EXPECT_FALSE(svc.RemoveLastData(odd));
  EXPECT_EQ(Slurp(svc.FilePath()), kGateOutHeader);
}

TEST_F(Records, RemovalLeavesAFaultyFileAsItWas) {
  struct Case {
    std::string content, err;
  } cases[] = {
      {"", "no records found"},
      {"GateID,TrxID\nG1,\"open\n", "parse error on line 2, column 10: extraneous or missing \" in quoted-field"},
      {"GateID,TrxID\nG1,T1,extra\n", "record on line 2: wrong number of fields"},
      {"GateID,TrxID\nG\"1,T1\n", "parse error on line 2, column 2: bare \" in non-quoted-field"},
  };
  LogCSVService svc(log_, P("f.csv"));
  for (const auto& c : cases) {
    Put(svc.FilePath(), c.content);
    EXPECT_EQ(svc.RemoveLastData().Text(), c.err);
    // Removal rewrites the file, so a parse failure must stop it before anything is written; the
    // content is compared byte for byte.
    EXPECT_EQ(Slurp(svc.FilePath()), c.content);
  }
  fs::remove(svc.FilePath());
  EXPECT_EQ(svc.RemoveLastData().Text(), "open " + svc.FilePath() + ": no such file or directory");

  // Beyond the size bound the file is not read whole.
  {
    std::ofstream(svc.FilePath()) << kGateOutHeader;
    // Extending the file pads it with zero bytes to one byte over the limit, without having to
    // write that much data.
    fs::resize_file(svc.FilePath(), control::kMaxRecordFileBytes + 1);
  }
  EXPECT_NE(svc.RemoveLastData().Text().find("file larger than"), std::string::npos);
  EXPECT_EQ(fs::file_size(svc.FilePath()), control::kMaxRecordFileBytes + 1);
}

TEST_F(Records, RemovalKeepsTheModeTheFileHad) {
  LogCSVService svc(log_, P("f.csv"));
  ASSERT_FALSE(svc.WriteData(Row("T1")));
  ASSERT_FALSE(svc.WriteData(Row("T2")));
  ::chmod(svc.FilePath().c_str(), 0640);
  ASSERT_FALSE(svc.RemoveLastData(Row("T2")));
  struct stat st {};
  ASSERT_EQ(::stat(svc.FilePath().c_str(), &st), 0);
  // The mask strips the file type from st_mode and leaves the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Records, AWriteErrorIsLoggedAndReturned) {
  // The parent folder does not exist, and WriteData reports that instead of creating it, unlike
  // SaveFileCsv.
  LogCSVService svc(log_, P("missing/f.csv"));
  base::Error e = svc.WriteData(Row("T1"));
  EXPECT_EQ(e.Text(), "open " + svc.FilePath() + ": no such file or directory");
  EXPECT_TRUE(cap_.Contains("INFO |LogCSVService save data error: " + e.Text()));
}

// A process killed at any moment of a write or a removal leaves a file that reads back with its
// header and either the rows before or the rows after.
TEST_F(Records, AKilledRewriteNeverLeavesAHalfFile) {
  const std::string path = P("log_failed_transaction.csv");
  {
    LogCSVService svc(log_, path);
    // Two hundred rows make each rewrite longer, which gives the kill more chance to land inside
    // one.
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(svc.SaveData(Row("BASE" + std::to_string(i))));
  }
  const std::string base = Slurp(path);
  // The only two contents allowed after a kill are the base file and the base file plus this one
  // encoded row.
  const std::string withRow = base + control::csv::Encode({"G1", "MINE", "A1B2", "BCA Flazz", "6013", "B 1234 XY",
                                                           "2026-12-14 08:00:01.5", "", "3000", "0", "3000"});
  // The fixed seed repeats the same delays on each run, though where the kill lands still depends
  // on scheduling.
  std::mt19937 rng(12345);
  int seenWith = 0, seenBase = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      logger::LoggerSync childLog("CONTROL", false);
      LogCSVService svc(childLog, path);
      // The child alternates write and removal until it is killed. It leaves by itself only when a
      // call fails, through _exit, so that it never runs the parent's test teardown; status 2
      // means the write failed and 3 the removal.
      for (;;) {
        if (svc.WriteData(Row("MINE"))) ::_exit(2);
        if (svc.RemoveLastData(Row("MINE"))) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 20000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that exited by itself hit an error in a write or removal, so the round would say
    // nothing about being killed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    const std::string now = Slurp(path);
    ASSERT_TRUE(now == base || now == withRow) << "round " << round << ": " << now.size() << " bytes";
    if (now == withRow) {
      ++seenWith;
      LogCSVService svc(log_, path);
      // Takes the surviving row back so that the next round starts from the base content again;
      // otherwise a second MINE row would match neither allowed state.
      ASSERT_FALSE(svc.RemoveLastData(Row("MINE")));
    } else {
      ++seenBase;
    }
  }
  // The counts are only recorded, not asserted, because timing decides which state a round ends
  // in.
  RecordProperty("states", std::to_string(seenBase) + " base / " + std::to_string(seenWith) + " with row");
}

TEST_F(Records, SaveFileCsvMakesMissingFolders) {
  const std::string out = dir_ + "/a/b/out.csv";
  ASSERT_FALSE(control::SaveFileCsv(log_, {'x', ',', 'y', '\n'}, out));
  EXPECT_EQ(Slurp(out), "x,y\n");
  EXPECT_TRUE(cap_.Contains("INFO |Directory created: " + dir_ + "/a/b"));
  EXPECT_TRUE(cap_.Contains("INFO |Output saved to " + out));
  // Checks the upper of the two created folders, so the mode 0755 has to hold for intermediate
  // levels too.
  EXPECT_EQ(fs::status(dir_ + "/a").permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                        fs::perms::group_exec | fs::perms::others_read |
                                                                        fs::perms::others_exec);

  // A plain file where the folder should be.
  Put(dir_ + "/plain", "");
  base::Error e = control::SaveFileCsv(log_, {}, dir_ + "/plain/sub/out.csv");
  // The error names the path component that is a plain file, not the deeper folder that was asked
  // for.
  EXPECT_EQ(e.Text(), "mkdir " + dir_ + "/plain: not a directory");
  EXPECT_TRUE(cap_.Contains("ERROR|Error creating directory: " + e.Text()));
}

}  // namespace
