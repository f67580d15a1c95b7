// The device list and the udev rules made from it. The rules are read back by a parser of the
// rules syntax (udevadm has no offline verifier on bookworm): every line a comma-separated list of
// KEY[{attr}] OPERATOR "value", with match keys compared and assignment keys assigned.
#include "check/devices.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/usb.h"

namespace {

using check::Device;

// One item of a rule, such as `ATTRS{idVendor}=="04b8"`. `attr` is the name in braces and stays
// empty for a key without them.
struct Pair {
  std::string key, attr, op, value;
};

// One rule line into its pairs; an empty vector and a message when it does not parse.
std::vector<Pair> ParseRule(const std::string& line, std::string& why) {
  // ENV and ATTR are in both sets because udev can compare them as well as assign them. ATTRS also
  // looks at parent devices and can only be compared.
  static const std::set<std::string> kMatch = {"ACTION", "SUBSYSTEM", "KERNEL", "DRIVER", "ENV", "ATTR", "ATTRS"};
  static const std::set<std::string> kAssign = {"GROUP", "MODE", "ENV", "RUN", "OWNER", "ATTR"};
  // The leading anchor keeps the search from skipping over text it cannot read. For
  // `ATTRS{idVendor}=="04b8",` group 1 is ATTRS, 3 is idVendor, 4 is `==`, 5 is 04b8 and 6 is the
  // comma. Group 6 is empty at the end of the line. A value cannot contain a double quote.
  static const std::regex kPair(
      R"(^\s*([A-Z]+)(\{([A-Za-z_][A-Za-z0-9_]*)\})?\s*(==|!=|\+=|:=|=)\s*\"([^\"]*)\"\s*(,|$))");
  std::vector<Pair> pairs;
  std::string rest = line;
  std::smatch m;
  // Each round takes one pair off the front of `rest`, so an error message shows the text from the
  // point where parsing stopped.
  while (!rest.empty()) {
    if (!std::regex_search(rest, m, kPair)) {
      why = "cannot parse at: " + rest;
      return {};
    }
    Pair p{m[1], m[3], m[4], m[5]};
    const bool match = p.op == "==" || p.op == "!=";
    // The operator decides which set the key must be in. A `GROUP=="plugdev"` is refused here,
    // although its syntax is fine, because it would compare where an assignment is meant.
    if ((match && !kMatch.count(p.key)) || (!match && !kAssign.count(p.key))) {
      why = "key " + p.key + " cannot take " + p.op;
      return {};
    }
    if ((p.key == "ENV" || p.key == "ATTR" || p.key == "ATTRS") && p.attr.empty()) {
      why = p.key + " needs {name}";
      return {};
    }
    pairs.push_back(p);
    rest = m.suffix();
    if (m[6] == "" && !rest.empty()) {
      why = "trailing text: " + rest;
      return {};
    }
  }
  return pairs;
}

// Every rule of a file; fails the test on a line that does not parse.
std::vector<std::vector<Pair>> ParseRules(const std::string& text) {
  std::vector<std::vector<Pair>> rules;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and comments are left out, so the size of the result counts rules and an index
    // is a rule's position among them.
    if (line.empty() || line[0] == '#') continue;
    std::string why;
    auto pairs = ParseRule(line, why);
    // A fatal assertion cannot be used in a function that returns a value. A rule that fails to
    // parse is still added, as an empty entry, so the indexes of later rules do not shift.
    EXPECT_FALSE(pairs.empty()) << why << "\n in: " << line;
    rules.push_back(pairs);
  }
  return rules;
}

// Returns the first pair with this key and name, whatever its operator. An empty result can mean a
// missing pair or an empty value.
std::string Value(const std::vector<Pair>& rule, const std::string& key, const std::string& attr = "") {
  for (const auto& p : rule)
    if (p.key == key && p.attr == attr) return p.value;
  return "";
}

TEST(DeviceList, ParsesKindsAndRefusesAnythingElse) {
  // The list mixes upper and lower case digits, a comment after an entry, and ports with and
  // without `/dev/`; the prefix is dropped from the stored port.
  auto ok = check::ParseDeviceList(
      "# comment\n\nprinter 04B8:0e28   # the printer\nscanner 0483:5750\nreader /dev/ttyUSB0\nreader ttyACM1\n");
  ASSERT_FALSE(ok.err) << ok.err.Text();
  ASSERT_EQ(ok.value.size(), 4u);
  EXPECT_EQ(ok.value[0].kind, Device::Kind::Printer);
  EXPECT_EQ(ok.value[0].vid, 0x04b8);
  EXPECT_EQ(ok.value[0].pid, 0x0e28);
  EXPECT_EQ(ok.value[1].kind, Device::Kind::Scanner);
  EXPECT_EQ(ok.value[2].port, "ttyUSB0");
  EXPECT_EQ(ok.value[3].port, "ttyACM1");

  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"printer 4b8:0e28", "line 1: a USB id is vendor:product, four hex digits each (0416:5011)"},
      {"printer 04b8:0e2g", "line 1: a USB id is vendor:product, four hex digits each (0416:5011)"},
      {"printer 04b8:0e28a", "line 1: a USB id is vendor:product, four hex digits each (0416:5011)"},
      {"printer 04b8", "line 1: a USB id is vendor:product, four hex digits each (0416:5011)"},
      {"\nscanner 0483:5750\", RUN+=\"/bin/sh", "line 2: expected two fields: a kind and the device"},
      {"scanner 0483:5750\",RUN+=\"/bin/sh", "line 1: a USB id is vendor:product, four hex digits each (0416:5011)"},
      {"scanner 0483:5750 RUN", "line 1: expected two fields: a kind and the device"},
      {"printer", "line 1: expected two fields: a kind and the device"},
      {"reader /dev/../sda1", "line 1: a reader is a serial port such as /dev/ttyUSB0"},
      {"reader tty*", "line 1: a reader is a serial port such as /dev/ttyUSB0"},
      {"reader ttyUSB", "line 1: a reader is a serial port such as /dev/ttyUSB0"},
      {"reader sda1", "line 1: a reader is a serial port such as /dev/ttyUSB0"},
      {"camera 0416:5011", "line 1: unknown kind \"camera\" (printer, scanner or reader)"},
  };
  for (const auto& c : bad) {
    auto r = check::ParseDeviceList(c.text);
    EXPECT_EQ(r.err.Text(), c.error) << c.text;
    EXPECT_TRUE(r.value.empty()) << c.text;
  }
}

