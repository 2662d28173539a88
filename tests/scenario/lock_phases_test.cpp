// The phases a boot goes through, driven by the platform's events: before
// ready-to-lock every write passes the check layer; from ready-to-lock on the
// registered properties, the setup-variable lock and the memory-overwrite
// rules are enforced on the communication buffer, relaxed for SMM drivers,
// and registration is closed.
#include <cstring>

#include "lock_phases_fixture.h"
#include "services/var_check.h"
#include "policy/variable_policy.h"
#include "sim/boot_time/policy_client.h"
#include "store/store_table.h"

namespace {

// Each test boots the simulated platform, registers properties, policies or handlers while
// registration is open, signals ready-to-lock and then tries writes by two routes: Set through the
// communication buffer, and SmmSet or SetIn through an SMM entry. The returned status tells which
// kind of rule refused a write, and Stored reads the bytes back to show that the refused write
// changed nothing. Order decides the outcome: registration must come before ready-to-lock, and the
// setup lock refuses writes only when its protocol is installed and ready-to-lock has also been
// signalled. Variables survive a further Boot unless the flash is replaced first.
constexpr EFI_GUID kSetupGuid = MakeGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
constexpr EFI_GUID kBoardInfoGuid = MakeGuid("1E785E1A-8EC4-49E4-8275-FBBDEDED18E7");
constexpr EFI_GUID kCpuSetupGuid = MakeGuid("B08F97FF-E6E8-4193-A997-5E9E9B0ADB32");
constexpr EFI_GUID kSecureBootEnableGuid = MakeGuid("F0A30BC7-AF08-4556-99C4-001009C93A44");

struct SetupRow {
  const char16_t* Name;
  EFI_GUID Guid;
};
// Three rows share one GUID and the others have their own, so a lock that compared only names or
// only GUIDs would be caught by the near misses tried further down.
const SetupRow kSetupRows[] = {
    {u"SetupVolatileData", kSetupGuid},       {u"InitSetupVariable", kSetupGuid},
    {u"SetupCpuFeatures", kSetupGuid},        {u"BoardInfoSetup", kBoardInfoGuid},
    {u"CpuSetupVolatileData", kCpuSetupGuid}, {u"SecureBootEnable", kSecureBootEnableGuid},
};

// The last two values are the smallest and largest data size. From 0 to ~0 no size is out of
// range, so a refusal under this property comes from the read-only flag alone.
const sim::CommVariableProperty kReadOnly{1, PropertyReadOnly, 0, 0, ~0ULL};
// Without the read-only flag only the size counts: once enforced, 3 and 9 bytes are refused and 4
// are accepted.
const sim::CommVariableProperty kFourToEight{1, 0, 0, 4, 8};

// The status is one that no check here expects, so a write that reached this handler would fail
// its test instead of passing for another kind of refusal.
EFI_STATUS EFIAPI VetoEverything(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_DEVICE_ERROR; }

// All the guards are put in place first, and then come writes that each guard would refuse if it
// were already enforced.
TEST_F(LockPhasesTest, BeforeReadyToLock_EveryWritePassesTheCheckLayer) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(client.SetProperty(u"Frozen", kVendorGuid, kReadOnly).Status, EFI_SUCCESS);
  ASSERT_EQ(client.SetProperty(u"Sized", kVendorGuid, kFourToEight).Status, EFI_SUCCESS);
  auto* check = Located<VarCheckInterface>(VarCheckProtocolGuid);
  ASSERT_NE(check, nullptr);
  ASSERT_EQ(check->AddSetCheckHandler(VetoEverything), EFI_SUCCESS);
  ASSERT_EQ(platform.InstallSetupLockProtocol(), EFI_SUCCESS);  // armed, but registration is still open

