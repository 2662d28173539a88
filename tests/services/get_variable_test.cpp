// GetVariable: argument checks, size-0 probes, chains, the runtime filter and
// its switch, defaults-only variables, and the read hooks.
#include <gtest/gtest.h>

#include <vector>

#include "core/phases.h"
#include "support/scoped_phase.h"
#include "entries/get_variable_entries.h"
#include "services/get_variable.h"
#include "store/store_test_support.h"
#include "uefi/attributes.h"

namespace {

using sim::NvarRecord;
using sim::StoreImageBuilder;
using storetest::kDefaultsFlags;
using storetest::kVendorA;
using storetest::kVendorB;
using Bytes = std::vector<std::uint8_t>;

// The hooks are plain functions with no context argument, so what they saw is kept in this global,
// which SetUp clears before each test.
struct HookLog {
  int Calls = 0;
  std::u16string LastName;
};
HookLog gHookLog;

HookVerdict PassingHook(CHAR16* name, EFI_GUID*, UINT32*, UINTN*, VOID*) {
  ++gHookLog.Calls;
  gHookLog.LastName = name;
  return HookVerdict::PassOn();
}

// Refuses one name, passes the rest on.
HookVerdict DenyingHook(CHAR16* name, EFI_GUID*, UINT32*, UINTN*, VOID*) {
  ++gHookLog.Calls;
  return std::u16string(name) == u"Secret" ? HookVerdict::Done(EFI_ACCESS_DENIED) : HookVerdict::PassOn();
}

// Answers one name with its own value.
HookVerdict SubstitutingHook(CHAR16* name, EFI_GUID*, UINT32* attributes, UINTN* dataSize, VOID* data) {
  if (std::u16string(name) != u"Boot") return HookVerdict::PassOn();
  if (attributes != nullptr) *attributes = 0x3;
  if (*dataSize < 1) {
    *dataSize = 1;
    return HookVerdict::Done(EFI_BUFFER_TOO_SMALL);
  }
  *dataSize = 1;
  static_cast<UINT8*>(data)[0] = 0x5B;
  return HookVerdict::Done(EFI_SUCCESS);
}

// The fixture lays out three stores whose records each stand for one case: a stored value, an
// empty one, one without runtime access, a chain, a broken trailer, a defaults-only name and a
// volatile one. Tests read them through Get and choose hooks and flags themselves.
class GetVariableTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    gHookLog = HookLog{};
    StoreImageBuilder defaults(1024);
    defaults.Append(NvarRecord::Head(u"DefaultOnly", kVendorA).Data({0xD1, 0xD2}).Checksum());
    StoreImageBuilder main(2048);
    // Records of this store that are built with 0 in place of a GUID refer to this table slot, so
    // they belong to kVendorA.
    main.PutGuid(0, kVendorA);
    main.Append(NvarRecord::Head(u"Boot", 0).Data({1, 2, 3, 4}).Runtime());
    main.Append(NvarRecord::Head(u"Empty", 0).Runtime());
    main.Append(NvarRecord::Head(u"BootOnly", 0).Data({7}));
    main.Append(NvarRecord::Head(u"Secret", 0).Data({9}).Runtime());
    // The values in this chain are 1, 2 and 3 bytes long, so the size alone shows which link a
    // read ended on. Each link is attached to the offset returned for the one before it.
    std::size_t head = main.Append(NvarRecord::Head(u"Chain", kVendorB).Data({1}).Runtime().HardwareError());
    std::size_t link = main.AppendLink(head, NvarRecord::Link().Data({2, 2}));
    main.AppendLink(link, NvarRecord::Link().Data({3, 3, 3}));
    sim::NvarTrailerFields bad;
    // 0x800 is 2048, the size of the whole store, which a record with one data byte cannot span;
    // its data therefore cannot be located.
    bad.SizeField = 0x800;
    main.Append(NvarRecord::Head(u"Broken", 0).Data({1}).Trailer(bad));
    StoreImageBuilder vol(1024);
    vol.Append(NvarRecord::Head(u"Volatile", kVendorA).Data({0xB0}).Runtime());
    stores.Add(main, StoreNonVolatile);
    stores.Add(defaults, kDefaultsFlags);
    stores.Add(vol, 0);
    stores.EnableIndex(16);
    // The index is rebuilt last, once all three stores are in the table, so that it covers their
    // records.
    RebuildNameIndex();
  }

  // The service takes non-const pointers, so name and GUID are copied into locals that live until
  // the call returns.
  EFI_STATUS Get(const char16_t* name, const EFI_GUID& guid, UINT32* attributes, UINTN* size, void* data) {
    std::u16string n = name;
    EFI_GUID g = guid;
    return GetVariableService(n.data(), &g, attributes, size, data);
  }
};

