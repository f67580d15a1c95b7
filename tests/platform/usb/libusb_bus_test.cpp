// The libusb backend against emulated devices. Runs only under umockdev's preload library.
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>

#include <thread>

#include "config/global.h"
#include "platform/usb.h"
#include "printer/printer.h"
#include "qr/qr.h"
#include "tests/platform/usb/fake_usb.h"
#include "tests/platform/usb/usb_emulator.h"

// The preload library comes before the sanitizer runtime; tell AddressSanitizer that is fine.
extern "C" const char* __asan_default_options() {
  return "verify_asan_link_order=0";
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives each test a libusb bus, and skips the test when the emulator is not preloaded, because the
// real system bus would be seen instead.
class LibusbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!usbemu::Available()) GTEST_SKIP() << "needs LD_PRELOAD=libumockdev-preload.so.0";
    usbemu::Emulator::Get();  // the testbed exists before libusb looks at the bus
    config::global::GlobalLogPath = ::testing::TempDir() + "/libusb_test_logs";
  }
  std::shared_ptr<platform::UsbBus> bus = platform::NewLibusbBus();
};

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 3000ms) {
  // The condition is polled every 5 ms on the calling thread. After the deadline it is tested once
  // more, so a change during the last sleep still counts.
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST_F(LibusbTest, PrinterJobDetachesTheDriverWritesAndGivesItBack) {
  // The returned pointer must outlive the job, because destroying the emulated device unplugs it.
  auto dev = usbemu::Emulator::Get().Add(usbemu::Printer(0x0416, 0x5011));
  printer::Printer real(bus);
  real.SetVID(0x0416);
  real.SetPID(0x5011);
  EXPECT_TRUE(real.CheckConnection());
  ASSERT_FALSE(real.WriteIn("TKT0001", "Pintu 1", "2024-03-01 08:15:00", "B 1234 XYZ", "Mall", "TKT0001"));

  // The same job as the layout produces on any bus.
  auto fake = std::make_shared<fakeusb::Bus>();
  printer::Printer ref(fake);
  ref.SetVID(0x0416);
  ref.SetPID(0x5011);
  ASSERT_FALSE(ref.WriteIn("TKT0001", "Pintu 1", "2024-03-01 08:15:00", "B 1234 XYZ", "Mall", "TKT0001"));
  // The fake bus records the job as a single write, which serves as the expected byte stream; no
  // printer bytes are spelled out in the test.
  EXPECT_EQ(dev->Received(), fake->s->writes.at(0));

  // Configuration 1 is already active, so it is not set again while usblp is bound (that is BUSY).
  auto log = dev->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "setconfig 1"), 0) << ::testing::PrintToString(log);
  EXPECT_NE(std::find(log.begin(), log.end(), "disconnect-claim 0"), log.end()) << ::testing::PrintToString(log);
  EXPECT_NE(std::find(log.begin(), log.end(), "release 0"), log.end());
  // By now the printer must have released the interface and had usblp attached again, although the
  // Printer object is still alive.
  EXPECT_FALSE(dev->Claimed());
  EXPECT_TRUE(dev->DriverBound());
}

TEST_F(LibusbTest, ConfigurationIsSetOnlyWhenItDiffers) {
  auto spec = usbemu::Printer(0x0416, 0x5011);
  // Zero makes the emulator publish an empty bConfigurationValue, so the backend finds no active
  // configuration and has to set one.
  spec.activeConfig = 0;  // unconfigured
  // With a driver bound the emulator would answer the configuration change with EBUSY, which the
  // next test relies on.
  spec.driver = "";
  auto dev = usbemu::Emulator::Get().Add(spec);
  auto opened = bus->Open(0x0416, 0x5011);
  ASSERT_FALSE(opened.err) << opened.err.Text();
  ASSERT_FALSE(opened.value->Claim(1, 0, 0));
  // The configuration must come first in the log, ahead of the claim.
  EXPECT_EQ(dev->Log().front(), "setconfig 1");
  EXPECT_FALSE(opened.value->OpenEndpoint(1, false));
  // The emulated printer has only OUT endpoint 1 and IN endpoint 2, so both number and direction
  // have to match.
  EXPECT_TRUE(opened.value->OpenEndpoint(3, false));  // no such endpoint
  EXPECT_TRUE(opened.value->OpenEndpoint(1, true));   // wrong direction
}