  EXPECT_EQ(Set(u"Frozen", kVendorGuid, 0x07, {1}), EFI_SUCCESS);
  // An empty write deletes the variable, so a read-only property does not prevent deletion yet
  // either.
  EXPECT_EQ(Set(u"Frozen", kVendorGuid, 0x07, {}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Sized", kVendorGuid, 0x07, {1, 2, 3}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"SetupCpuFeatures", kSetupGuid, 0x07, {1}), EFI_SUCCESS);
  // The memory-overwrite variables are ordinary variables until ready-to-lock.
  EXPECT_EQ(Set(kMorControl, kMorControlGuid, 0x07, {0x02}), EFI_SUCCESS);
  EXPECT_EQ(Set(kMorLock, kMorLockGuid, 0x07, {1}), EFI_SUCCESS);
  EXPECT_EQ(Set(kMorControl, kMorControlGuid, 0x07, {0x01}), EFI_SUCCESS);  // the 1 locked nothing
  // The same deletion is answered with EFI_WRITE_PROTECTED once ready-to-lock has been signalled.
  EXPECT_EQ(Set(kMorLock, kMorLockGuid, 0x07, {}), EFI_SUCCESS);
  // Three bytes are below the registered minimum of 4; reading them back shows that the write was
  // really stored and not just reported as a success.
  EXPECT_EQ(Stored(u"Sized", kVendorGuid), (Bytes{1, 2, 3}));
}

// Value counts only when Present is true; otherwise the control variable is left for ready-to-lock
// to create.
struct ExistingControl {
  bool Present;
  UINT8 Value;
};

TEST_F(LockPhasesTest, ReadyToLock_LockVariableIsZeroAndControlIsKeptOrCreated) {
  for (ExistingControl c : {ExistingControl{false, 0}, ExistingControl{true, 0x01}, ExistingControl{true, 0x11}}) {
    // An absent variable is traced as -1, which no UINT8 value can equal. The conditional has type
    // int, so the value is printed as a number and not as a character.
    SCOPED_TRACE(c.Present ? c.Value : -1);
    // Erased flash drops the variables of the previous pass; without it the check below that the
    // lock variable is absent would fail from the second pass on.
    platform.ReplaceFlash(Bytes(platform.Config().FlashSize, 0xFF));
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    ASSERT_EQ(Get(kMorLock, kMorLockGuid).Status, EFI_NOT_FOUND);
    // A 1 is stored beforehand so that the 0 read later proves ready-to-lock overwrites an
    // existing value and does not merely create a missing one.
    ASSERT_EQ(Set(kMorLock, kMorLockGuid, 0x07, {1}), EFI_SUCCESS);
    if (c.Present) {
      ASSERT_EQ(Set(kMorControl, kMorControlGuid, 0x07, {c.Value}), EFI_SUCCESS);
    }
    ReadyToLock();

    Read lock = Get(kMorLock, kMorLockGuid);
    EXPECT_EQ(lock.Status, EFI_SUCCESS);
    EXPECT_EQ(lock.Attributes, 0x07u);
    EXPECT_EQ(lock.Data, Bytes{0});
    Read control = Get(kMorControl, kMorControlGuid);
    EXPECT_EQ(control.Status, EFI_SUCCESS);
    EXPECT_EQ(control.Attributes, 0x07u);
    // An absent control variable is created as 0, while 0x01 and 0x11 come through unchanged.
    // UINT8{0} keeps both arms of the conditional the same type, so the braces do not narrow an
    // int.
    EXPECT_EQ(control.Data, Bytes{c.Present ? c.Value : UINT8{0}});
  }
}

TEST_F(LockPhasesTest, AfterReadyToLock_PropertiesHoldOnTheCommBufferAndReadOnlyIsRelaxedForSmmDrivers) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(client.SetProperty(u"Frozen", kVendorGuid, kReadOnly).Status, EFI_SUCCESS);
  ASSERT_EQ(client.SetProperty(u"Sized", kVendorGuid, kFourToEight).Status, EFI_SUCCESS);
  // Written while the property is not yet enforced, this 1 is the value that the refused overwrite
  // and deletion must leave in place.
  ASSERT_EQ(Set(u"Frozen", kVendorGuid, 0x07, {1}), EFI_SUCCESS);
  ReadyToLock();

  EXPECT_EQ(Set(u"Frozen", kVendorGuid, 0x07, {2}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"Frozen", kVendorGuid, 0x07, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"Sized", kVendorGuid, 0x07, {1, 2, 3}), EFI_INVALID_PARAMETER);
  // The parentheses make nine bytes of value 1, one more than the maximum of 8; braces would make
  // two bytes.
  EXPECT_EQ(Set(u"Sized", kVendorGuid, 0x07, Bytes(9, 1)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Sized", kVendorGuid, 0x07, {1, 2, 3, 4}), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"Frozen", kVendorGuid), Bytes{1});

  // An SMM driver may write a read-only variable; the size limits still hold.
  EXPECT_EQ(SmmSet(u"Frozen", kVendorGuid, 0x07, {3}), EFI_SUCCESS);
  EXPECT_EQ(SmmSet(u"Sized", kVendorGuid, 0x07, {1, 2, 3}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Stored(u"Frozen", kVendorGuid), Bytes{3});
  // The relaxation lasts for that one call only.
  EXPECT_EQ(Set(u"Frozen", kVendorGuid, 0x07, {4}), EFI_WRITE_PROTECTED);
}

TEST_F(LockPhasesTest, AfterReadyToLock_RegistrationIsRefusedAndPropertiesCanStillBeRead) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(client.SetProperty(u"Sized", kVendorGuid, kFourToEight).Status, EFI_SUCCESS);
  ReadyToLock();

  EXPECT_EQ(client.SetProperty(u"Later", kVendorGuid, kReadOnly).Status, EFI_ACCESS_DENIED);
  // Replacing an existing property is refused just like adding a new one; reading it back below
  // must still give the limits 4 and 8.
  EXPECT_EQ(client.SetProperty(u"Sized", kVendorGuid, kReadOnly).Status, EFI_ACCESS_DENIED);
  sim::CommVariableProperty read;
  EXPECT_EQ(client.GetProperty(u"Sized", kVendorGuid, &read).Status, EFI_SUCCESS);
  EXPECT_EQ(read, kFourToEight);
  EXPECT_EQ(client.GetProperty(u"Later", kVendorGuid, &read).Status, EFI_NOT_FOUND);

  // The SMM interface is a second way to register, so its handler and property calls are tried as
  // well as the client's requests.
  auto* check = Located<VarCheckInterface>(VarCheckProtocolGuid);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->AddSetCheckHandler(VetoEverything), EFI_ACCESS_DENIED);
  CHAR16 name[] = u"Later";
  EFI_GUID guid = kVendorGuid;
  VariableProperty property{1, PropertyReadOnly, 0, 0, ~0ULL};
  EXPECT_EQ(check->SetVariableProperty(name, &guid, &property), EFI_ACCESS_DENIED);
  EXPECT_EQ(Set(u"Later", kVendorGuid, 0x07, {1}), EFI_SUCCESS);  // neither the veto nor the property took

  auto* policy = Located<PolicyInterface>(PolicyProtocolGuid);
  ASSERT_NE(policy, nullptr);
  // This policy would write-protect "Later" if it were accepted, which the last write of the test
  // would reveal.
  sim::PolicySpec lockNow;
  lockNow.Namespace = kVendorGuid;
  lockNow.Name = u"Later";
  lockNow.LockKind = sim::policy::kLockNow;
  Bytes record = sim::EncodePolicy(lockNow);
  auto* copy = static_cast<UINT8*>(platform.Smram().AllocatePlatform(record.size()));
  std::memcpy(copy, record.data(), record.size());
  // The policy interface reports its closed state as EFI_WRITE_PROTECTED, whereas the property and
  // handler calls report EFI_ACCESS_DENIED.
  EXPECT_EQ(policy->RegisterPolicy(reinterpret_cast<const VariablePolicy*>(copy)), EFI_WRITE_PROTECTED);
  platform.Smram().FreePlatform(copy);
  EXPECT_EQ(policy->LockPolicyInterface(), EFI_WRITE_PROTECTED);  // already locked by ready-to-lock
  EXPECT_EQ(client.LockVariable(u"Later", kVendorGuid).Status, EFI_ACCESS_DENIED);
  // Had the lock-now policy or the client's lock request taken effect, this write would be refused
  // as the one to "Pinned" is in the next test.
  EXPECT_EQ(Set(u"Later", kVendorGuid, 0x07, {2}), EFI_SUCCESS);
}

TEST_F(LockPhasesTest, PoliciesRegisteredDuringBoot_AreEnforcedFromReadyToLockOn) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(client.LockVariable(u"Pinned", kVendorGuid).Status, EFI_SUCCESS);
  // The lock is already registered, yet the write succeeds because policies are not enforced
  // before ready-to-lock.
  EXPECT_EQ(Set(u"Pinned", kVendorGuid, 0x07, {1}), EFI_SUCCESS);
  ReadyToLock();
  EXPECT_EQ(Set(u"Pinned", kVendorGuid, 0x07, {2}), EFI_WRITE_PROTECTED);
  // A lock-now policy is a write protection, which SMM drivers are not held to.
  EXPECT_EQ(SmmSet(u"Pinned", kVendorGuid, 0x07, {3}), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"Pinned", kVendorGuid), Bytes{3});
}

