/*
 * Initialises the icon catalogue from a configured base URL and checks the resulting addresses.
 * WithRoot builds the config, InitIcons turns it into URLs, and the tests read them back through
 * shared variables in the icons namespace. A later InitIcons call replaces those values, so each
 * test initialises before it reads.
 */
#include "icons/icons.h"

#include <gtest/gtest.h>

#include <set>

namespace {

config::Config WithRoot(const std::string& root) {
  config::Config c;
  c.BaseUrl = root;
  return c;
}

TEST(Icons, UrlsAreRootPlusServerFileName) {
  icons::InitIcons(WithRoot("https://cloud.example.test"));
  EXPECT_EQ(icons::Root(), "https://cloud.example.test/icon-manless/");
  // Names that differ from their files are the ones a typo would break.
  EXPECT_EQ(icons::KendaraanTidakDitemukan,
            "https://cloud.example.test/icon-manless/StatusKendaraanTidakDitemukan.svg");
  EXPECT_EQ(icons::GagalCetakStrukIn, "https://cloud.example.test/icon-manless/StrukGagalCetakTransaksiBatal.svg");
  EXPECT_EQ(icons::GagalCetakStrukOut, "https://cloud.example.test/icon-manless/TransaksiBerhasilStrukGagalCetak.svg");
  EXPECT_EQ(icons::TempelKartuAtauTombolTiket,
            "https://cloud.example.test/icon-manless/TempelKartuAtauTekanTombolTiket.svg");
  EXPECT_EQ(icons::DownloadFirmware, "https://cloud.example.test/icon-manless/DownloadingFirmwareUpdate.svg");
  EXPECT_EQ(icons::Alert, "https://cloud.example.test/icon-manless/alert.svg");

  std::set<std::string> distinct;
  for (std::size_t i = 0; i < icons::kCatalogueSize; ++i) {
    const auto& e = icons::kCatalogue[i];
    // Entries point at the URL variables, so this catches a variable that was filled from another
    // entry's file name.
    EXPECT_EQ(*e.url, icons::Root() + e.file) << e.name;
    distinct.insert(*e.url);
  }
  EXPECT_EQ(distinct.size(), icons::kCatalogueSize) << "two icons share a file";
}

TEST(Icons, RootIsTakenAsWritten) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"http://host/backoffice", "http://host/backoffice/icon-manless/UpdateFailed.svg"},
      {"http://host/", "http://host//icon-manless/UpdateFailed.svg"},
  };
  for (const auto& c : cases) {
    icons::InitIcons(WithRoot(c.base));
    EXPECT_EQ(icons::UpdateFailed, c.want) << c.base;
  }
}

}  // namespace
