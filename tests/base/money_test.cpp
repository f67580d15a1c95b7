/*
 * Pins the text of rupiah amounts: a dot between groups of three digits, up to the largest
 * unsigned 32-bit value.
 */
#include "base/money.h"

#include <gtest/gtest.h>

TEST(Money, RupiahGroupsOfThree) {
  EXPECT_EQ(base::FormatRupiah(0), "Rp 0");
  EXPECT_EQ(base::FormatRupiah(500), "Rp 500");
  EXPECT_EQ(base::FormatRupiah(1500), "Rp 1.500");
  EXPECT_EQ(base::FormatRupiah(100000), "Rp 100.000");
  EXPECT_EQ(base::FormatRupiah(1250000), "Rp 1.250.000");
  EXPECT_EQ(base::FormatRupiah(4294967295LL), "Rp 4.294.967.295");
}
