/*
 * Checks the exact bytes a printer job sends and the USB calls around it, with a fake bus in place
 * of hardware. Expected jobs are built by hand as byte lists and compared whole with the single
 * write the fake recorded, so a changed command or label fails a test. The fixture points the
 * process-wide log settings at a folder of its own, which lets tests read back what was logged.
 * Later tests cover an absent device, a process out of descriptors and a presence check that meets
 * a running job.
 */
#include "printer/printer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "config/global.h"
#include "tests/platform/usb/fake_usb.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds an expected job from command bytes and plain (ASCII) text.
struct Job {
  Bytes b;
  // Values are ints so that a list may mix hex and decimal without narrowing errors; each is cut
  // to its low byte.
  Job& x(std::initializer_list<int> v) {
    for (int c : v) b.push_back(static_cast<std::uint8_t>(c));
    return *this;
  }
  Job& t(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Job& header() { return x({0x1b, 0x7b, 0, 0x1d, 0x4c, 0x2a, 0, 0x1d, 0x57, 0xf0, 0x01, 0x1b, 0x74, 0}); }
};

class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart, since LogText reads every file in the
    // folder.
    dir_ = std::filesystem::temp_directory_path() / ("printer_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    config::global::GlobalLogPath = dir_.string();
    config::global::GlobalGateID = "GATE7";
    p.SetVID(0x0416);
    p.SetPID(0x5011);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Directory order is unspecified, so tests search this text for a line instead of comparing it
  // whole.
  std::string LogText() {
    std::string all;
    for (auto& e : std::filesystem::directory_iterator(dir_)) {
      std::ifstream f(e.path());
      std::stringstream ss;
      ss << f.rdbuf();
      all += ss.str();
    }
    return all;
  }

  // A job split over two writes fails here. With no write the result is empty bytes, as the
  // expectation does not stop the test and back() needs an element.
  Bytes Written() {
    EXPECT_EQ(bus->s->writes.size(), 1u);
    return bus->s->writes.empty() ? Bytes{} : bus->s->writes.back();
  }

  std::filesystem::path dir_;
  std::shared_ptr<fakeusb::Bus> bus = std::make_shared<fakeusb::Bus>();
  // Must stay below bus: members are initialized in order of declaration.
  printer::Printer p{bus};
};

// Both arguments are whole lines with their line break, or empty for a line the job must leave
// out.
Bytes EntryTicket(const std::string& kantorLine, const std::string& platLine) {
  Job j;
  j.header().x({0x1b, 0x61, 1, 0x1b, 0x45, 1}).t("TIKET MASUK\n").x({0x0a});
  j.x({0x1b, 0x61, 0}).t(kantorLine).x({0x1b, 0x45, 0});
  j.t("ID           : TKT0001\n").t("Pintu        : Pintu Masuk 1\n").t("Waktu Masuk  : 2024-03-01 08:15:00\n");
  j.t(platLine).x({0x0a}).x({0x1b, 0x61, 1});
  j.x({0x1d, 0x28, 0x6b, 4, 0, 0x31, 0x41, 0x32, 0, 0x1d, 0x28, 0x6b, 3, 0, 0x31, 0x43, 8});
  // The 10 counts the bytes after the two length bytes: 0x31 0x50 0x30 and the seven characters of
  // TKT0001. A longer code needs a larger count.
  j.x({0x1d, 0x28, 0x6b, 3, 0, 0x31, 0x45, 0x33, 0x1d, 0x28, 0x6b, 10, 0, 0x31, 0x50, 0x30}).t("TKT0001");
  j.x({0x1d, 0x28, 0x6b, 3, 0, 0x31, 0x51, 0x30}).x({0x0a});
  j.t("JANGAN TINGGALKAN STRUK DAN\n").t("BARANG BERHARGA DI DALAM KENDARAAN ANDA\n");
  j.x({0x1b, 0x64, 5, 0x1b, 0x6d});
  return j.b;
}

TEST_F(PrinterTest, EntryTicketIsByteExactAndLogged) {
  ASSERT_FALSE(p.WriteIn("TKT0001", "Pintu Masuk 1", "2024-03-01 08:15:00", "B 1234 XYZ", "Mall Kota", "TKT0001"));
  EXPECT_EQ(Written(), EntryTicket("Mall Kota\n", "Plat Nomor   : B 1234 XYZ\n"));
  EXPECT_EQ(bus->s->calls, (std::vector<std::string>{"open 0416:5011", "claim 1 0 0", "endpoint 1 out",
                                                     "write " + std::to_string(Written().size()), "close"}));
  EXPECT_NE(LogText().find("[INFO ] [PRINTER]: Write success"), std::string::npos) << LogText();
}

// One character that cannot be encoded drops its whole line, label included, and the job still
// reports no error.
TEST_F(PrinterTest, UnencodableLineIsLeftOutAndTheTicketStillPrints) {
  EXPECT_FALSE(p.WriteIn("TKT0001", "Pintu Masuk 1", "2024-03-01 08:15:00", "B 1234 \u0416", "Mall \u4e2d", "TKT0001"));
  EXPECT_EQ(Written(), EntryTicket("", ""));
}

Bytes Receipt(std::initializer_list<const char*> middle) {
  Job j;
  j.header().x({0x1b, 0x61, 1, 0x1b, 0x45, 1}).t("BUKTI PEMBAYARAN PARKIR\n").x({0x0a, 0x0a, 0x0a});
  j.x({0x1b, 0x61, 0});
  j.t("Kode Transaksi : TRX9\n").t("Pintu          : Pintu Keluar out\n").t("Masuk          : 2024-03-01 08:15:00\n");
  j.t("Keluar         : 2024-03-01 10:20:00\n").t("Durasi         : 2 Jam 5 Menit\n");
  j.t("Biaya Parkir   : Rp 5.000\n").t("Kendaraan      : MOBIL\n").t("Plat Nomor     : B 1234 XYZ\n");
  for (const char* m : middle) j.t(m);
  j.x({0x0a, 0x1b, 0x61, 1}).t("TERIMA KASIH\n").x({0x1b, 0x64, 4, 0x1b, 0x6d});
  return j.b;
}

TEST_F(PrinterTest, ReceiptLayoutsByPaymentMethod) {
  auto print = [&](const std::string& method) {
    // Written expects one write, so the previous job has to go first.
    bus->s->writes.clear();
    return p.WriteOut(method, "TRX9", "Pintu Keluar out", "2024-03-01 08:15:00", "2024-03-01 10:20:00", "2 Jam 5 Menit",
                      "Rp 5.000", "MOBIL", "B 1234 XYZ", "Rp 45.000", "6032984012345678", "Mandiri", "T0001", "M0001");
  };
  ASSERT_FALSE(print("Prepaid Card"));
  EXPECT_EQ(Written(), Receipt({"Pembayaran     : Prepaid Card\n", "Sisa Saldo     : Rp 45.000\n",
                                "No Kartu       : 6032984012345678\n", "jenis Kartu    : Mandiri\n",
                                "Terminal ID    : T0001\n", "Merchant ID    : M0001\n"}));
  // Card details depend on the exact spelling: lower-case "prepaid card" gets the short layout
  // too, with three line breaks in their place, although the same card values are passed.
  for (const char* method : {"by system", "prepaid card", "QRIS"}) {
    ASSERT_FALSE(print(method));
    EXPECT_EQ(Written(), Receipt({("Pembayaran     : " + std::string(method) + "\n").c_str(), "\n\n\n"})) << method;
  }
}

TEST_F(PrinterTest, UnpluggedPrinterIsAbsentAndJobsFailWithNotFound) {
  EXPECT_TRUE(p.CheckConnection());
  EXPECT_EQ(bus->s->openDevices, 0);  // the check closes what it opened
  bus->s->present = false;
  EXPECT_FALSE(p.CheckConnection());
  base::Error err = p.WriteIn("T", "P", "W", "B 1", "K", "T");
  EXPECT_EQ(err, base::Error("device 0416:5011 not found"));
  EXPECT_NE(LogText().find("[ERROR] [PRINTER]: Print error: device 0416:5011 not found"), std::string::npos);

  bus->s->present = true;
  // With the device back, the failure moves to the write stage. The error must come back unchanged
  // and the device must still be closed.
  bus->s->writeErr = base::Error("libusb: Input/Output Error [code -1]");
  EXPECT_EQ(p.WriteOut("by system", "", "", "", "", "", "", "", "", "", "", "", "", ""), bus->s->writeErr);
  EXPECT_EQ(bus->s->openDevices, 0);
}

// A process out of descriptors cannot open the printer either: the check says so instead of
// reporting the printer gone (which alerts and restarts the controller).
TEST(PrinterPresence, OutOfDescriptorsIsNoAbsentPrinter) {
  printer::Printer p{platform::NewSimPrinterBus("/nonexistent/printer.sock")};
  EXPECT_EQ(p.Probe(), printer::Printer::Presence::kAbsent);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  // This lowers the soft limit alone; with the hard limit untouched, the old value can be restored
  // without privileges.
  low.rlim_cur = 256;  // few enough to take them all
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  auto presence = p.Probe();
  // Descriptors and limit are given back before the result is checked, so later tests have them
  // even if it is wrong.
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(presence, printer::Printer::Presence::kNoDescriptors);
  EXPECT_EQ(p.Probe(), printer::Printer::Presence::kAbsent);
}

TEST_F(PrinterTest, PresenceCheckWaitsForARunningJob) {
  std::promise<void> inWrite, release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the job inside its write until release is set, which fixes the moment at which the check
  // starts.
  bus->s->onWrite = [&, released] {
    inWrite.set_value();
    released.wait();
  };
  auto job = std::async(std::launch::async, [&] { return p.WriteIn("T", "P", "W", "B 1", "K", "T"); });
  inWrite.get_future().wait();
  {
    std::lock_guard<std::mutex> lk(bus->s->mu);
    // inWrite can be set once only, so the hook must not run again.
    bus->s->onWrite = nullptr;
  }
  auto check = std::async(std::launch::async, [&] { return p.CheckConnection(); });
  // Give an unlocked check every chance to slip in before the job ends.
  EXPECT_EQ(check.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(job.get());
  EXPECT_TRUE(check.get());
  // The job's close has to come before the check's open. A check that did not wait would have put
  // its open ahead of that close.
  std::vector<std::string> tail(bus->s->calls.end() - 3, bus->s->calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"close", "open 0416:5011", "close"}));
}

}  // namespace
