/*
 * Pins down the exact bytes that escpos::Writer collects and the USB calls it makes to send them.
 * Commands are run on a writer and its Buffer() is compared with a literal byte list; the device
 * is reached when Done() is called. The fake bus is shared between the test and the writer, so a
 * test can read the recorded calls and writes, or set an error for the next Done().
 */
#include "escpos/escpos.h"

#include <gtest/gtest.h>

#include "tests/platform/usb/fake_usb.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that character literals and hex values can share one list; each is cut to its low
// 8 bits.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// bus must stay declared before w, because members are built in that order and w receives the
// pointer. The numbers given to w come back in the recorded calls: "open 0483:5840", "claim 1 0 0"
// and "endpoint 1 out".
struct Fixture : ::testing::Test {
  std::shared_ptr<fakeusb::Bus> bus = std::make_shared<fakeusb::Bus>();
  escpos::Writer w{bus, 0x0483, 0x5840, 1, 0, 0};
};

using EscposTest = Fixture;

TEST_F(EscposTest, CommandsAppendTheirBytes) {
  struct Case {
    const char* name;
    std::function<void(escpos::Writer&)> op;
    Bytes want;
  };
  // Lengths are sent as 180 units per inch, cut to a whole number, low byte first: 2.75591 in
  // gives 496, or 0x01f0, sent as f0 01, and 0.999 in gives 179, not 180. Alignment words match
  // exactly, and an unknown one appends nothing.
  const std::vector<Case> cases = {
      {"upside down on", [](auto& x) { x.SetUpsideDown(true); }, B({0x1b, 0x7b, 0x01})},
      {"upside down off", [](auto& x) { x.SetUpsideDown(false); }, B({0x1b, 0x7b, 0x00})},
      {"bold on", [](auto& x) { x.SetBold(true); }, B({0x1b, 0x45, 0x01})},
      {"bold off", [](auto& x) { x.SetBold(false); }, B({0x1b, 0x45, 0x00})},
      {"left", [](auto& x) { x.SetAlign("left"); }, B({0x1b, 0x61, 0x00})},
      {"center", [](auto& x) { x.SetAlign("center"); }, B({0x1b, 0x61, 0x01})},
      {"right", [](auto& x) { x.SetAlign("right"); }, B({0x1b, 0x61, 0x02})},
      {"Center is not a word", [](auto& x) { x.SetAlign("Center"); }, B({})},
      {"centre is not a word", [](auto& x) { x.SetAlign("centre"); }, B({})},
      {"LEFT is not a word", [](auto& x) { x.SetAlign("LEFT"); }, B({})},
      {"margin 0.23622 in", [](auto& x) { x.SetLeftMargin(0.23622); }, B({0x1d, 0x4c, 0x2a, 0x00})},
      {"width 2.75591 in", [](auto& x) { x.SetAreaWidth(2.75591); }, B({0x1d, 0x57, 0xf0, 0x01})},
      {"margin truncates", [](auto& x) { x.SetLeftMargin(0.999); }, B({0x1d, 0x4c, 0xb3, 0x00})},
      {"char code", [](auto& x) { x.SetCharCode(0); }, B({0x1b, 0x74, 0x00})},
      {"new line", [](auto& x) { x.NewLine(); }, B({0x0a})},
      {"print and feed", [](auto& x) { x.Print(5); }, B({0x1b, 0x64, 0x05})},
      {"cut", [](auto& x) { x.Cut(); }, B({0x1b, 0x6d})},
      {"text in code page 437", [](auto& x) { (void)x.Text("Caf\u00e9 \u00bd"); }, B({'C', 'a', 'f', 0x82, ' ', 0xab})},
      {"textln", [](auto& x) { (void)x.Textln("AB"); }, B({'A', 'B', 0x0a})},
      {"textf has no line feed", [](auto& x) { (void)x.Textf("ID : %s", "7"); }, B({'I', 'D', ' ', ':', ' ', '7'})},
  };
  for (const auto& c : cases) {
    // A fresh writer for each case keeps the bytes of earlier cases out of the comparison.
    escpos::Writer x(bus, 1, 2, 1, 0, 0);
    c.op(x);
    EXPECT_EQ(x.Buffer(), c.want) << c.name;
  }
}

