// Start-up of the driver: the take-over of the stores from the boot-time
// half, the services it installs, and what makes it fail.
#include <cstring>
#include <functional>

#include "asn1/scratch_heap.h"
#include "core/smm_environment.h"
#include "flash/scratch_pool.h"
#include "scenario_fixture.h"
#include "sim/boot_time/policy_client.h"
#include "startup_leftovers.h"
#include "sim/core/hob_builder.h"
#include "sim/flash/store_image_builder.h"
#include "sim/core/smm_core.h"
#include "uefi/smm_variable.h"

namespace {

constexpr EFI_GUID kMailboxGuid = MakeGuid("45AC8863-E3FA-4A38-A23C-00BCD10CBD50");
constexpr EFI_GUID kEnforceTableGuid = MakeGuid("F7CA7568-5A09-4D2C-8A9B-758468592AE2");

class StartupTest : public ScenarioTest {};

TEST_F(StartupTest, Success_MailboxGoneImagesCopiedServicesInstalled) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"NvramMailBox", kMailboxGuid).Status, EFI_NOT_FOUND);
  EXPECT_EQ(platform.BootHalf().ImagesCopied(), 0x03);
  EXPECT_EQ(platform.BootHalf().ReadyCallbackCalls(), 1u);

  // The SMM runtime-services slots now lead to the driver.
  EFI_RUNTIME_SERVICES* rt = platform.Smm().RuntimeServicesTable();
  ASSERT_NE(rt, nullptr);
  EXPECT_FALSE(sim::SmmCore::IsUnpatchedVariableSlot(reinterpret_cast<const void*>(rt->GetVariable)));
  EXPECT_FALSE(sim::SmmCore::IsUnpatchedVariableSlot(reinterpret_cast<const void*>(rt->SetVariable)));
  UINT8 data[4] = {};
  UINTN size = sizeof data;
  CHAR16 name[] = u"HwErrRecSupport";
  EFI_GUID global = kGlobalGuid;
  UINT32 attributes = 0;
  ASSERT_EQ(rt->GetVariable(name, &global, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(attributes, 0x07u);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(data[0], 1);

  // The configuration-table entry holds the filter switch.
  auto* table = static_cast<UINT64*>(platform.Smm().FindConfigTable(kEnforceTableGuid));
  ASSERT_NE(table, nullptr);
  EXPECT_NE(*table, 0u);

  // The SMM variable protocol is installed.
  EFI_GUID protocolGuid = EFI_SMM_VARIABLE_PROTOCOL_GUID;
  VOID* protocol = nullptr;
  EXPECT_EQ(platform.Smst()->SmmLocateProtocol(&protocolGuid, nullptr, &protocol), EFI_SUCCESS);
  EXPECT_NE(protocol, nullptr);
}

TEST_F(StartupTest, WithoutNvStoreHob_MemoryOnlyStoreOfTheDefaultSize) {
  platform.Config().PublishNvStoreHob = false;
  platform.Config().BootTimeHalf.NvImageSize = 0x30000;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Kept", kVendorGuid, 0x07, {1, 2}), EFI_SUCCESS);
  UINT64 max = 0, remaining = 0, maxVar = 0;
  ASSERT_EQ(client.QueryVariableInfo(0x07, &max, &remaining, &maxVar).Status, EFI_SUCCESS);
  EXPECT_EQ(max, 0x30000u);
  // Nothing reaches the flash.
  EXPECT_EQ(platform.Flash().Counters().CallsOf(sim::FlashOp::Program), 0u);
}

TEST_F(StartupTest, ImageSizesDiffer_InvalidParameter) {
  struct Case {
    const char* what;
    std::size_t volatileSize;
    bool memoryOnly;
    std::size_t nvSize;
  } cases[] = {{"volatile image of 32 KiB", 0x8000, false, 0}, {"memory-only store, nv image too small", 0x10000, true, 0x20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform.Config().BootTimeHalf.VolatileImageSize = c.volatileSize;
    platform.Config().PublishNvStoreHob = !c.memoryOnly;
    platform.Config().BootTimeHalf.NvImageSize = c.nvSize;
    EXPECT_EQ(Boot(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(platform.BootHalf().ReadyCallbackCalls(), 0u);
  }
}

TEST_F(StartupTest, MailboxMissingOrOversized_ThatStatus) {
  platform.Config().BootTimeHalf.Mailbox = sim::MailboxMode::Absent;
  EXPECT_EQ(Boot(), EFI_NOT_FOUND);
  platform.Config().BootTimeHalf.Mailbox = sim::MailboxMode::Oversized;
  EXPECT_EQ(Boot(), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(platform.Smm().SmiHandlerCount(kMailboxGuid), 0u);
}

TEST_F(StartupTest, ReadyCallbackFails_ThatStatusAndSlotsUnpatched) {
  platform.Config().BootTimeHalf.ReadyCallbackResult = EFI_DEVICE_ERROR;
  EXPECT_EQ(Boot(), EFI_DEVICE_ERROR);
  EFI_RUNTIME_SERVICES* rt = platform.Smm().RuntimeServicesTable();
  EXPECT_TRUE(sim::SmmCore::IsUnpatchedVariableSlot(reinterpret_cast<const void*>(rt->GetVariable)));
}

// Puts a record of its own into the boot-time half's non-volatile image, at
// the first record offset of an empty store.
void InjectIntoBootImage(sim::Platform& p) {
  const Bytes record = sim::NvarRecord::Head(u"Injected", kVendorGuid).Runtime().Data({5}).Bytes();
  std::memcpy(p.BootHalf().NvImage() + p.BootHalf().NvHeaderSize(), record.data(), record.size());
}

TEST_F(StartupTest, RewriteRequest_BootTimeImageBecomesTheMainStore) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);  // formats the flash store
  platform.SetBeforeEntry(InjectIntoBootImage);
  ASSERT_EQ(Boot(), EFI_SUCCESS);  // no request: the flash is what counts
  EXPECT_EQ(Get(u"Injected", kVendorGuid).Status, EFI_NOT_FOUND);

  platform.Config().BootTimeHalf.RewriteRequest = 1;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Injected", kVendorGuid).Data, Bytes{5});
  platform.SetBeforeEntry(nullptr);
  platform.Config().BootTimeHalf.RewriteRequest = 0;
  ASSERT_EQ(Boot(), EFI_SUCCESS);  // it reached the flash
  EXPECT_EQ(Get(u"Injected", kVendorGuid).Data, Bytes{5});
}

// A rewrite request the driver cannot apply, a boot-time image that is not
// the main store's size, leaves the store as the flash holds it, and start-up
// says so with a status code rather than passing over it in silence.
TEST_F(StartupTest, RewriteRequest_ImageOfAnotherSize_NotAppliedAndReported) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  platform.SetBeforeEntry(InjectIntoBootImage);
  platform.Config().BootTimeHalf.RewriteRequest = 1;
  platform.Config().BootTimeHalf.NvImageSize = sim::kDefaultAreaSize / 2;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Injected", kVendorGuid).Status, EFI_NOT_FOUND);
  EXPECT_EQ(platform.Codes().Count(EFI_ERROR_CODE | EFI_ERROR_MINOR, STATUS_CODE_REWRITE_NOT_APPLIED), 1u);

  platform.Config().BootTimeHalf.NvImageSize = 0;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Injected", kVendorGuid).Data, Bytes{5});
  EXPECT_EQ(platform.Codes().Count(EFI_ERROR_CODE | EFI_ERROR_MINOR, STATUS_CODE_REWRITE_NOT_APPLIED), 0u);
}

// A boot-time image whose record reaches into the GUID slot it indexes cannot
// be written as records and GUID table: the rewrite is refused, the store
// keeps what it held and start-up goes on.
TEST_F(StartupTest, RewriteRequest_ImageWhoseRecordsReachIntoItsGuidTable_StoreKept) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Before", kVendorGuid, 0x07, {1}), EFI_SUCCESS);
  platform.SetBeforeEntry([](sim::Platform& p) {
    sim::BootTimeHalf& half = p.BootHalf();
    const std::size_t at = half.NvHeaderSize();
    const std::size_t size = half.NvImageSize();
    // Head records in index form (slot 0), the last one ending 8 bytes
    // before the image's end, inside slot 0.
    std::memset(half.NvImage() + at, 0xFF, size - at);
    const std::size_t end = size - 8;
    const std::size_t overhead = sim::NvarRecord::Head(u"Big0", 0).Length();
    for (std::size_t cursor = at, i = 0; cursor < end; ++i) {
      const std::size_t length = std::min<std::size_t>(end - cursor, 0xF000);
      std::u16string name = u"Big";
      name += static_cast<char16_t>(u'0' + i);
      const Bytes record = sim::NvarRecord::Head(name, 0).Data(Bytes(length - overhead, 0x5A)).Bytes();
      std::memcpy(half.NvImage() + cursor, record.data(), record.size());
      cursor += record.size();
    }
  });
  platform.Config().BootTimeHalf.RewriteRequest = 1;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Before", kVendorGuid).Data, Bytes{1});
  EXPECT_TRUE(platform.Flash().Violations().empty()) << sim::DescribeViolations(platform.Flash().Violations());
  platform.SetBeforeEntry(nullptr);
  platform.Config().BootTimeHalf.RewriteRequest = 0;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Before", kVendorGuid).Data, Bytes{1});
}

// A start-up that fails takes back everything it registered: handlers left
// behind would run in an unloaded image, and with the SMRAM range list gone
// they would hand SMRAM blocks to the boot services' FreePool.
TEST_F(StartupTest, FailedStartUp_LeavesNothingThatLeadsIntoTheDriver) {
  struct Case {
    const char* what;
    EFI_STATUS expected;
    std::function<void(sim::Platform&)> configure;
  } cases[] = {
      {"no mailbox (after the constructors' registrations)", EFI_NOT_FOUND,
       [](sim::Platform& p) { p.Config().BootTimeHalf.Mailbox = sim::MailboxMode::Absent; }},
      {"volatile image of another size (after the stores are set up)", EFI_INVALID_PARAMETER,
       [](sim::Platform& p) { p.Config().BootTimeHalf.VolatileImageSize = 0x8000; }},
      {"ready callback fails (after the services are installed)", EFI_DEVICE_ERROR,
       [](sim::Platform& p) { p.Config().BootTimeHalf.ReadyCallbackResult = EFI_DEVICE_ERROR; }},
      {"configuration table refused (after the slots are patched)", EFI_OUT_OF_RESOURCES,
       [](sim::Platform& p) {
         p.SetBeforeEntry([](sim::Platform& m) { m.Smm().FailNextConfigurationTableInstall(EFI_OUT_OF_RESOURCES); });
       }},
      {"no SMM Access2: SMRAM cannot be told from boot-services memory", EFI_NOT_FOUND,
       [](sim::Platform& p) { p.Config().Smm.InstallAccess2 = false; }},
      {"outside SMM (the lock trigger is an event)", EFI_UNSUPPORTED,
       [](sim::Platform& p) { p.Config().Smm.InSmm = sim::InSmmAnswer::False; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform.Config() = sim::PlatformConfig{};
    platform.SetBeforeEntry(nullptr);
    c.configure(platform);
    ASSERT_EQ(Boot(), c.expected);
    const auto leftovers = startup_leftovers::Leftovers(platform);
    EXPECT_TRUE(leftovers.empty()) << startup_leftovers::Describe(leftovers);
    // A policy dump asked for now finds nobody to answer it.
    sim::PolicyClient policies(platform);
    EXPECT_FALSE(policies.DumpPage(0).Reply.Answered);
    EXPECT_TRUE(platform.MemoryFaults().empty());
  }
  platform.Config() = sim::PlatformConfig{};
  platform.SetBeforeEntry(nullptr);
  ASSERT_EQ(Boot(), EFI_SUCCESS);  // the next boot starts as ever
  EXPECT_FALSE(startup_leftovers::Leftovers(platform).empty());
}

// Start-up asks for two locks: once ready-to-lock is signalled, nobody
// outside SMM may write HwErrRecSupport or the boot phase's variable.
TEST_F(StartupTest, LockRequests_HoldFromReadyToLockOn) {
  const EFI_GUID bootPhaseGuid = MakeGuid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B");
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  sim::PolicyClient policies(platform);
  std::vector<std::uint8_t> table;
  ASSERT_EQ(policies.DumpAll(&table).Result, EFI_SUCCESS);
  std::vector<sim::PolicySpec> records;
  ASSERT_TRUE(sim::DecodePolicies(table, &records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Name, std::u16string(u"HwErrRecSupport"));
  EXPECT_EQ(records[0].Namespace, kGlobalGuid);
  EXPECT_EQ(records[0].LockKind, sim::policy::kLockNow);
  EXPECT_EQ(records[1].Name, std::u16string(u"QelPeiVarStr"));
  EXPECT_EQ(records[1].Namespace, bootPhaseGuid);
  EXPECT_EQ(records[1].LockKind, sim::policy::kLockNow);

  // Before ready-to-lock nothing is enforced yet.
  EXPECT_EQ(Set(u"QelPeiVarStr", bootPhaseGuid, 0x07, {1}), EFI_SUCCESS);
  ASSERT_EQ(platform.SignalReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(Set(u"HwErrRecSupport", kGlobalGuid, 0x07, {1, 0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"HwErrRecSupport", kGlobalGuid, 0x07, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"QelPeiVarStr", bootPhaseGuid, 0x07, {2}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Get(u"QelPeiVarStr", bootPhaseGuid).Data, Bytes{1});
}

// An area size below 64 KiB is taken as 64 KiB: the scratch pool is sized
// once, for three buffers of 64 KiB, and never grown afterwards.
TEST_F(StartupTest, SmallAreaSize_ScratchPoolOfTheMinimumAreaTakenOnce) {
  struct Case {
    std::uint32_t areaSize;
    UINT32 pool;
  } cases[] = {{0x8000, 3 * 0x10000}, {0x10000, 3 * 0x10000}, {0x20000, 3 * 0x20000}};
  std::size_t pageCalls[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].areaSize);
    platform.Config().Store.AreaSize = cases[i].areaSize;
    platform.Config().Store.BackupAreaAddress = platform.Config().Store.MainAreaAddress + cases[i].areaSize;
    platform.ReplaceFlash(Bytes(platform.Config().FlashSize, 0xFF));
    platform.SetBeforeEntry([](sim::Platform& p) { p.Smm().SetAllocationFaults({sim::kPageAllocations, 0, false}); });
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    platform.SetBeforeEntry(nullptr);
    pageCalls[i] = platform.Smm().AllocationCalls();
    EXPECT_EQ(gScratchPool.PoolSize, cases[i].pool);
    ASSERT_EQ(Set(u"Kept", kVendorGuid, 0x07, Bytes(100, 1)), EFI_SUCCESS);
  }
  // No pool was taken and given back for a larger one.
  EXPECT_EQ(pageCalls[0], pageCalls[1]);
  EXPECT_EQ(pageCalls[1], pageCalls[2]);
}

TEST_F(StartupTest, OutsideSmm_Refused) {
  platform.Config().Smm.InSmm = sim::InSmmAnswer::False;
  EXPECT_EQ(Boot(), EFI_UNSUPPORTED);
}

TEST_F(StartupTest, HeaderSizeDiffers_CopyBackStopsForGood) {
  // The boot-time half describes its image with another header size.
  platform.SetBeforeEntry([](sim::Platform& p) { p.BootHalf().NvDescriptor()->HeaderSize += 8; });
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(platform.BootHalf().CopyBackStop(), 1);
  EXPECT_EQ(platform.BootHalf().ImagesCopied(), 0);
  ASSERT_EQ(Set(u"Var", kVendorGuid, 0x07, {1}), EFI_SUCCESS);
  EXPECT_EQ(platform.BootHalf().ImagesCopied(), 0);
}

}  // namespace

// The certificate parser's arena is taken from SMM pool before anything can
// send a key write, with its descriptor at the start of the block.
TEST(StartupScratchHeapTest, AfterBoot_ArenaOfSmramWithItsDescriptorInPlace) {
  sim::Platform platform;
  ASSERT_EQ(platform.Boot(kDriver), EFI_SUCCESS);
  const ScratchHeap* heap = CurrentScratchHeap();
  ASSERT_NE(heap, nullptr);
  const auto* region = reinterpret_cast<const UINT8*>(heap);
  EXPECT_TRUE(platform.Smram().ContainsRange(reinterpret_cast<std::uint64_t>(region), ScratchHeapRegionSize));
  EXPECT_EQ(heap->Base, region + sizeof(ScratchHeap));
  EXPECT_EQ(heap->Size, ScratchHeapRegionSize - sizeof(ScratchHeap));
  EXPECT_EQ(reinterpret_cast<const UINT8*>(heap->Last), region + ScratchHeapRegionSize - 16);
  EXPECT_EQ(heap->Top, nullptr);
  EXPECT_NE(ScratchAlloc(100), nullptr);
}
