/*
 * Pins down which fields Reset, Copy and Compare of config::Transaction touch, because the three
 * do not cover the same set. Fill supplies a populated record, and each test then looks for the
 * fields an operation leaves alone. A new field therefore needs a decision for each of the three.
 */
#include "config/transaction.h"

#include <gtest/gtest.h>

namespace {

void Fill(config::Transaction& t) {
  t.TicketId = "T1";
  t.TransactionId = "X1";
  t.InDate = "2025-01-01 10:00:00";
  t.LicensePlate = "B 1234 CD";
  t.Price = 5000;
  t.Fine = 100;
  t.CardNumber = "6032";
  t.CardBalance = 90000;
  t.LprDetected = true;
  t.TID = "TID1";
  t.MID = "MID1";
  t.PaymentMethod = "Prepaid Card";
  t.MemberName = "Ani";
  t.EWalletBalance = 7;
  t.EWalletType = "w";
  t.IPLAmount = {"5000"};
}

TEST(Transaction, ResetKeepsReaderIdentifiersOnly) {
  config::Transaction t;
  Fill(t);
  t.Reset();
  EXPECT_EQ(t.TID, "TID1");
  EXPECT_EQ(t.MID, "MID1");
  config::Transaction empty;
  empty.TID = "TID1";
  empty.MID = "MID1";
  EXPECT_TRUE(t.Compare(&empty));
  // Compare ignores MemberName and IPLAmount, so its success above says nothing about them and
  // they are read directly.
  EXPECT_EQ(t.MemberName, "");
  EXPECT_TRUE(t.IPLAmount.empty());
  EXPECT_FALSE(t.GetIsLprDetected());
}

TEST(Transaction, CopyAndCompareUseTheirOwnFieldLists) {
  config::Transaction a, b;
  Fill(a);
  b.IPLAmount = {"keep"};
  b.EWalletType = "mine";
  b.Copy(a);
  EXPECT_EQ(b.IPLAmount, std::vector<std::string>{"keep"});
  EXPECT_EQ(b.EWalletType, "mine");
  EXPECT_EQ(b.MemberName, "Ani");
  // Equal although IPLAmount ("5000" against "keep") and EWalletType ("w" against "mine") still
  // differ.
  EXPECT_TRUE(a.Compare(&b));

  b.MemberName = "other";
  b.IPLAmount = {"1", "2"};
  EXPECT_TRUE(a.Compare(&b));  // not compared
  b.CardBalance = 1;
  EXPECT_FALSE(a.Compare(&b));
  // Restored so that the next mismatch can come from PaymentMethod alone.
  b.CardBalance = a.CardBalance;
  b.PaymentMethod = "QRIS";
  EXPECT_FALSE(a.Compare(&b));
  EXPECT_FALSE(a.Compare(nullptr));
}

}  // namespace