// "Guarded" under the test vendor locked while stateName (same namespace) holds 1.
EFI_STATUS RegisterStatePolicy(sim::Platform& platform, const char16_t* stateName) {
  sim::PolicySpec spec;
  spec.Namespace = kVendorGuid;
  spec.Name = u"Guarded";
  spec.LockKind = sim::policy::kLockOnVarState;
  spec.StateNamespace = kVendorGuid;
  spec.StateName = stateName;
  spec.StateValue = 1;
  return sim::PolicyClient(platform).Register(spec).Result;
}

// The lock state is what the store holds: a boot-only state variable, hidden
// from readers once the OS runs, keeps the variable it guards locked.
TEST_F(LockPhasesTest, LockOnVarState_BootOnlyStateKeepsItsLockAtRuntime) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(RegisterStatePolicy(platform, u"BootState"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"BootState", kVendorGuid, 0x03, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Guarded", kVendorGuid, 0x07, {1}), EFI_SUCCESS);
  ReadyToLock();
  EXPECT_EQ(Set(u"Guarded", kVendorGuid, 0x07, {2}), EFI_WRITE_PROTECTED);
  ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  ASSERT_EQ(Get(u"BootState", kVendorGuid).Status, EFI_NOT_FOUND);  // hidden from the OS
  EXPECT_EQ(Set(u"Guarded", kVendorGuid, 0x07, {3}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"Guarded", kVendorGuid, 0x07, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Stored(u"Guarded", kVendorGuid), Bytes{1});
}

// A state variable the firmware keeps wider than one byte (a flag stored as
// a u32) cannot be read as "unlocked": the variable it guards stays locked,
// whatever the first byte holds. Without the state variable it is unlocked.
TEST_F(LockPhasesTest, Attack_LockOnVarState_StateWiderThanOneByteDoesNotUnlock) {
  for (const Bytes& state : {Bytes{1, 0, 0, 0}, Bytes{0, 1}, Bytes{}}) {
    SCOPED_TRACE(state.size());
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    ASSERT_EQ(RegisterStatePolicy(platform, u"WideState"), EFI_SUCCESS);
    SmmSet(u"WideState", kVendorGuid, 0, {});
    if (!state.empty()) {
      ASSERT_EQ(SmmSet(u"WideState", kVendorGuid, 0x07, state), EFI_SUCCESS);
    }
    ASSERT_EQ(Set(u"Guarded", kVendorGuid, 0x07, {1}), EFI_SUCCESS);
    ReadyToLock();
    EXPECT_EQ(Set(u"Guarded", kVendorGuid, 0x07, {2}), state.empty() ? EFI_SUCCESS : EFI_WRITE_PROTECTED);
    EXPECT_EQ(Stored(u"Guarded", kVendorGuid), state.empty() ? Bytes{2} : Bytes{1});
  }
}

// --- The setup-variable lock --------------------------------------------------------

TEST_F(LockPhasesTest, SetupVarLock_AfterBootServicesEnd_EachRowIsFrozenOnTheCommBuffer) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  for (const SetupRow& row : kSetupRows) ASSERT_EQ(Set(row.Name, row.Guid, 0x07, {1}), EFI_SUCCESS) << "created";
  ReadyToLock();
  for (const SetupRow& row : kSetupRows) EXPECT_EQ(Set(row.Name, row.Guid, 0x07, {2}), EFI_SUCCESS) << "not armed";
  // Ready-to-lock alone left the rows writable; installing this protocol is the step that arms the
  // lock.
  ASSERT_EQ(platform.InstallSetupLockProtocol(), EFI_SUCCESS);

  for (const SetupRow& row : kSetupRows) {
    SCOPED_TRACE(std::string(row.Name, row.Name + std::char_traits<char16_t>::length(row.Name)));
    EXPECT_EQ(Set(row.Name, row.Guid, 0x07, {3}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(Set(row.Name, row.Guid, 0x07, {}), EFI_WRITE_PROTECTED);
    // 0x47 is 0x07 plus the append bit 0x40. Without a refusal here the stored value would grow to
    // {2, 4}.
    EXPECT_EQ(Set(row.Name, row.Guid, 0x47, {4}), EFI_WRITE_PROTECTED);
    // 2 was the last value written before the lock was armed, so the overwrite, the deletion and
    // the append all left no trace.
    EXPECT_EQ(Stored(row.Name, row.Guid), Bytes{2});
  }
  // Only the exact (name, GUID): another GUID, another letter case, a prefix
  // or a longer name are written.
  EXPECT_EQ(Set(u"SetupCpuFeatures", kVendorGuid, 0x07, {5}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"SetupCpuFeatures", kBoardInfoGuid, 0x07, {5}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"setupcpufeatures", kSetupGuid, 0x07, {5}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"SetupCpuFeature", kSetupGuid, 0x07, {5}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"SetupCpuFeaturesX", kSetupGuid, 0x07, {5}), EFI_SUCCESS);
  // Both the name and the GUID occur in the table, but in different rows, so a match must be made
  // on the pair within one row.
  EXPECT_EQ(Set(u"BoardInfoSetup", kSetupGuid, 0x07, {5}), EFI_SUCCESS);
  // An SMM driver still may.
  EXPECT_EQ(SmmSet(u"SecureBootEnable", kSecureBootEnableGuid, 0x07, {6}), EFI_SUCCESS);
  EXPECT_EQ(SmmSet(u"SetupCpuFeatures", kSetupGuid, 0x07, {}), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"SecureBootEnable", kSecureBootEnableGuid), Bytes{6});
  EXPECT_EQ(Get(u"SetupCpuFeatures", kSetupGuid).Status, EFI_NOT_FOUND);
}

// The lock holds from the end of boot services however late the board
// installs its protocol: command 5 arms it too. In SMM the exit-boot-services
// event group is not listened to, and the protocol arms it even before
// ready-to-lock.
TEST_F(LockPhasesTest, Attack_SetupVariablesFreezeAtTheEndOfBootServicesWithoutTheLockProtocol) {
  for (bool protocolFirst : {false, true}) {
    SCOPED_TRACE(protocolFirst ? "lock protocol before ready-to-lock" : "no lock protocol");
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    if (protocolFirst) {
      ASSERT_EQ(platform.InstallSetupLockProtocol(), EFI_SUCCESS);
    }
    ReadyToLock();
    platform.SignalExitBootServices();
    if (!protocolFirst) {
      EXPECT_EQ(Set(u"SetupCpuFeatures", kSetupGuid, 0x07, {1}), EFI_SUCCESS);
    }
    ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
    for (const SetupRow& row : kSetupRows)
      EXPECT_EQ(Set(row.Name, row.Guid, 0x07, {2}), EFI_WRITE_PROTECTED)
          << std::string(row.Name, row.Name + std::char_traits<char16_t>::length(row.Name));
  }
}

// --- The memory-overwrite rules at every SetVariable entry ----------------------------

enum class Entry { CommBuffer, SmmVariableProtocol, PrivateProtocol, SmmRuntimeServices };

TEST_F(LockPhasesTest, MemoryOverwriteRules_HoldAtEverySetVariableEntry) {
  for (Entry entry : {Entry::CommBuffer, Entry::SmmVariableProtocol, Entry::PrivateProtocol,
                      Entry::SmmRuntimeServices}) {
    SCOPED_TRACE(static_cast<int>(entry));
    // Ready-to-lock keeps an existing control variable, so without fresh flash the 0x11 of one
    // entry's pass would carry over into the next.
    platform.ReplaceFlash(Bytes(platform.Config().FlashSize, 0xFF));
    BootAndLock();
    // The same sequence of checks runs through whichever entry the pass selects. The final
    // EFI_NOT_STARTED is a status no check expects, so an entry without a case would fail the
    // test.
    auto set = [&](const char16_t* name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
      switch (entry) {
        case Entry::CommBuffer:
          return Set(name, guid, attributes, data);
        case Entry::SmmVariableProtocol:
          return SetIn(SmmVariable()->SmmSetVariable, name, guid, attributes, data);
        case Entry::PrivateProtocol:
          return SetIn(Located<EFI_SMM_VARIABLE_PROTOCOL>(kPrivateVariableGuid)->SmmSetVariable, name, guid,
                       attributes, data);
        case Entry::SmmRuntimeServices:
          return SetIn(platform.Smm().RuntimeServicesTable()->SetVariable, name, guid, attributes, data);
      }
      return EFI_NOT_STARTED;
    };
    // The value check applies while the lock is still open: 0x10 is refused as invalid, and 0x11
    // is accepted next.
    EXPECT_EQ(set(kMorControl, kMorControlGuid, 0x07, {0x10}), EFI_INVALID_PARAMETER);
    EXPECT_EQ(set(kMorControl, kMorControlGuid, 0x07, {0x11}), EFI_SUCCESS);
    EXPECT_EQ(set(kMorLock, kMorLockGuid, 0x07, {}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(set(kMorLock, kMorLockGuid, 0x07, {1}), EFI_SUCCESS);
    // 0x00 is a valid value that an unlocked control variable accepts, so this EFI_ACCESS_DENIED
    // is due to the lock and not to the value.
    EXPECT_EQ(set(kMorControl, kMorControlGuid, 0x07, {0x00}), EFI_ACCESS_DENIED);
    // Once locked with 1, the lock variable cannot be opened by writing 0 to it.
    EXPECT_EQ(set(kMorLock, kMorLockGuid, 0x07, {0}), EFI_ACCESS_DENIED);
    EXPECT_EQ(Stored(kMorLock, kMorLockGuid), Bytes{1});
    EXPECT_EQ(Stored(kMorControl, kMorControlGuid), Bytes{0x11});
  }
}

TEST_F(LockPhasesTest, ReadyToLockSignalledTwice_KeepsTheMemoryOverwriteLock) {
  BootAndLock();
  ASSERT_EQ(Set(kMorLock, kMorLockGuid, 0x07, {1}), EFI_SUCCESS);
  // The first signal sets the lock variable to 0; a second one that did so again would undo the
  // lock in the middle of a boot.
  ReadyToLock();
  EXPECT_EQ(Stored(kMorLock, kMorLockGuid), Bytes{1});
  EXPECT_EQ(Set(kMorControl, kMorControlGuid, 0x07, {0x01}), EFI_ACCESS_DENIED);
}

TEST_F(LockPhasesTest, AfterReboot_TheMemoryOverwriteLockStartsUnlocked) {
  BootAndLock();
  ASSERT_EQ(Set(kMorLock, kMorLockGuid, 0x07, {1}), EFI_SUCCESS);
  // The flash is not replaced, so the 1 in the lock variable survives into this boot and
  // ready-to-lock has something to reset.
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // Before ready-to-lock the stored 1 means nothing.
  EXPECT_EQ(Set(kMorControl, kMorControlGuid, 0x07, {0x01}), EFI_SUCCESS);
  ReadyToLock();
  EXPECT_EQ(Stored(kMorLock, kMorLockGuid), Bytes{0});
  EXPECT_EQ(Stored(kMorControl, kMorControlGuid), Bytes{0x01});
  EXPECT_EQ(Set(kMorControl, kMorControlGuid, 0x07, {0x00}), EFI_SUCCESS);
}

// The boot-time half serves from its own copies until the OS runs: the
// memory-overwrite writes the driver makes itself reach them too.
TEST_F(LockPhasesTest, MemoryOverwriteWrites_AreCopiedBackToTheBootTimeHalf) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // The main store is looked up afresh at each call. The sizes are compared before the bytes, so
  // memcmp never reads beyond a boot-time copy of a different size.
  auto copiedBack = [&] {
    const VariableStore* main = gStores.MainStore;
    return main != nullptr && platform.BootHalf().NvImageSize() == main->Size &&
           std::memcmp(platform.BootHalf().NvImage(), main->Begin, main->Size) == 0;
  };
  // The copies must already match here, or a later mismatch could not be put down to the
  // memory-overwrite writes.
  ASSERT_TRUE(copiedBack());
  ReadyToLock();  // writes the lock variable and creates the control variable
  EXPECT_TRUE(copiedBack()) << "ready-to-lock";
  const Bytes key{1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(Set(kMorLock, kMorLockGuid, 0x07, key), EFI_SUCCESS);
  // Readers see 2 after a keyed lock, not the eight key bytes that were passed in.
  EXPECT_EQ(Stored(kMorLock, kMorLockGuid), Bytes{2});
  EXPECT_TRUE(copiedBack()) << "keyed lock";
  // Writing the same key a second time unlocks, and the stored value goes back from 2 to 0.
  ASSERT_EQ(Set(kMorLock, kMorLockGuid, 0x07, key), EFI_SUCCESS);
  EXPECT_EQ(Stored(kMorLock, kMorLockGuid), Bytes{0});
  EXPECT_TRUE(copiedBack()) << "unlock";
}

}  // namespace
