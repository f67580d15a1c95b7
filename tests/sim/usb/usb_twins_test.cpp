// The printer and scanner logic over the simulated sockets, against the twins the site simulator uses.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/seam.h"
#include "printer/printer.h"
#include "qr/qr.h"
#include "sim/printer/printer_twin.h"
#include "sim/scanner/scanner_twin.h"

namespace {

using namespace std::chrono_literals;

// MANLESS_SIM_DIR is set for this binary, so the process-wide buses are the sockets in it.
std::string Sock(const char* name) {
  return platform::SimDir() + "/" + name;
}

// Gathers what the scanner's callbacks report for a test that waits on another thread. WaitFor
// takes the total number of entries so far, not the number of new ones, and gives up after three
// seconds; At returns an empty string for an entry that is not there.
struct Codes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(s);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 3s, [&] { return got.size() >= n; });
  }
  std::string At(size_t i) {  // the reader may still be adding
    std::lock_guard<std::mutex> lk(mu);
    return i < got.size() ? got[i] : std::string();
  }
};

class UsbTwinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform::SimDir().empty());
    std::filesystem::create_directories(platform::SimDir());
  }
};

TEST_F(UsbTwinsTest, EntryTicketComesOutOfThePrinterTwinReadable) {
  sim::printer::PrinterTwin twin(Sock(platform::kSimPrinterSocket));
  printer::Printer p(platform::PrinterUsb());
  p.SetVID(0x0416);
  p.SetPID(0x5011);
  ASSERT_TRUE(p.CheckConnection());
  ASSERT_FALSE(p.WriteIn("TKT0001", "Pintu 1", "2024-03-01 08:15:00", "B 1234 XYZ", "Caf\u00e9 Mall", "TKT0001"));
  ASSERT_TRUE(twin.WaitJobs(1, 3s));
  auto jobs = twin.Jobs();
  ASSERT_EQ(jobs.size(), 1u);  // the presence check is not a job
  const auto& d = jobs[0].decoded;
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.Text(),
            "TIKET MASUK\n\nCaf\u00e9 Mall\nID           : TKT0001\nPintu        : Pintu 1\n"
            "Waktu Masuk  : 2024-03-01 08:15:00\nPlat Nomor   : B 1234 XYZ\n\n[QR TKT0001]\n\n"
            "JANGAN TINGGALKAN STRUK DAN\nBARANG BERHARGA DI DALAM KENDARAAN ANDA\n");
  EXPECT_EQ(d.qr, std::vector<std::string>{"TKT0001"});
  EXPECT_TRUE(d.lines[0].bold);
  EXPECT_EQ(d.lines[0].align, "center");
  EXPECT_FALSE(d.lines[3].bold);
  EXPECT_EQ(d.leftMargin, 42);
  EXPECT_EQ(d.areaWidth, 496);
  EXPECT_EQ(d.feed, 5);
  EXPECT_TRUE(d.cut);

  twin.Unplug();
  // The same Printer object is used throughout: it finds out anew on each call whether the device
  // is there, so it works again after Plug without being rebuilt.
  EXPECT_FALSE(p.CheckConnection());
  EXPECT_EQ(p.WriteOut("by system", "", "", "", "", "", "", "", "", "", "", "", "", ""),
            base::Error("device 0416:5011 not found"));
  twin.Plug();
  EXPECT_TRUE(p.CheckConnection());
}

TEST_F(UsbTwinsTest, DecoderReportsWhatItCannotRead) {
  EXPECT_NE(sim::printer::Decode({0x1b, 0x99, 0x00}).error, "");
  // The length bytes 0x20 0x00 announce 32 bytes (0x20 + 0 * 256), but one follows, so the command
  // is incomplete.
  EXPECT_NE(sim::printer::Decode({0x1d, 0x28, 0x6b, 0x20, 0x00, 0x31}).error, "");
}

TEST_F(UsbTwinsTest, ScannerTwinTypesCodesAndItsUnplugSaysRestart) {
  sim::scanner::ScannerTwin twin(Sock(platform::kSimScannerSocket));
  qr::Scanner scanner(platform::ScannerUsb());
  auto codes = std::make_shared<Codes>();
  api::Pinout cfg;
  cfg.QRVID = 0x1eab;
  cfg.QRPID = 0x0d10;
  cfg.QREndpoint = 2;
  // Initialize runs on a thread of its own while the test types and unplugs. Stop has to come
  // before the join, so that the thread can end.
  std::thread reader([&] {
    (void)scanner.Initialize(cfg,
                             {[codes](const std::string& s) { codes->Add(s); }, [codes] { codes->Add("<lost>"); }});
  });
  ASSERT_TRUE(twin.WaitConnected(3s));
  ASSERT_TRUE(twin.Type("QRCASH-Tkt01"));
  ASSERT_TRUE(codes->WaitFor(1));
  EXPECT_EQ(codes->At(0), "QRCASHTkt01");  // the minus and the Enter are not letters or digits
  twin.Unplug();
  ASSERT_TRUE(codes->WaitFor(2));
  EXPECT_EQ(codes->At(1), "<lost>");
  scanner.Stop();
  reader.join();

  // No scanner at start.
  qr::Scanner missing(platform::ScannerUsb());
  std::vector<std::string> got;
  // Called on the test's own thread, as without a device it returns with an error instead of
  // reading on. The loss is reported once before it returns, so the callbacks can use local
  // variables by reference.
  EXPECT_TRUE(
      missing.Initialize(cfg, {[&](const std::string& s) { got.push_back(s); }, [&] { got.push_back("<lost>"); }}));
  EXPECT_EQ(got, std::vector<std::string>{"<lost>"});
}

TEST(ScannerReportsTest, PressAndReleasePerCharacterThenEnter) {
  auto r = sim::scanner::Reports("Ab1-");
  // Four characters and the Enter make five keys, each a press and a release: ten reports. Even
  // entries are presses and odd ones the all-zero release. The capital A is the key of a small a
  // (4) with the Shift bit 0x02 in the first byte.
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0], (sim::scanner::Report{0x02, 0, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r[1], sim::scanner::Report{});
  EXPECT_EQ(r[2], (sim::scanner::Report{0x00, 0, 5, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r[4], (sim::scanner::Report{0x00, 0, 30, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r[6], (sim::scanner::Report{0x00, 0, 45, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r[8], (sim::scanner::Report{0x00, 0, 40, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sim::scanner::Reports("A", false).size(), 2u);
}

}  // namespace