// A null buffer is accepted when the size is 0. The attributes 0x7 are non-volatile, boot service
// and runtime access, and they are reported although the call fails.
TEST_F(GetVariableTest, SizeZeroWithoutBufferOnExistingVariable_BufferTooSmallWithSizeAndAttributes) {
  UINTN size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Boot", kVendorA, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(attributes, 0x7u);
}

// Zero bytes fit into a size of 0, so this probe succeeds where the same probe on a variable with
// data is told the buffer is too small.
TEST_F(GetVariableTest, SizeZeroWithoutBufferOnEmptyVariable_SucceedsWithSizeZero) {
  UINTN size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Empty", kVendorA, &attributes, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(attributes, 0x7u);
}

// Three bytes are offered for a four-byte value: the needed size is reported, and no partial value
// is copied.
TEST_F(GetVariableTest, SmallBuffer_LeavesItUntouched) {
  std::uint8_t buffer[3] = {0xEE, 0xEE, 0xEE};
  UINTN size = sizeof buffer;
  EXPECT_EQ(Get(u"Boot", kVendorA, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0xEE, 0xEE, 0xEE}));
}

TEST_F(GetVariableTest, MissingArguments_InvalidParameterWithoutCallingHooks) {
  gGetVariable.GetVariableHooks[0] = &PassingHook;
  std::uint8_t buffer[16];
  UINTN size = 10;
  std::u16string name = u"Boot";
  EFI_GUID guid = kVendorA;
  // A null buffer is refused here because the size is 10; with size 0 the same call would be a
  // valid probe.
  EXPECT_EQ(GetVariableService(name.data(), &guid, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableService(nullptr, &guid, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableService(name.data(), nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableService(name.data(), &guid, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
  // The installed hook was not called, so the arguments are checked before the hooks run and a
  // hook need not expect a null name.
  EXPECT_EQ(gHookLog.Calls, 0);
  EXPECT_EQ(size, 10u);
  // GetVariableCore makes these checks itself, since it can be called without going through the
  // service.
  EXPECT_EQ(GetVariableCore(name.data(), &guid, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableCore(name.data(), nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
}

TEST_F(GetVariableTest, ChainOfUpdates_ReturnsLastLinkDataWithHeadAttributes) {
  std::uint8_t buffer[8] = {};
  UINTN size = sizeof buffer;
  UINT32 attributes = 0;
  ASSERT_EQ(Get(u"Chain", kVendorB, &attributes, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(Bytes(buffer, buffer + size), (Bytes{3, 3, 3}));
  // The four bits come from the head record; the links were built without any attributes.
  EXPECT_EQ(attributes, 0x1u | 0x2u | 0x4u | 0x8u);
}

// Name and GUID must match together: each of the last two names exists, but under the other
// vendor.
TEST_F(GetVariableTest, AbsentOrOtherGuid_NotFound) {
  UINTN size = 0;
  EXPECT_EQ(Get(u"Nowhere", kVendorA, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Boot", kVendorB, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Chain", kVendorA, nullptr, &size, nullptr), EFI_NOT_FOUND);
}

TEST_F(GetVariableTest, DataNotLocatable_Aborted) {
  std::uint8_t buffer[8];
  UINTN size = sizeof buffer;
  // The name is found but its data is not, which is reported apart from EFI_NOT_FOUND and leaves
  // the caller's size alone.
  EXPECT_EQ(Get(u"Broken", kVendorA, nullptr, &size, buffer), EFI_ABORTED);
  EXPECT_EQ(size, sizeof buffer);
}

TEST_F(GetVariableTest, DefaultsOnlyVariable_ReturnedWithNonVolatile) {
  std::uint8_t buffer[4] = {};
  UINTN size = sizeof buffer;
  UINT32 attributes = 0;
  ASSERT_EQ(Get(u"DefaultOnly", kVendorA, &attributes, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(Bytes(buffer, buffer + size), (Bytes{0xD1, 0xD2}));
  EXPECT_EQ(attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
}

TEST_F(GetVariableTest, VolatileVariable_HasNoNonVolatileAttribute) {
  UINTN size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Volatile", kVendorA, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // 0x6 is boot service plus runtime access; the store was added with flags 0, so bit 0x1 is
  // missing.
  EXPECT_EQ(attributes, 0x6u);
}

TEST_F(GetVariableTest, AtRuntime_NonRuntimeVariableHiddenUntilFilterSwitchedOff) {
  for (bool indexOn : {true, false}) {
    SCOPED_TRACE(indexOn);
    if (!indexOn) SwitchOffNameIndex();
    ScopedPhase phase;
    phase.Set(&PhaseFlags::AtRuntime, true).Set(&PhaseFlags::EnforceRuntimeAccess, true);
    UINTN size = 0;
    EXPECT_EQ(Get(u"BootOnly", kVendorA, nullptr, &size, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Get(u"Boot", kVendorA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(SetEnforceRuntimeAccess(1), EFI_SUCCESS);
    EXPECT_FALSE(EnforceRuntimeAccess());
    size = 0;
    EXPECT_EQ(Get(u"BootOnly", kVendorA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(SetEnforceRuntimeAccess(0), EFI_SUCCESS);
    size = 0;
    EXPECT_EQ(Get(u"BootOnly", kVendorA, nullptr, &size, nullptr), EFI_NOT_FOUND);
  }
}

TEST_F(GetVariableTest, BeforeRuntime_FilterDoesNotApply) {
  UINTN size = 0;
  EXPECT_EQ(Get(u"BootOnly", kVendorA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
}

TEST_F(GetVariableTest, HookAnsweringAccessDenied_StopsTheLookup) {
  gGetVariable.GetVariableHooks[0] = &PassingHook;
  gGetVariable.GetVariableHooks[1] = &DenyingHook;
  gGetVariable.GetVariableHooks[2] = &SubstitutingHook;
  std::uint8_t buffer[4] = {0xEE};
  UINTN size = sizeof buffer;
  EXPECT_EQ(Get(u"Secret", kVendorA, nullptr, &size, buffer), EFI_ACCESS_DENIED);
  // One call each from PassingHook and DenyingHook; LastName is recorded by the former.
  EXPECT_EQ(gHookLog.Calls, 2);
  EXPECT_EQ(gHookLog.LastName, u"Secret");
  EXPECT_EQ(buffer[0], 0xEE);
  EXPECT_EQ(size, sizeof buffer);
  // The stored value is still there for callers that bypass the hooks.
  std::u16string name = u"Secret";
  EFI_GUID guid = kVendorA;
  EXPECT_EQ(GetVariableCore(name.data(), &guid, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 9);
}

TEST_F(GetVariableTest, HooksPassingOrAnswering_FirstAnswerIsFinal) {
  gGetVariable.GetVariableHooks[0] = &PassingHook;
  gGetVariable.GetVariableHooks[1] = &SubstitutingHook;
  std::uint8_t buffer[4] = {};
  UINTN size = sizeof buffer;
  UINT32 attributes = 0;
  ASSERT_EQ(Get(u"Boot", kVendorA, &attributes, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(buffer[0], 0x5B);
  // The attributes are the hook's 0x3, not the 0x7 of the stored Boot, so nothing from the store
  // is mixed into the answer.
  EXPECT_EQ(attributes, 0x3u);
  size = sizeof buffer;
  ASSERT_EQ(Get(u"Volatile", kVendorA, &attributes, &size, buffer), EFI_SUCCESS);  // passed on to the stores
  EXPECT_EQ(buffer[0], 0xB0);
  // PassingHook ran once for each of the two reads.
  EXPECT_EQ(gHookLog.Calls, 2);
}

TEST_F(GetVariableTest, ResetDriverState_EmptiesTheHookListAndRestoresTheFilter) {
  gGetVariable.GetVariableHooks[0] = &DenyingHook;
  SetEnforceRuntimeAccess(1);
  ResetDriverState();
  EXPECT_EQ(gGetVariable.GetVariableHooks[0], nullptr);
  EXPECT_TRUE(EnforceRuntimeAccess());
  EXPECT_EQ(gStores.StoreCount, 0u);
  EXPECT_FALSE(NameIndexOn());
}

}  // namespace
