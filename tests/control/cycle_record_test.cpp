/*
 * Checks that a cycle's number guards writes into its records and that some records outlive the
 * cycle. The tests fill slots and flags, end the cycle with reset() and read back what is left. A
 * number taken before the reset stands for an answer that comes too late, and the guarded calls
 * must refuse it. The last test repeats that guarded write on a second thread while the main
 * thread keeps resetting.
 */
#include "control/cycle_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using control::CycleRecord;

TEST(CycleRecord, AnAnswerForAnEndedCycleChangesNothing) {
  CycleRecord r;
  r.update(CycleRecord::Current, [](config::Transaction& t) {
    t.TID = "TID1";
    t.TransactionId = "X1";
  });
  r.flagsIf(r.number(), [](config::Flag& f) { f.SetGateInState(config::Processing); });
  const std::uint64_t asked = r.number();

  // reset() returns the new cycle's number, one above the old one, so the number in asked stops
  // matching at once.
  EXPECT_EQ(r.reset(), asked + 1);
  EXPECT_FALSE(r.same(asked));
  EXPECT_FALSE(r.updateIf(asked, [](config::Transaction& t) { t.TicketId = "late"; }));
  EXPECT_FALSE(r.finishGateIn(asked));
  EXPECT_EQ(r.current().TicketId, "");
  EXPECT_EQ(r.current().TransactionId, "");
  EXPECT_EQ(r.current().TID, "TID1");  // the reader's identity outlives the cycle
  EXPECT_EQ(r.flags().GetGateInState(), config::Ready);

  EXPECT_TRUE(r.updateIf(r.number(), [](config::Transaction& t) { t.TicketId = "now"; }));
  EXPECT_TRUE(r.finishGateIn(r.number()));
  EXPECT_EQ(r.current().TicketId, "now");
  EXPECT_EQ(r.flags().GetGateInState(), config::Done);
}

TEST(CycleRecord, TemporaryAndTicketRecordsOutliveTheReset) {
  CycleRecord r;
  r.update(CycleRecord::Temporary, [](config::Transaction& t) {
    t.CardType = "BCA Flazz";
    t.CardBalance = 9000;
    t.IPLAmount = {"not copied"};
  });
  config::Transaction paid = r.promoteTemporary();
  EXPECT_EQ(paid.CardType, "BCA Flazz");
  r.reset();
  EXPECT_EQ(r.snapshot(CycleRecord::Ticket).CardBalance, 9000u);
  EXPECT_TRUE(r.snapshot(CycleRecord::Ticket).IPLAmount.empty());
  // Clearing the source after the promotion shows that the Ticket slot holds a copy of its own.
  r.clear(CycleRecord::Temporary);
  EXPECT_EQ(r.snapshot(CycleRecord::Temporary).CardType, "");
  EXPECT_EQ(r.snapshot(CycleRecord::Ticket).CardType, "BCA Flazz");
}

// A write checked against its cycle never lands after the reset that ended that cycle.
TEST(CycleRecord, CheckAndWriteNeverStraddleAReset) {
  CycleRecord r;
  std::atomic<bool> stop{false};
  std::atomic<int> late{0};
  std::thread writer([&] {
    while (!stop.load()) {
      const std::uint64_t n = r.number();
      r.updateIf(n, [&](config::Transaction& t) { t.TicketId = std::to_string(n); });
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t n = r.reset();
    const std::string id = r.current().TicketId;
    // With n = 7, an id of "7" is a proper write by the new cycle, while "6" means that the
    // writer's check passed before the reset and its write landed after it.
    if (!id.empty() && id != std::to_string(n) && std::stoull(id) < n) late.fetch_add(1);
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