// A failed call must leave no trace: neither the encodable start of the text, such as "plat ", nor
// the line feed of Textln. What was buffered earlier stays.
TEST_F(EscposTest, UnencodableTextAppendsNothingAndFails) {
  w.NewLine();
  EXPECT_TRUE(w.Text("plat \u4e2d"));
  EXPECT_TRUE(w.Textln("emoji \U0001F600"));
  EXPECT_TRUE(w.Textln("broken \xff utf-8"));
  EXPECT_EQ(w.Buffer(), B({0x0a}));
}

TEST_F(EscposTest, QrWritesTheFiveCommandsWithRawContent) {
  const std::string content = "TKT-0123456789-ABCDE";  // 20 bytes
  ASSERT_EQ(content.size(), 20u);
  w.Qr(content, 8);
  // The two bytes after 1d 28 6b count what follows them, low byte first. For the content command
  // that is 3 fixed bytes plus the 20 of content, so 23 or 0x17.
  Bytes want = B({0x1d, 0x28, 0x6b, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00, 0x1d, 0x28, 0x6b, 0x03, 0x00, 0x31, 0x43, 0x08,
                  0x1d, 0x28, 0x6b, 0x03, 0x00, 0x31, 0x45, 0x33, 0x1d, 0x28, 0x6b, 0x17, 0x00, 0x31, 0x50, 0x30});
  want.insert(want.end(), content.begin(), content.end());
  Bytes tail = B({0x1d, 0x28, 0x6b, 0x03, 0x00, 0x31, 0x51, 0x30});
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(w.Buffer(), want);

  // Content goes out as raw bytes, and a long one carries its length in both bytes.
  escpos::Writer big(bus, 1, 2, 1, 0, 0);
  // The byte 0xe9 alone is not valid UTF-8, yet it passes unchanged, unlike in Text. The first
  // three commands take 9 + 8 + 8 = 25 bytes, so the length sits at 28 and 29 and the content
  // starts at 33.
  big.Qr(std::string(300, '\xe9'), 4);
  const auto& b = big.Buffer();
  EXPECT_EQ(b[28], 0x2f);  // 303 & 0xff
  EXPECT_EQ(b[29], 0x01);
  EXPECT_EQ(b[33], 0xe9);
}

TEST_F(EscposTest, DoneSendsTheWholeBufferOnceAndClosesOnEveryPath) {
  w.SetBold(true);
  (void)w.Textln("X");
  ASSERT_FALSE(w.Done());
  // The buffer still holds its bytes after Done. "write 5" is three bytes for bold, the X and the
  // line feed.
  EXPECT_EQ(bus->s->writes, std::vector<Bytes>{w.Buffer()});
  EXPECT_EQ(bus->s->calls,
            (std::vector<std::string>{"open 0483:5840", "claim 1 0 0", "endpoint 1 out", "write 5", "close"}));

  // Cleared so that the next list shows the second Done alone. A failed claim skips the endpoint
  // and the write but still closes the device.
  bus->s->calls.clear();
  bus->s->claimErr = base::Error("libusb: Resource busy [code -6]");
  EXPECT_EQ(w.Done(), base::Error("libusb: Resource busy [code -6]"));
  EXPECT_EQ(bus->s->calls, (std::vector<std::string>{"open 0483:5840", "claim 1 0 0", "close"}));
  EXPECT_EQ(bus->s->openDevices, 0);

  bus->s->claimErr = {};
  bus->s->present = false;
  EXPECT_EQ(w.Done(), base::Error("device 0483:5840 not found"));
}

}  // namespace