TEST(UdevRules, EveryRuleParsesAndGrantsTheServiceGroups) {
  auto list = check::ParseDeviceList("printer 04b8:0e28\nscanner 0483:5750\nreader /dev/ttyUSB0\n");
  ASSERT_FALSE(list.err);
  auto rules = ParseRules(check::UdevRules(list.value));
  // Three devices give five rules: one for the printer, three for the scanner and one for the
  // reader, in the order of the list. The indexes below depend on that order.
  ASSERT_EQ(rules.size(), 5u);

  const auto& printer = rules[0];
  EXPECT_EQ(Value(printer, "SUBSYSTEM"), "usb");
  EXPECT_EQ(Value(printer, "ENV", "DEVTYPE"), "usb_device");
  EXPECT_EQ(Value(printer, "ATTRS", "idVendor"), "04b8");
  EXPECT_EQ(Value(printer, "ATTRS", "idProduct"), "0e28");
  EXPECT_EQ(Value(printer, "GROUP"), "plugdev");
  EXPECT_EQ(Value(printer, "MODE"), "0660");

  EXPECT_EQ(Value(rules[1], "ATTRS", "idVendor"), "0483");
  EXPECT_EQ(Value(rules[1], "GROUP"), "plugdev");
  // The scanner's HID interface is let go by the kernel's keyboard driver, and the desktop
  // ignores its input device.
  EXPECT_EQ(Value(rules[2], "DRIVER"), "usbhid");
  EXPECT_EQ(Value(rules[2], "ACTION"), "add|bind");
  // udev runs programs without a shell, so the redirection needs `/bin/sh -c`. udev replaces `%k`
  // with the kernel name of the interface, which the driver's unbind file expects.
  EXPECT_EQ(Value(rules[2], "RUN"), "/bin/sh -c 'echo %k > /sys/bus/usb/drivers/usbhid/unbind'");
  EXPECT_EQ(Value(rules[3], "SUBSYSTEM"), "input");
  EXPECT_EQ(Value(rules[3], "ENV", "LIBINPUT_IGNORE_DEVICE"), "1");
  // This passes whether the rule clears the property or does not mention it, as Value gives an
  // empty text for both.
  EXPECT_EQ(Value(rules[3], "ENV", "ID_INPUT_KEYBOARD"), "");

  EXPECT_EQ(Value(rules[4], "KERNEL"), "ttyUSB0");
  EXPECT_EQ(Value(rules[4], "GROUP"), "dialout");
  EXPECT_EQ(Value(rules[4], "ENV", "ID_MM_DEVICE_IGNORE"), "1");
}

TEST(UdevRules, ThePackagedListParses) {
  // A file that cannot be opened gives an empty text, and the test then fails at one of the two
  // checks on the list.
  std::ifstream in(PACKAGED_DEVICE_LIST);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto list = check::ParseDeviceList(text);
  ASSERT_FALSE(list.err) << list.err.Text();
  EXPECT_FALSE(list.value.empty());
  auto rules = ParseRules(check::UdevRules(list.value));
  // At least one rule per device is required, not an exact number, because a scanner takes
  // several.
  EXPECT_GE(rules.size(), list.value.size());
}

TEST(UsbAccess, DeniedOpenNamesTheNodeTheAccessAndTheRule) {
  // The message is built from the arguments alone, so no USB device is needed.
  auto err = platform::UsbAccessDenied(0x04b8, 0x0e28, "/dev/bus/usb/001/004",
                                       "libusb: Access denied (insufficient permissions) [code -3]");
  EXPECT_EQ(err.Text(),
            "device 04b8:0e28 at /dev/bus/usb/001/004: no read and write access for this user (libusb: Access denied "
            "(insufficient permissions) [code -3]); the udev rule /etc/udev/rules.d/60-manless.rules gives group "
            "plugdev that access once \"04b8:0e28\" is listed in /etc/manless/usb-devices and "
            "/usr/lib/manless/manless-udev-rules has run");
}

}  // namespace
