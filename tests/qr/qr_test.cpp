#include "qr/qr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/global.h"
#include "tests/platform/usb/fake_usb.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Codes the callback received, with when and on which thread.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<Clock::time_point> at;
  std::vector<std::thread::id> threads;

  void Add(const std::string& t) {
    std::lock_guard<std::mutex> lk(mu);
    texts.push_back(t);
    at.push_back(Clock::now());
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] { return texts.size() >= n; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lk(mu);
    return texts;
  }
};

class QrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qr_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    config::global::GlobalLogPath = dir_.string();
    config::global::GlobalGateID = "GATE7";
    cfg.QRVID = 0x1eab;
    cfg.QRPID = 0x0d10;
    cfg.QREndpoint = 1;
  }
  void TearDown() override {
    scanner.Stop();
    if (reader.joinable()) reader.join();
    std::filesystem::remove_all(dir_);
  }

  void Start() {
    reader = std::thread([this] {
      readerId = std::this_thread::get_id();
      qr::Callbacks cb;
      cb.onCode = [r = received](const std::string& t) { r->Add(t); };
      cb.onLost = [l = lost] { l->Add("lost"); };
      initErr = scanner.Initialize(cfg, cb);
    });
  }

  // A key press and its release, as the scanner types them.
  void Type(const std::vector<int>& codes, std::uint8_t modifier) {
    for (int c : codes) {
      bus->Push({modifier, 0, static_cast<std::uint8_t>(c), 0, 0, 0, 0, 0});
      bus->Push({0, 0, 0, 0, 0, 0, 0, 0});
    }
  }

  // Waits until the reader has taken every queued report.
  void Drain() {
    auto deadline = Clock::now() + 2s;
    while (Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lk(bus->s->mu);
        if (bus->s->reports.empty()) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "reports not read";
  }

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

  std::filesystem::path dir_;
  api::Pinout cfg;
  std::shared_ptr<fakeusb::Bus> bus = std::make_shared<fakeusb::Bus>();
  qr::Scanner scanner{bus};
  std::shared_ptr<Received> received = std::make_shared<Received>();
  std::shared_ptr<Received> lost = std::make_shared<Received>();  // one entry per loss report
  std::thread reader;
  std::thread::id readerId;
  base::Error initErr;
};

TEST(ScanCodeMapTest, HoldsLettersAndDigitsOnly) {
  EXPECT_EQ(qr::ScanCodeMap.size(), 36u);
  EXPECT_EQ(qr::ScanCodeMap.at(4), "A");
  EXPECT_EQ(qr::ScanCodeMap.at(29), "Z");
  EXPECT_EQ(qr::ScanCodeMap.at(30), "1");
  EXPECT_EQ(qr::ScanCodeMap.at(38), "9");
  EXPECT_EQ(qr::ScanCodeMap.at(39), "0");
  for (int unknown : {0, 3, 40, 44, 45, 56}) EXPECT_FALSE(qr::ScanCodeMap.contains(unknown)) << unknown;
}

TEST_F(QrTest, OnlyLeftShiftAloneKeepsCapitals) {
  Start();
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {0x02, "ABC9"}, {0x00, "abc9"}, {0x20, "abc9"}, {0x22, "abc9"}, {0x01, "abc9"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    Type({4, 5, 6, 38}, cases[i].first);
    ASSERT_TRUE(received->WaitFor(i + 1));
    EXPECT_EQ(received->Texts()[i], cases[i].second) << "modifier " << int(cases[i].first);
    EXPECT_NE(received->threads[i], readerId);  // each code on a task of its own
  }
  EXPECT_NE(LogText().find("[INFO ] [QR     ]: QR scanner initialized"), std::string::npos);
  EXPECT_NE(LogText().find("[INFO ] [QR     ]: detected QR code: ABC9"), std::string::npos);
}

TEST_F(QrTest, UnknownKeysAreWarnedAndDropped) {
  Start();
  Type({30, 31, 45, 32, 33}, 0x02);  // 1 2 - 3 4
  Type({40}, 0);                     // Enter
  ASSERT_TRUE(received->WaitFor(1));
  EXPECT_EQ(received->Texts(), std::vector<std::string>{"1234"});
  std::string log = LogText();
  EXPECT_NE(log.find("[WARN ] [QR     ]: key with scan code 45 not found in the map\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN ] [QR     ]: key with scan code 40 not found in the map\n\n"), std::string::npos);
}

TEST_F(QrTest, ShortRunIsCarriedIntoTheNextCode) {
  Start();
  Type({20, 21}, 0x02);  // "QR"
  Drain();
  // Well past the silence: a run of two is still not a code.
  EXPECT_FALSE(received->WaitFor(1, 600ms));
  Type({30, 31, 32, 33, 34, 35}, 0x02);
  ASSERT_TRUE(received->WaitFor(1));
  EXPECT_EQ(received->Texts(), std::vector<std::string>{"QR123456"});
}