TEST_F(LibusbTest, SettingAConfigurationUnderABoundDriverFailsBusy) {
  auto spec = usbemu::Printer(0x0416, 0x5011);
  // The spec keeps its usblp driver, so setting the configuration meets a bound driver.
  spec.activeConfig = 0;
  auto dev = usbemu::Emulator::Get().Add(spec);
  auto opened = bus->Open(0x0416, 0x5011);
  ASSERT_FALSE(opened.err);
  base::Error err = opened.value->Claim(1, 0, 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("[code -6]"), std::string::npos) << err.Text();  // LIBUSB_ERROR_BUSY
}

TEST_F(LibusbTest, MissingDeviceIsNotFound) {
  auto dev = usbemu::Emulator::Get().Add(usbemu::Printer(0x0416, 0x5011));
  // Only the product id differs, by one, so a match on vendor alone would wrongly succeed.
  auto opened = bus->Open(0x0416, 0x5012);
  EXPECT_EQ(opened.err, base::Error("device 0416:5012 not found"));
  printer::Printer p(bus);
  p.SetVID(0x0A5F);
  p.SetPID(0x0001);
  EXPECT_FALSE(p.CheckConnection());
  // Ids are printed in lower case and padded to four digits: 0x0A5F and 0x0001 become 0a5f:0001.
  EXPECT_EQ(p.WriteIn("T", "P", "W", "B", "K", "T"), base::Error("device 0a5f:0001 not found"));
}

TEST_F(LibusbTest, LargeJobArrivesWholeWithOrWithoutScatterGather) {
  std::vector<std::uint8_t> job(40 * 1024);
  // The byte pattern repeats only every 256 bytes, so lost, doubled or shifted data makes the
  // comparison fail.
  for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<std::uint8_t>(i * 7);
  // Without the scatter-gather capability libusb cuts a large bulk transfer into several URBs;
  // with it, one may carry the whole job. The received bytes must be the same either way.
  for (std::uint32_t caps : {0u, static_cast<std::uint32_t>(USBDEVFS_CAP_BULK_SCATTER_GATHER)}) {
    auto spec = usbemu::Printer(0x0416, 0x5011);
    spec.caps = caps;
    // Each pass adds a device at the same bus position. The handle is declared later and so closes
    // first, then the device is removed before the next pass adds its own.
    auto dev = usbemu::Emulator::Get().Add(spec);
    auto opened = bus->Open(0x0416, 0x5011);
    ASSERT_FALSE(opened.err);
    ASSERT_FALSE(opened.value->Claim(1, 0, 0));
    ASSERT_FALSE(opened.value->OpenEndpoint(1, false));
    base::Error err = opened.value->Write(1, job, 5000);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(dev->Received(), job) << "caps " << caps;
    if (caps == 0) {
      EXPECT_GT(dev->OutUrbs(), 1);
    }
  }
}

TEST_F(LibusbTest, StalledWriteTimesOutAndTheDeviceStillCloses) {
  auto dev = usbemu::Emulator::Get().Add(usbemu::Printer(0x0416, 0x5011));
  // Held transfers are accepted but not completed, so the write can end only through its timeout.
  dev->HoldOut(true);
  {
    auto opened = bus->Open(0x0416, 0x5011);
    ASSERT_FALSE(opened.err);
    ASSERT_FALSE(opened.value->Claim(1, 0, 0));
    ASSERT_FALSE(opened.value->OpenEndpoint(1, false));
    std::vector<std::uint8_t> job(100, 0x41);
    // After 200 ms libusb cancels the transfer; the emulator finds it among the held ones and
    // hands it back as cancelled, which lets the call return.
    base::Error err = opened.value->Write(1, job, 200);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("[code -7]"), std::string::npos) << err.Text();  // LIBUSB_ERROR_TIMEOUT
  }
  // Checked after the inner scope has closed the device, to show that a timed-out write does not
  // leave the interface claimed.
  EXPECT_FALSE(dev->Claimed());
}

// Collects scanner callbacks from the reader thread while the test thread polls. Get returns a
// copy, so the caller can look at it without the lock.
struct Codes {
  std::mutex mu;
  std::vector<std::string> got;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(s);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }
};

