// The memory-overwrite-request rules from ready-to-lock on, through the
// driver's real entries: the control variable's values, and the lock
// variable's states (unlocked, locked without key, locked with an 8-byte key,
// key destroyed by a wrong one).
#include <algorithm>

#include "scenario/lock_phases_fixture.h"

namespace {

const Bytes kKey{0x5A, 0xC3, 0x17, 0xE8, 0x09, 0x7F, 0xB2, 0x44};
const Bytes kOtherKey{0x5A, 0xC3, 0x17, 0xE8, 0x09, 0x7F, 0xB2, 0x45};

struct Write {
  UINT32 Attributes;
  Bytes Data;
  EFI_STATUS Expected;
};

class MemoryOverwriteTest : public LockPhasesTest {
 protected:
  EFI_STATUS Lock(const Bytes& data) { return Set(kMorLock, kMorLockGuid, 0x07, data); }
  EFI_STATUS Control(UINT8 value) { return Set(kMorControl, kMorControlGuid, 0x07, {value}); }
  Bytes LockValue() { return Stored(kMorLock, kMorLockGuid); }
  bool Contains(const std::uint8_t* begin, std::size_t size, const Bytes& pattern) {
    return std::search(begin, begin + size, pattern.begin(), pattern.end()) != begin + size;
  }
  bool InFlash(const Bytes& pattern) {
    return Contains(platform.Flash().Bytes().data(), platform.Flash().Bytes().size(), pattern);
  }
  // Every live block of boot-services memory: the boot-time half's images,
  // its tables, and whatever the driver handed out there. (Free space is
  // not readable under the sanitizer.)
  bool InBootMemory(const Bytes& pattern) {
    for (const sim::Allocation& a : platform.BootMemory().LiveAllocations())
      if (Contains(reinterpret_cast<const std::uint8_t*>(a.Address), a.Size, pattern)) return true;
    return false;
  }
};

TEST_F(MemoryOverwriteTest, ControlVariable_OnlyValidValuesWithAttributes7AndOneByte) {
  BootAndLock();
  const Write writes[] = {
      {0x07, {0x00}, EFI_SUCCESS},           {0x07, {0x01}, EFI_SUCCESS},
      {0x07, {0x11}, EFI_SUCCESS},           {0x07, {0x10}, EFI_INVALID_PARAMETER},
      {0x07, {0x02}, EFI_INVALID_PARAMETER}, {0x07, {0x13}, EFI_INVALID_PARAMETER},
      {0x07, {0x01, 0x00}, EFI_INVALID_PARAMETER},
      {0x07, {}, EFI_INVALID_PARAMETER},     {0x00, {}, EFI_INVALID_PARAMETER},
      {0x03, {0x01}, EFI_INVALID_PARAMETER}, {0x47, {0x01}, EFI_INVALID_PARAMETER},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(testing::Message() << "attributes " << w.Attributes << " size " << w.Data.size());
    EXPECT_EQ(Set(kMorControl, kMorControlGuid, w.Attributes, w.Data), w.Expected);
  }
  EXPECT_EQ(Stored(kMorControl, kMorControlGuid), Bytes{0x11});
}

TEST_F(MemoryOverwriteTest, LockVariableUnlocked_MalformedWritesRefusedAndZeroStaysUnlocked) {
  BootAndLock();
  const Write writes[] = {
      {0x07, {0x02}, EFI_INVALID_PARAMETER},      {0x07, {0x01, 0x00}, EFI_INVALID_PARAMETER},
      {0x07, Bytes(9, 1), EFI_INVALID_PARAMETER}, {0x03, {0x01}, EFI_INVALID_PARAMETER},
      {0x03, kKey, EFI_INVALID_PARAMETER},        {0x47, {0x01}, EFI_INVALID_PARAMETER},
      {0x07, {}, EFI_WRITE_PROTECTED},            {0x00, {}, EFI_WRITE_PROTECTED},
      {0x03, {}, EFI_WRITE_PROTECTED},            {0x00, {0x01}, EFI_WRITE_PROTECTED},
      {0x07, {0x00}, EFI_SUCCESS},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(testing::Message() << "attributes " << w.Attributes << " size " << w.Data.size());
    EXPECT_EQ(Set(kMorLock, kMorLockGuid, w.Attributes, w.Data), w.Expected);
  }
  EXPECT_EQ(LockValue(), Bytes{0});
  EXPECT_EQ(Control(0x01), EFI_SUCCESS);  // none of them locked anything
}

TEST_F(MemoryOverwriteTest, LockVariableWithoutData_SizeRefusedBeforeItCountsAsDeletion) {
  BootAndLock();
  EXPECT_EQ(SetIn(SmmVariable()->SmmSetVariable, kMorLock, kMorLockGuid, 0x07, {1}, /*noData=*/true),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetIn(SmmVariable()->SmmSetVariable, kMorLock, kMorLockGuid, 0x07, {}, /*noData=*/true),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(SetIn(SmmVariable()->SmmSetVariable, kMorControl, kMorControlGuid, 0x07, {1}, /*noData=*/true),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(LockValue(), Bytes{0});
}

TEST_F(MemoryOverwriteTest, LockedWithoutKey_EveryChangeDeniedUntilReset) {
  BootAndLock();
  ASSERT_EQ(Lock({1}), EFI_SUCCESS);
  EXPECT_EQ(LockValue(), Bytes{1});
  EXPECT_EQ(Lock({0}), EFI_ACCESS_DENIED);
  EXPECT_EQ(Lock({1}), EFI_ACCESS_DENIED);
  EXPECT_EQ(Lock(kKey), EFI_ACCESS_DENIED);
  EXPECT_EQ(Lock({}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(kMorLock, kMorLockGuid, 0x03, {0}), EFI_INVALID_PARAMETER);  // the form is checked first
  EXPECT_EQ(Control(0x00), EFI_ACCESS_DENIED);
  EXPECT_EQ(Control(0x02), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmmSet(kMorControl, kMorControlGuid, 0x07, {0x00}), EFI_ACCESS_DENIED);  // SMM drivers too
  EXPECT_EQ(LockValue(), Bytes{1});

  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ReadyToLock();
  EXPECT_EQ(LockValue(), Bytes{0});
  EXPECT_EQ(Control(0x00), EFI_SUCCESS);
}

TEST_F(MemoryOverwriteTest, LockedWithKey_OnlyThatKeyUnlocks) {
  BootAndLock();
  ASSERT_EQ(Control(0x01), EFI_SUCCESS);
  ASSERT_EQ(Lock(kKey), EFI_SUCCESS);
  Read lock = Get(kMorLock, kMorLockGuid);
  EXPECT_EQ(lock.Data, Bytes{2});  // the key itself is not stored
  EXPECT_EQ(lock.Attributes, 0x07u);
  EXPECT_EQ(Control(0x00), EFI_ACCESS_DENIED);
  EXPECT_EQ(Lock({0}), EFI_ACCESS_DENIED);
  EXPECT_EQ(Lock({1}), EFI_ACCESS_DENIED);  // a 1-byte try does not cost the key
  EXPECT_EQ(Lock({}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Stored(kMorControl, kMorControlGuid), Bytes{0x01});

  EXPECT_EQ(Lock(kKey), EFI_SUCCESS);
  EXPECT_EQ(LockValue(), Bytes{0});
  EXPECT_EQ(Control(0x00), EFI_SUCCESS);
  // Unlocked again: the next lock may take a new key, which alone opens it.
  ASSERT_EQ(Lock(kOtherKey), EFI_SUCCESS);
  EXPECT_EQ(Lock(kKey), EFI_ACCESS_DENIED);
  EXPECT_EQ(Lock(kOtherKey), EFI_ACCESS_DENIED);
  EXPECT_EQ(LockValue(), Bytes{2});
}

// The OS at runtime meets the lock the boot set: no value, no key, no
// deletion and no other attributes undo it, until reset.
TEST_F(MemoryOverwriteTest, Attack_OsAtRuntimeCannotUndoTheLockTheBootSet) {
  BootAndLock();
  ASSERT_EQ(Control(0x01), EFI_SUCCESS);
  ASSERT_EQ(Lock({1}), EFI_SUCCESS);
  ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  const Write lockWrites[] = {{0x07, {0}, EFI_ACCESS_DENIED},
                              {0x07, kKey, EFI_ACCESS_DENIED},
                              {0x00, {}, EFI_WRITE_PROTECTED},
                              {0x47, {0}, EFI_INVALID_PARAMETER},
                              {0x27, {0}, EFI_INVALID_PARAMETER}};
  for (const Write& w : lockWrites)
    EXPECT_EQ(Set(kMorLock, kMorLockGuid, w.Attributes, w.Data), w.Expected) << w.Attributes << " " << w.Data.size();
  const Write controlWrites[] = {
      {0x07, {0x00}, EFI_ACCESS_DENIED}, {0x00, {}, EFI_INVALID_PARAMETER}, {0x47, {0x00}, EFI_INVALID_PARAMETER}};
  for (const Write& w : controlWrites)
    EXPECT_EQ(Set(kMorControl, kMorControlGuid, w.Attributes, w.Data), w.Expected) << w.Attributes;
  EXPECT_EQ(LockValue(), Bytes{1});
  EXPECT_EQ(Stored(kMorControl, kMorControlGuid), Bytes{0x01});
}

TEST_F(MemoryOverwriteTest, WrongKey_DestroysTheHeldKeySoTheLockLastsUntilReset) {
  BootAndLock();
  ASSERT_EQ(Lock(kKey), EFI_SUCCESS);
  EXPECT_EQ(Lock(kOtherKey), EFI_ACCESS_DENIED);
  EXPECT_EQ(Lock(kKey), EFI_ACCESS_DENIED);
  EXPECT_EQ(SmmSet(kMorLock, kMorLockGuid, 0x07, kKey), EFI_ACCESS_DENIED);
  EXPECT_EQ(Control(0x00), EFI_ACCESS_DENIED);
  EXPECT_EQ(LockValue(), Bytes{2});
}

TEST_F(MemoryOverwriteTest, AllZeroKey_IsNoKeySoItNeverUnlocks) {
  BootAndLock();
  ASSERT_EQ(Lock(Bytes(8, 0)), EFI_SUCCESS);
  EXPECT_EQ(LockValue(), Bytes{2});
  EXPECT_EQ(Lock(Bytes(8, 0)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Control(0x00), EFI_ACCESS_DENIED);
}

enum class MorState { Unlocked, LockedWithoutKey, LockedWithKey, KeyDestroyed };

TEST_F(MemoryOverwriteTest, Deletion_RefusedInEveryState) {
  for (MorState state : {MorState::Unlocked, MorState::LockedWithoutKey, MorState::LockedWithKey,
                         MorState::KeyDestroyed}) {
    SCOPED_TRACE(static_cast<int>(state));
    BootAndLock();
    switch (state) {
      case MorState::Unlocked:
        break;
      case MorState::LockedWithoutKey:
        ASSERT_EQ(Lock({1}), EFI_SUCCESS);
        break;
      case MorState::LockedWithKey:
        ASSERT_EQ(Lock(kKey), EFI_SUCCESS);
        break;
      case MorState::KeyDestroyed:
        ASSERT_EQ(Lock(kKey), EFI_SUCCESS);
        ASSERT_EQ(Lock(kOtherKey), EFI_ACCESS_DENIED);
        break;
    }
    const Bytes before = LockValue();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(Lock({}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(Set(kMorLock, kMorLockGuid, 0x00, {}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(Set(kMorLock, kMorLockGuid, 0x00, {1}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(SmmSet(kMorLock, kMorLockGuid, 0x07, {}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(LockValue(), before);
    if (state == MorState::LockedWithKey) {
      EXPECT_EQ(Lock(kKey), EFI_SUCCESS) << "the key survived";
    }
  }
}

TEST_F(MemoryOverwriteTest, Key_NeverReachesFlashOrBootServicesMemory) {
  BootAndLock();
  ASSERT_EQ(SmmSet(kMorLock, kMorLockGuid, 0x07, kKey), EFI_SUCCESS);
  ASSERT_EQ(SmmSet(u"AfterKey", kVendorGuid, 0x07, {1}), EFI_SUCCESS);  // a write that copies the images back
  EXPECT_FALSE(InFlash(kKey));
  EXPECT_FALSE(InBootMemory(kKey));
  ASSERT_EQ(SmmSet(kMorLock, kMorLockGuid, 0x07, kKey), EFI_SUCCESS);
  EXPECT_EQ(LockValue(), Bytes{0});
  EXPECT_FALSE(InFlash(kKey));
  EXPECT_FALSE(InBootMemory(kKey));
}

TEST_F(MemoryOverwriteTest, RefusedInternalLockWrite_IsReturnedAndTheStateChangesAnyway) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // A lock-now policy on the lock variable refuses the rules' own writes on
  // the communication buffer.
  ASSERT_EQ(client.LockVariable(kMorLock, kMorLockGuid).Status, EFI_SUCCESS);
  ReadyToLock();
  EXPECT_EQ(LockValue(), Bytes{0});  // written before the policies were enforced

  EXPECT_EQ(Lock(kKey), EFI_WRITE_PROTECTED);
  EXPECT_EQ(LockValue(), Bytes{0});
  EXPECT_EQ(Control(0x01), EFI_ACCESS_DENIED);  // locked with the key, though nothing was stored
  EXPECT_EQ(Lock(kKey), EFI_WRITE_PROTECTED);   // the right key unlocks; the write of 0 is refused
  EXPECT_EQ(Control(0x01), EFI_SUCCESS);
  EXPECT_EQ(Lock({1}), EFI_WRITE_PROTECTED);    // the ordinary write of 1 is refused, the lock holds
  EXPECT_EQ(Control(0x00), EFI_ACCESS_DENIED);
}

}  // namespace
