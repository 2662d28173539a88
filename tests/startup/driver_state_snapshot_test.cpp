// The driver state as one block: every module's record saved and put back
// byte for byte, and the reset and the save covering the same records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "startup/driver_state.h"
#include "core/phases.h"
#include "policy/variable_policy.h"
#include "store/store_table.h"
#include "support/scoped_phase.h"

namespace {

// A failed save is recorded but doesn't stop the test, so the caller still gets a full-size
// vector, zero wherever nothing was written.
std::vector<UINT8> Saved() {
  std::vector<UINT8> bytes(DriverStateSize());
  EXPECT_EQ(SaveDriverState(bytes.data(), bytes.size()), EFI_SUCCESS);
  return bytes;
}

TEST(DriverStateSnapshot, RestoreAfterChangesInSeveralModules_GivesTheSavedBytes) {
  ResetDriverState();
  std::vector<UINT8> saved;
  {
    const ScopedPhase runtime(&PhaseFlags::AtRuntime, true);
    gStores.StoreCount = 3;
    saved = Saved();
  }
  EnterReadyToLock();  // after a reset no phase switch is listed: only the flag changes
  gStores.StoreCount = 7;
  gPolicy.InterfaceLocked = 1;
  ASSERT_NE(Saved(), saved);
  ASSERT_EQ(RestoreDriverState(saved.data(), saved.size()), EFI_SUCCESS);
  EXPECT_EQ(Saved(), saved);
  EXPECT_TRUE(AtRuntime());
  EXPECT_FALSE(ReadyToLock());
  EXPECT_EQ(gStores.StoreCount, 3u);
  EXPECT_EQ(gPolicy.InterfaceLocked, 0);
  ResetDriverState();
}

TEST(DriverStateSnapshot, ResetAfterChanges_GivesTheBytesOfAFreshReset) {
  ResetDriverState();
  const std::vector<UINT8> loaded = Saved();
  LeavePreBootPhase();
  gStores.EnumStoreIndex = 5;
  gPolicy.RecordCount = 9;
  ResetDriverState();
  EXPECT_EQ(Saved(), loaded);
}

TEST(DriverStateSnapshot, BadBuffers_AreRefusedAndChangeNothing) {
  ResetDriverState();
  EnterRuntime();
  const std::vector<UINT8> before = Saved();
  const UINTN size = DriverStateSize();
  const std::vector<UINT8> other(size + 1, 0);
  struct Case {
    const char* What;
    const VOID* Buffer;
    UINTN Size;
    EFI_STATUS Expected;
  };
  const Case cases[] = {
      {"no buffer", nullptr, size, EFI_INVALID_PARAMETER},
      {"one byte short", other.data(), size - 1, EFI_BAD_BUFFER_SIZE},
      {"one byte long", other.data(), size + 1, EFI_BAD_BUFFER_SIZE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RestoreDriverState(c.Buffer, c.Size), c.Expected) << c.What;
    EXPECT_EQ(Saved(), before) << c.What;
  }
  std::vector<UINT8> small(DriverStateSize() - 1, 0xEE);
  EXPECT_EQ(SaveDriverState(small.data(), small.size()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, std::vector<UINT8>(DriverStateSize() - 1, 0xEE));
  EXPECT_EQ(SaveDriverState(nullptr, DriverStateSize()), EFI_INVALID_PARAMETER);
  ResetDriverState();
}

}  // namespace
