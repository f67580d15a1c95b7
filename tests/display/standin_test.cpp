#include <gtest/gtest.h>

#include "api/ui.h"
#include "sim/display/display_standin.h"

TEST(DisplayStandIn, SummaryShowsTheLastScreenReadably) {
  sim::DisplayStandIn display;
  EXPECT_EQ(display.Summary(), "no screen yet\n");
  ASSERT_FALSE(display.Start());
  api::ApiUI ui(display.BaseUrl(), "1.30.0", [] { return true; });
  ui.SetAdsConfig(true, 1237, 103);
  ui.SetDefaultAds("d.jpg");
  ASSERT_FALSE(ui.GateIn("Selamat\nDatang", "", "B1", "", "", "", ""));
  ASSERT_FALSE(ui.Indicator(true, true, true, true, true, true, true, true, true, true));
  // The line break in the message prints as "|", so each member keeps to one line of the summary.
  EXPECT_EQ(display.Summary(),
            "screen /gate_in mode=light ads=true 1237x103\n"
            "  ads_source: [\"d.jpg\"]\n"
            "  message: Selamat|Datang\n"
            "  member_name: \n"
            "  license_plate: B1\n"
            "  time_in: ...\n"
            "  image_1: ...\n"
            "  image_2: ...\n"
            "  image_3: ...\n");
  EXPECT_EQ(display.Requests().size(), 2u);
  EXPECT_EQ(display.RequestsTo("/indicator").size(), 1u);
}