void TypeABC(usbemu::Device& dev) {
  // Key usages 4, 5 and 6 are the letters a, b and c, and modifier 0x02 is left shift, giving ABC.
  // The zero report after each releases the key. No Enter follows, so the scanner has to end the
  // code by itself.
  for (std::uint8_t k : {4, 5, 6}) {
    dev.PushReport({0x02, 0, k, 0, 0, 0, 0, 0});
    dev.PushReport({0, 0, 0, 0, 0, 0, 0, 0});
  }
}

TEST_F(LibusbTest, ScannerReadsReportsThenSaysRestartWhenUnpluggedAndReopens) {
  api::Pinout cfg;
  cfg.QRVID = 0x1eab;
  cfg.QRPID = 0x0d10;
  cfg.QREndpoint = 1;
  auto dev = usbemu::Emulator::Get().Add(usbemu::Scanner(0x1eab, 0x0d10));
  // The callbacks hold their own reference to the collector, so it lives as long as they do.
  auto codes = std::make_shared<Codes>();
  qr::Scanner scanner(bus);
  // Initialize keeps reading until the session ends, so it gets its own thread while the test
  // types and unplugs.
  std::thread reader([&] {
    (void)scanner.Initialize(cfg,
                             {[codes](const std::string& s) { codes->Add(s); }, [codes] { codes->Add("<lost>"); }});
  });
  // Typing waits for the claim, which shows that the reader has got hold of the device.
  ASSERT_TRUE(Eventually([&] { return dev->Claimed(); }));
  EXPECT_FALSE(dev->DriverBound());  // usbhid no longer sees the keys
  // Idle reads time out quietly: no restart while the scanner just waits.
  std::this_thread::sleep_for(600ms);
  TypeABC(*dev);
  ASSERT_TRUE(Eventually([&] { return codes->Get().size() == 1; }));
  EXPECT_EQ(codes->Get()[0], "ABC");

  dev->Unplug();
  ASSERT_TRUE(Eventually([&] { return codes->Get().size() >= 2; }));
  EXPECT_EQ(codes->Get()[1], "<lost>");
  // Stop must come before join, or the join could wait for a session that is still running.
  scanner.Stop();
  reader.join();
  // Drops the old emulated device so that the new one can take over the same sysfs path and device
  // node.
  dev.reset();

  // Plugged in again, a new session opens it and reads again.
  auto again = usbemu::Emulator::Get().Add(usbemu::Scanner(0x1eab, 0x0d10));
  auto codes2 = std::make_shared<Codes>();
  qr::Scanner second(bus);
  std::thread reader2([&] {
    (void)second.Initialize(cfg,
                            {[codes2](const std::string& s) { codes2->Add(s); }, [codes2] { codes2->Add("<lost>"); }});
  });
  ASSERT_TRUE(Eventually([&] { return again->Claimed(); }));
  TypeABC(*again);
  ASSERT_TRUE(Eventually([&] { return codes2->Get().size() == 1; }));
  EXPECT_EQ(codes2->Get()[0], "ABC");
  second.Stop();
  reader2.join();
}

TEST_F(LibusbTest, MissingScannerOrEndpointSaysRestart) {
  api::Pinout cfg;
  cfg.QRVID = 0x1eab;
  cfg.QRPID = 0x0d10;
  cfg.QREndpoint = 1;
  {
    qr::Scanner s(bus);
    std::vector<std::string> got;
    // Called directly rather than on a thread, because a failed start has to return an error by
    // itself. The lost callback must fire exactly once and no code may be delivered.
    EXPECT_TRUE(s.Initialize(cfg, {[&](const std::string& t) { got.push_back(t); }, [&] { got.push_back("<lost>"); }}));
    EXPECT_EQ(got, std::vector<std::string>{"<lost>"});
  }
  auto dev = usbemu::Emulator::Get().Add(usbemu::Scanner(0x1eab, 0x0d10));
  // The emulated scanner has only endpoint 1, so the device is found but opening the endpoint
  // fails.
  cfg.QREndpoint = 2;
  qr::Scanner s(bus);
  std::vector<std::string> got;
  EXPECT_TRUE(s.Initialize(cfg, {[&](const std::string& t) { got.push_back(t); }, [&] { got.push_back("<lost>"); }}));
  EXPECT_EQ(got, std::vector<std::string>{"<lost>"});
  EXPECT_FALSE(dev->Claimed());  // released on the way out
}

}  // namespace
