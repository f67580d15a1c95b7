// The unit and the package against the code they serve: the unit allows every register window a
// board of the table maps, the package depends on every plugin package the intercom needs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "check/check.h"
#include "platform/board.h"

namespace {

// An unreadable file is recorded as a failure but still returns an empty string, so the caller
// runs on.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PackagedUnit, AllowsEveryBoardsRegisterWindowAndWaitsForTheConfiguration) {
  const std::string unit = ReadFile(MANLESS_UNIT_FILE);
  using L = platform::GpioLayout;
  // This list is written by hand: a new layout is checked only once it is added here.
  for (L layout : {L::Bcm2835, L::Bcm2711, L::BroadcomProbed, L::Rp1}) {
    const std::string dev = platform::GpioDevice(layout);
    // The newlines on both sides demand a whole line, so a commented-out or longer entry does not
    // count.
    EXPECT_NE(unit.find("\nDeviceAllow=" + dev + " rw\n"), std::string::npos) << platform::LayoutName(layout);
  }
  EXPECT_EQ(platform::GpioDevice(L::Rp1), "/dev/gpiomem0");
  EXPECT_EQ(unit.find("@MANLESS"), std::string::npos) << "a placeholder was left in the unit";
  EXPECT_NE(unit.find("\nDevicePolicy=closed\n"), std::string::npos);
  EXPECT_NE(unit.find("\nConditionPathExists=/home/kiv/Programs/kiv-manless/config.yaml\n"), std::string::npos);
}

TEST(PackageDepends, NamesEveryPackageOfTheIntercomsElements) {
  const std::string cpack = ReadFile(MANLESS_CPACK_CONFIG);
  const auto at = cpack.find("set(CPACK_DEBIAN_CONTROLLER_PACKAGE_DEPENDS ");
  ASSERT_NE(at, std::string::npos);
  // Only the rest of this one line is searched, so a package named elsewhere in the file does not
  // count. The assertion above must come first, since substr throws when given npos.
  const std::string depends = cpack.substr(at, cpack.find('\n', at) - at);
  for (const check::GstNeed& n : check::IntercomElements()) {
    // The leading space and the closing comma or quote stop a longer package name from matching.
    // An entry must therefore follow a space and carry no version bound.
    const std::string p = std::string(" ") + n.package;
    EXPECT_TRUE(depends.find(p + ",") != std::string::npos || depends.find(p + "\"") != std::string::npos)
        << n.element << ": " << depends;
  }
}

}  // namespace
