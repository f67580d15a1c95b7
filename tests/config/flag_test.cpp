/*
 * Drives one config::Flag record through its setters and getters, with no other part of the gate
 * running. The first test reads a fresh record and then the switches that InitHardwareState turns
 * on. The second changes values, calls Reset and checks which return to their start and which
 * survive. Each test builds its own record, so neither depends on the other.
 */
#include "config/flag.h"

#include <gtest/gtest.h>

namespace {

TEST(Flag, FreshRecordIsZeroedAndDefaultsTurnEightSwitchesOn) {
  config::Flag f;
  EXPECT_EQ(f.GetCheckLprState(), config::Ready);
  EXPECT_EQ(f.GetLoop2RiseState(), config::Ready);
  EXPECT_FALSE(f.GetTransactionStatus());
  EXPECT_EQ(f.GetGatePosition(), "");
  EXPECT_EQ(f.GetGateLockState(), "");
  EXPECT_FALSE(f.GetSpeakerState());
  f.InitHardwareState();
  auto hw = f.GetHardwareState();
  bool all[] = {hw.NFCScannerState,      hw.QRScannerState,    hw.EmoneyScannerState, hw.PrinterState,
                hw.EmergencyButtonState, hw.TicketButtonState, hw.MonitorState,       hw.SpeakerState};
  for (bool b : all) EXPECT_TRUE(b);
  EXPECT_FALSE(hw.IntercomState);
}

TEST(Flag, ResetClearsTheCycleButKeepsPositionLockIplNfcAndSwitches) {
  config::Flag f;
  f.InitHardwareState();
  // The defaults leave this switch off, so finding it on after Reset shows that Reset did not just
  // run InitHardwareState again.
  f.SetIntercomState(true);
  f.SetParkingRateChecked(true);
  f.SetTransactionStatus(true);
  f.SetPrintedStatus(true);
  f.SetLPRCheckedStatus(true);
  f.SetCheckParkingRateErrorCode(412);
  f.SetCheckLprState(config::Done);
  f.SetGateOutState(config::Processing);
  f.SetLoop1FallState(config::Processing);
  f.SetAskHelpType("emergency_x");
  f.SetIPLSoundPlay(true);
  f.SetNFCLastUpdate(12345);
  // Neither "lock" nor "unlock": the setter stores the text as given.
  f.SetGateLockState("weird");
  f.SetGatePosition("opened");
  f.Reset();
  EXPECT_FALSE(f.GetParkingRateChecked());
  EXPECT_FALSE(f.GetTransactionStatus());
  EXPECT_FALSE(f.GetPrintedStatus());
  EXPECT_FALSE(f.GetLPRCheckedStatus());
  EXPECT_EQ(f.GetCheckParkingRateErrorCode(), 0);
  EXPECT_EQ(f.GetCheckLprState(), config::Ready);
  EXPECT_EQ(f.GetGateOutState(), config::Ready);
  EXPECT_EQ(f.GetLoop1FallState(), config::Ready);
  EXPECT_EQ(f.GetAskHelpType(), "");
  EXPECT_TRUE(f.GetIPLSoundPlay());
  // Reads back what SetNFCLastUpdate stored, despite the different name.
  EXPECT_EQ(f.GetLastUpdate(), 12345);
  EXPECT_EQ(f.GetGateLockState(), "weird");
  EXPECT_EQ(f.GetGatePosition(), "opened");
  EXPECT_TRUE(f.GetIntercomState());
  EXPECT_TRUE(f.GetSpeakerState());
}

}  // namespace
