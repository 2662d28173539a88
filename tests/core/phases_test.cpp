// The phase owner: each phase entered once, its switches run once and in the
// order they were added, the runtime phase ending the pre-boot phase first,
// and the list refusing what could never run.
#include <gtest/gtest.h>

#include <string>

#include "core/phases.h"
#include "startup/driver_state.h"

namespace {

std::string gTrace;

class PhasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverState();
    gTrace.clear();
  }
  void TearDown() override { ResetDriverState(); }
};

TEST_F(PhasesTest, EachPhaseSwitchesOnceInOrder_RuntimeEndsThePreBootPhaseFirst) {
  // Each switch notes the flags it finds, so the order of flag and switch shows.
  ASSERT_EQ(AddPhaseSwitch(Phase::ReadyToLock, [] { gTrace += ReadyToLock() ? "L1 " : "l1 "; }), EFI_SUCCESS);
  ASSERT_EQ(AddPhaseSwitch(Phase::ReadyToLock, [] { gTrace += "L2 "; }), EFI_SUCCESS);
  ASSERT_EQ(AddPhaseSwitch(Phase::EndOfPreBoot, [] { gTrace += AtRuntime() ? "P+rt " : "P "; }), EFI_SUCCESS);
  ASSERT_EQ(AddPhaseSwitch(Phase::Runtime, [] { gTrace += PreBootPhase() ? "r " : "R "; }), EFI_SUCCESS);

  EnterReadyToLock();
  EnterReadyToLock();
  EXPECT_EQ(gTrace, "L1 L2 ");
  EXPECT_TRUE(ReadyToLock());
  EXPECT_TRUE(PreBootPhase());

  EnterRuntime();
  EnterRuntime();
  LeavePreBootPhase();
  EXPECT_EQ(gTrace, "L1 L2 P R ");
  EXPECT_TRUE(AtRuntime());
  EXPECT_FALSE(PreBootPhase());
}

TEST_F(PhasesTest, AddPhaseSwitch_RefusesWhatCouldNeverRun) {
  const PhaseSwitch noop = [] {};
  EXPECT_EQ(AddPhaseSwitch(Phase::Runtime, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddPhaseSwitch(static_cast<Phase>(PhaseCount), noop), EFI_INVALID_PARAMETER);
  for (UINTN i = 0; i < PhaseSwitchCapacity; ++i) ASSERT_EQ(AddPhaseSwitch(Phase::Runtime, noop), EFI_SUCCESS);
  EXPECT_EQ(AddPhaseSwitch(Phase::Runtime, noop), EFI_OUT_OF_RESOURCES);
  LeavePreBootPhase();
  EXPECT_EQ(AddPhaseSwitch(Phase::EndOfPreBoot, noop), EFI_ACCESS_DENIED);
  // A reset empties the lists with the flags.
  ResetDriverState();
  EXPECT_TRUE(PreBootPhase());
  EXPECT_EQ(AddPhaseSwitch(Phase::Runtime, noop), EFI_SUCCESS);
}

TEST_F(PhasesTest, ScopedFlags_NvLockOnceAndTrustedCallerRestored) {
  EXPECT_EQ(EnableNvLock(), EFI_SUCCESS);
  EXPECT_EQ(EnableNvLock(), EFI_ALREADY_STARTED);
  EXPECT_TRUE(UntrustedCaller());
  EXPECT_FALSE(BufferRequest());
  {
    const TrustedCallerScope trusted;
    const BufferRequestScope buffer;
    EXPECT_FALSE(UntrustedCaller());
    EXPECT_TRUE(BufferRequest());
  }
  EXPECT_TRUE(UntrustedCaller());
  EXPECT_FALSE(BufferRequest());
}

}  // namespace