TEST_F(QrTest, CodesWithAShortPauseBetweenJoin) {
  Start();
  Type({4, 5, 6}, 0x02);
  Drain();
  std::this_thread::sleep_for(150ms);
  Type({7, 8, 9}, 0x02);
  ASSERT_TRUE(received->WaitFor(1));
  EXPECT_FALSE(received->WaitFor(2, 400ms));
  EXPECT_EQ(received->Texts(), std::vector<std::string>{"ABCDEF"});
}

// A code ends after more than 300 ms of silence and reaches the callback soon after. The lower bound
// holds on every try; the upper one on the best of three, so a loaded machine does not fail it.
TEST_F(QrTest, CodeArrivesJustAfterTheSilence) {
  Start();
  std::chrono::microseconds best = 1h;
  for (int i = 0; i < 3; ++i) {
    Type({4, 5}, 0x02);
    Drain();
    auto last = Clock::now();  // the reader stamps the character after this
    bus->Push({0x02, 0, 6, 0, 0, 0, 0, 0});
    ASSERT_TRUE(received->WaitFor(static_cast<size_t>(i + 1)));
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(received->at[static_cast<size_t>(i)] - last);
    EXPECT_GT(took, 300ms);
    best = std::min(best, took);
  }
  // The best of three comes within a few milliseconds of the silence; a sanitizer build's code
  // delivery (a task start) takes longer.
  EXPECT_LE(best, 300ms + support::Scaled(10ms));
}

TEST_F(QrTest, OpeningFailuresReportTheLossOnceAndReturnAnError) {
  struct Case {
    const char* name;
    std::function<void(fakeusb::State&)> breakIt;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"missing", [](auto& s) { s.present = false; }, "[ERROR] [QR     ]: could not open QR device"},
      {"open fails", [](auto& s) { s.openErr = base::Error("libusb: Access denied [code -3]"); },
       "[ERROR] [QR     ]: could not open QR device"},
      {"claim fails", [](auto& s) { s.claimErr = base::Error("libusb: Resource busy [code -6]"); },
       "[ERROR] [QR     ]: could not claim interface QR device"},
      {"no endpoint", [](auto& s) { s.endpointErr = base::Error("endpoint 1 (in) not found in interface 0"); },
       "[ERROR] [QR     ]: could not get input endpoint QR device \n"},
  };
  for (const auto& c : cases) {
    auto b = std::make_shared<fakeusb::Bus>();
    c.breakIt(*b->s);
    qr::Scanner s(b);
    std::vector<std::string> got;
    int losses = 0;
    base::Error err = s.Initialize(cfg, {[&](const std::string& t) { got.push_back(t); }, [&] { ++losses; }});
    EXPECT_TRUE(err) << c.name;
    EXPECT_TRUE(got.empty()) << c.name;
    EXPECT_EQ(losses, 1) << c.name;
    EXPECT_EQ(b->s->openDevices, 0) << c.name;
    std::string log = LogText();
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name;
    EXPECT_NE(log.find("[INFO ] [QR     ]: trying to restart!"), std::string::npos) << c.name;
    std::filesystem::remove_all(dir_);
  }
}

TEST_F(QrTest, VanishedScannerIsReportedOnTheReadingThread) {
  Start();
  Type({4, 5, 6}, 0x02);
  ASSERT_TRUE(received->WaitFor(1));
  bus->Unplug();
  ASSERT_TRUE(lost->WaitFor(1));
  EXPECT_EQ(lost->threads[0], readerId);
  std::string log = LogText();
  EXPECT_NE(log.find("[ERROR] [QR     ]: QR disconnected!"), std::string::npos);
  EXPECT_NE(log.find("[ERROR] [QR     ]: error reading from USB: libusb: No such device"), std::string::npos);
  // Reading goes on, so the loss is reported again until the process restarts.
  ASSERT_TRUE(lost->WaitFor(2));
  scanner.Stop();
  reader.join();
  EXPECT_FALSE(initErr);
  EXPECT_EQ(received->Texts(), std::vector<std::string>{"ABC"});
}

// An idle scanner sits in one read without a time limit (no periodic wake-ups) and Stop still
// ends it.
TEST_F(QrTest, IdleScannerWaitsInOneReadUntilStopped) {
  Start();
  Type({4, 5, 6}, 0x02);
  ASSERT_TRUE(received->WaitFor(1));
  auto reads = [this] {
    std::lock_guard<std::mutex> lk(bus->s->mu);
    return bus->s->reads;
  };
  auto deadline = Clock::now() + 2s;
  while (reads() < 7 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Six reports and the waiting read, although the code took more than 300 ms of silence.
  EXPECT_EQ(reads(), 7);
  scanner.Stop();
  reader.join();
  EXPECT_FALSE(initErr);
}

// A printed code may read like the loss signal of older scanners: it is a code like any other.
TEST_F(QrTest, ScannedTextNeverPassesForALoss) {
  Start();
  Type({21, 8, 22, 23, 4, 21, 23}, 0x00);  // "restart"
  ASSERT_TRUE(received->WaitFor(1));
  EXPECT_EQ(received->Texts()[0], "restart");
  EXPECT_TRUE(lost->Texts().empty());
}

}  // namespace
