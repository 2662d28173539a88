// The SMM environment services on a simulated machine: pool routing by
// region, the SMRAM test, table and HOB lookups, and status-code reports.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "startup/driver_state.h"
#include "core/smm_environment.h"
#include "sim/platform.h"

namespace {

EFI_STATUS gEntryStatus = EFI_NOT_STARTED;

// Stands in for the driver's entry point: only the environment set-up runs.
EFI_STATUS EFIAPI EnvironmentEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  gEntryStatus = InitSmmEnvironment(image, st);
  return gEntryStatus;
}

// The entry is paired with ResetDriverState because gSmmEnv is a global that outlives any one
// fixture, and some tests below overwrite it, for example by setting gSmmEnv.Smst to null.
constexpr sim::DriverImage kImage{EnvironmentEntry, ResetDriverState};
// Made-up GUIDs. Besides tagging the extra HOBs, kHobA serves as the key that no configuration
// table carries in the lookup tests.
constexpr EFI_GUID kHobA = MakeGuid("11111111-2222-3333-4444-555555555555");
constexpr EFI_GUID kHobB = MakeGuid("66666666-7777-8888-9999-AAAAAAAAAAAA");

// Boot is left to each test instead of SetUp, since changes to platform.Config() have to be made
// before the machine is started. TearDown turns every memory fault the platform recorded into a
// test failure, so a test that passes its own expectations still fails on a bad access.
class SmmEnvironmentTest : public ::testing::Test {
 protected:
  EFI_STATUS Boot() { return platform.Boot(kImage); }
  void TearDown() override {
    if (platform.HasMachine()) {
      for (const auto& fault : platform.MemoryFaults()) ADD_FAILURE() << "memory fault at " << fault.Address;
    }
  }
  sim::Platform platform;
};

TEST_F(SmmEnvironmentTest, Init_OnSimulatedMachine_FindsSmstRangesAndHobList) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(gSmmEnv.Smst, platform.Smst());
  EXPECT_EQ(gSmmEnv.SystemTable, platform.SystemTable());
  EXPECT_EQ(gSmmEnv.HobList, platform.HobList());
  // With the default configuration one descriptor covers the whole of SMRAM, which is why its
  // start and size are compared with those of the full region below.
  ASSERT_EQ(gSmmEnv.SmramRangeCount, 1u);
  EXPECT_TRUE(platform.Smram().Contains(gSmmEnv.SmramRanges));  // the list is an SMM pool block
  EXPECT_EQ(gSmmEnv.SmramRanges[0].CpuStart, platform.Smram().Base());
  EXPECT_EQ(gSmmEnv.SmramRanges[0].PhysicalSize, platform.Smram().Size());
}

TEST_F(SmmEnvironmentTest, Init_WithoutSmmBase2_ReportsNotFound) {
  platform.Config().Smm.InstallBase2 = false;
  EXPECT_EQ(Boot(), EFI_NOT_FOUND);
  // A failed set-up must leave no table pointer behind, because the pool and table helpers take a
  // null Smst as "no services".
  EXPECT_EQ(gSmmEnv.Smst, nullptr);
}

TEST_F(SmmEnvironmentTest, ReleaseSmramRanges_EmptiesTheListAndFreesItsBlock) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const std::size_t before = platform.Smram().LiveCount(sim::AllocationKind::Pool);
  ReleaseSmramRanges();
  // The range list is a single pool block, so exactly one allocation disappears.
  EXPECT_EQ(platform.Smram().LiveCount(sim::AllocationKind::Pool), before - 1);
  EXPECT_EQ(gSmmEnv.SmramRangeCount, 0u);
  // Without ranges there is nothing to compare with, so even the first SMRAM byte tests as
  // outside. Any address check that matters has to run before the release.
  EXPECT_FALSE(InSmram(platform.Smram().Base()));
}

TEST_F(SmmEnvironmentTest, InSmram_AtRangeBoundaries) {
  // Two descriptors put a seam inside SMRAM. The bytes on both sides of it must test as inside, or
  // a check that looks only at the first range would go unnoticed.
  platform.Config().Smm.SmramDescriptors = 2;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(gSmmEnv.SmramRangeCount, 2u);
  const UINTN base = platform.Smram().Base();
  const UINTN size = platform.Smram().Size();
  // Ranges are half-open: base itself is inside, base + size is the first address outside.
  struct Case {
    UINTN address;
    bool inside;
  } cases[] = {
      {base - 1, false},
      {base, true},
      {gSmmEnv.SmramRanges[1].CpuStart - 1, true},  // last byte of the first descriptor
      {gSmmEnv.SmramRanges[1].CpuStart, true},      // first byte of the second
      {base + size - 1, true},
      {base + size, false},
      {platform.BootMemory().Base(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(InSmram(c.address), c.inside) << std::hex << c.address;
}

TEST_F(SmmEnvironmentTest, OverlapsSmram_CatchesEdgesAndWrapAround) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const UINTN base = platform.Smram().Base();
  const UINTN end = base + platform.Smram().Size();
  // Nine bytes from base - 8 cover base - 8 up to and including base; eight bytes stop at base -
  // 1.
  EXPECT_TRUE(OverlapsSmram(base - 8, 9));   // last byte touches the first SMRAM byte
  EXPECT_FALSE(OverlapsSmram(base - 8, 8));  // exactly adjacent below
  EXPECT_TRUE(OverlapsSmram(end - 1, 16));
  EXPECT_FALSE(OverlapsSmram(end, 16));      // exactly adjacent above
  // The start is five bytes below the top of the address space, so adding 16 wraps the end round
  // to 0x0B. A plain comparison would see an end below SMRAM and report no overlap; a wrapping
  // range has to count as overlapping.
  EXPECT_TRUE(OverlapsSmram(~UINTN{0} - 4, 16));  // wraps the address space
}

TEST_F(SmmEnvironmentTest, FreePoolBlock_RoutesEachBlockToItsOwnPool) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  VOID* boot = nullptr;
  ASSERT_EQ(platform.SystemTable()->BootServices->AllocatePool(EfiBootServicesData, 64, &boot), EFI_SUCCESS);
  VOID* smm = AllocatePoolBlock(64);
  ASSERT_NE(smm, nullptr);
  EXPECT_TRUE(platform.Smram().Contains(smm));
  // Both counts are taken after both allocations, so each free below must lower the count of its
  // own pool by exactly one.
  const std::size_t bootLive = platform.BootMemory().LiveCount(sim::AllocationKind::Pool);
  const std::size_t smmLive = platform.Smram().LiveCount(sim::AllocationKind::Pool);

  FreePoolBlock(boot);
  EXPECT_EQ(platform.BootMemory().LiveCount(sim::AllocationKind::Pool), bootLive - 1);
  FreePoolBlock(smm);
  EXPECT_EQ(platform.Smram().LiveCount(sim::AllocationKind::Pool), smmLive - 1);
  FreePoolBlock(nullptr);  // nothing to release
  EXPECT_TRUE(platform.MemoryFaults().empty());
}

TEST_F(SmmEnvironmentTest, ReallocatePoolBlock_CopiesTheSmallerSizeAndZeroFills) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  auto* old16 = static_cast<UINT8*>(AllocatePoolBlock(16));
  ASSERT_NE(old16, nullptr);
  for (int i = 0; i < 16; ++i) old16[i] = static_cast<UINT8>(0xA0 + i);
  // The arguments are old size, new size, old block. Going from 16 to 8 copies only the first 8
  // bytes, and on success the old block is given up, so the test goes on with the returned pointer
  // alone.
  auto* shrunk = static_cast<UINT8*>(ReallocatePoolBlock(16, 8, old16));
  ASSERT_NE(shrunk, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(shrunk[i], 0xA0 + i);

  // Growing from 8 to 16 copies bytes 0 to 7; bytes 8 to 15 must read as zero and not as leftovers
  // of the pool.
  auto* grown = static_cast<UINT8*>(ReallocatePoolBlock(8, 16, shrunk));
  ASSERT_NE(grown, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(grown[i], 0xA0 + i);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(grown[i], 0);

  // A request SMRAM cannot hold fails and leaves the old block alive.
  const std::size_t live = platform.Smram().LiveCount(sim::AllocationKind::Pool);
  // On a null result the caller still owns the old block, which is why grown is read and freed
  // afterwards.
  EXPECT_EQ(ReallocatePoolBlock(16, platform.Smram().Size() * 2, grown), nullptr);
  EXPECT_EQ(platform.Smram().LiveCount(sim::AllocationKind::Pool), live);
  EXPECT_EQ(grown[0], 0xA0);
  FreePoolBlock(grown);
}

TEST_F(SmmEnvironmentTest, AllocateCopy_CopiesOnlyWhatItShould) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const char source[] = "abcdefgh";
  // The array holds nine bytes with its terminator and eight are copied, so the copy is not a
  // terminated string and is compared with memcmp.
  auto* copy = static_cast<char*>(AllocateCopy(8, source));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(platform.Smram().Contains(copy));
  EXPECT_EQ(std::memcmp(copy, source, 8), 0);
  FreePoolBlock(copy);

  VOID* empty = AllocateCopy(0, source);  // whatever the pool gives for size 0; nothing copied
  EXPECT_NE(empty, nullptr);
  FreePoolBlock(empty);
  EXPECT_EQ(AllocateCopy(8, nullptr), nullptr);  // no source for a non-zero size
}

TEST_F(SmmEnvironmentTest, AllocatePoolBlock_WithoutSmst_GivesNone) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  gSmmEnv.Smst = nullptr;
  EXPECT_EQ(AllocatePoolBlock(16), nullptr);
}

TEST_F(SmmEnvironmentTest, FindConfigTable_ClearsTheOutPointerWhenAbsent) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // A non-null junk value shows that a miss really overwrites the pointer, so a caller who ignores
  // the status cannot use a stale one.
  VOID* table = reinterpret_cast<VOID*>(0x1234);
  EXPECT_EQ(FindConfigTable(kHobA, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  // This table exists, as the next lookup shows, so the error comes from the missing out pointer
  // alone.
  EXPECT_EQ(FindConfigTable(EFI_HOB_LIST_GUID, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(FindConfigTable(EFI_HOB_LIST_GUID, &table), EFI_SUCCESS);
  EXPECT_EQ(table, platform.HobList());
}

TEST_F(SmmEnvironmentTest, FindSmmConfigTable_FindsTheSmmRuntimeServicesTable) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_NE(FindSmmConfigTable(SMM_RUNTIME_SERVICES_TABLE_GUID), nullptr);
  EXPECT_EQ(FindSmmConfigTable(kHobA), nullptr);
  // The same lookup succeeded above; without the SMM system table it must return null instead of
  // reading through the pointer.
  gSmmEnv.Smst = nullptr;
  EXPECT_EQ(FindSmmConfigTable(SMM_RUNTIME_SERVICES_TABLE_GUID), nullptr);
}

class FindGuidHobTest : public SmmEnvironmentTest {
 protected:
  void SetUp() override {
    // The NvStoreHob is the first GUID HOB; then A, B, A.
    platform.Config().ExtraHobs = {{kHobA, {1}}, {kHobB, {2}}, {kHobA, {3}}};
    ASSERT_EQ(Boot(), EFI_SUCCESS);
  }
  // The data of a GUID HOB follows its header directly. Its first byte (1, 2 or 3) tells which HOB
  // was hit, which the GUID cannot do for the two kHobA entries.
  static UINT8 DataOf(VOID* hob) { return static_cast<UINT8*>(hob)[sizeof(EFI_HOB_GUID_TYPE)]; }
};

TEST_F(FindGuidHobTest, ContinuesAfterEachHitUntilTheEnd) {
  // hob is both input and output: the search starts behind the HOB it points to and moves it to
  // the hit, so repeating the call walks through all matches.
  VOID* hob = FindHobList();
  ASSERT_EQ(FindGuidHob(kHobA, &hob), EFI_SUCCESS);
  EXPECT_EQ(DataOf(hob), 1);
  // The starting HOB matches, but is never compared itself.
  ASSERT_EQ(FindGuidHob(kHobA, &hob), EFI_SUCCESS);
  EXPECT_EQ(DataOf(hob), 3);
  VOID* last = hob;
  // Unlike FindConfigTable, a miss does not clear the pointer, so only the status tells that the
  // walk is over.
  EXPECT_EQ(FindGuidHob(kHobA, &hob), EFI_NOT_FOUND);
  EXPECT_EQ(hob, last);  // left where the last hit was
}

TEST_F(FindGuidHobTest, SearchFromTheHeadPassesOverTheFirstHob) {
  VOID* hob = FindHobList();
  ASSERT_EQ(static_cast<EFI_HOB_GENERIC_HEADER*>(hob)->HobType, EFI_HOB_TYPE_HANDOFF);
  // The walk steps over the kHobA entry holding 1 and stops at the kHobB entry holding 2.
  ASSERT_EQ(FindGuidHob(kHobB, &hob), EFI_SUCCESS);
  EXPECT_EQ(DataOf(hob), 2);
}

TEST_F(FindGuidHobTest, MissingPointerIsInvalid) {
  EXPECT_EQ(FindGuidHob(kHobA, nullptr), EFI_INVALID_PARAMETER);
  VOID* none = nullptr;
  EXPECT_EQ(FindGuidHob(kHobA, &none), EFI_INVALID_PARAMETER);
}

TEST(FindGuidHobListTest, BrokenOrEndingListsStopWithoutLeavingThem) {
  // Hand-made lists: the walk must never step past the end HOB or loop on a
  // HOB whose length cannot hold its own header.
  auto header = [](UINT16 type, UINT16 length) {
    // At least 8 bytes are allocated, the size of a generic HOB header, while the length field
    // keeps the requested value. A length of 0 thus gives a readable header that lies about its
    // size.
    std::vector<UINT8> bytes(length < 8 ? 8 : length, 0);
    std::memcpy(bytes.data(), &type, 2);
    std::memcpy(bytes.data() + 2, &length, 2);
    return bytes;
  };
  // The 56-byte first HOB leads the walk to offset 56, where the HOB of length 0 sits. Advancing
  // by 0 would stay there forever, and no end HOB follows to stop it.
  std::vector<UINT8> zeroLength = header(EFI_HOB_TYPE_HANDOFF, 56);
  auto broken = header(EFI_HOB_TYPE_GUID_EXTENSION, 0);
  zeroLength.insert(zeroLength.end(), broken.begin(), broken.end());
  VOID* hob = zeroLength.data();
  EXPECT_EQ(FindGuidHob(kHobA, &hob), EFI_NOT_FOUND);

  // Here the starting HOB is itself the end marker; a step of 8 would already leave the buffer.
  std::vector<UINT8> onlyEnd = header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  hob = onlyEnd.data();
  EXPECT_EQ(FindGuidHob(kHobA, &hob), EFI_NOT_FOUND);
}

TEST_F(SmmEnvironmentTest, ReportStatus_InSmm_UsesTheServiceLocatedOnce) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // From here on reports must take the SMM service; the runtime protocol is not used as a
  // fallback, so the first report finds nothing.
  MarkInSmm();
  EXPECT_EQ(ReportStatus(STATUS_TYPE_PROGRESS, STATUS_CODE_AREA_STARTED), EFI_NOT_FOUND);  // not located yet
  ASSERT_EQ(LocateStatusCode(), EFI_SUCCESS);
  CloseStatusCodeLocate();
  EXPECT_EQ(LocateStatusCode(), EFI_SUCCESS);  // held: closing does not drop it
  EXPECT_EQ(ReportStatus(STATUS_TYPE_MAJOR_ERROR, STATUS_CODE_FLASH_FAILURE), EFI_SUCCESS);
  ASSERT_EQ(platform.Codes().Reports().size(), 1u);
  const auto& r = platform.Codes().Reports()[0];
  EXPECT_EQ(r.Source, sim::StatusCodeSource::Smm);
  // Type and value are compared as raw numbers, so an accidental change to the constants fails
  // here.
  EXPECT_EQ(r.Type, 0x80000002u);
  EXPECT_EQ(r.Value, 0x00051008u);
  EXPECT_EQ(r.Instance, 0u);
  EXPECT_FALSE(r.HasCallerId);
  EXPECT_FALSE(r.HasData);
}

TEST_F(SmmEnvironmentTest, LocateStatusCode_ClosedBeforeAnyService_NeverLooksAgain) {
  platform.Config().SmmStatusCode = false;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  MarkInSmm();
  EXPECT_TRUE(EFI_ERROR(LocateStatusCode()));
  CloseStatusCodeLocate();
  // After closing without a service, the answer is EFI_UNSUPPORTED instead of another failed
  // search.
  EXPECT_EQ(LocateStatusCode(), EFI_UNSUPPORTED);
  EXPECT_EQ(ReportStatus(STATUS_TYPE_PROGRESS, STATUS_CODE_AREA_STARTED), EFI_NOT_FOUND);
}

TEST_F(SmmEnvironmentTest, ReportStatus_OutsideSmm_GoesThroughTheRuntimeProtocol) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // Without MarkInSmm the report goes out with no LocateStatusCode call beforehand.
  EXPECT_EQ(ReportStatus(STATUS_TYPE_PROGRESS, STATUS_CODE_DEFAULTS_APPLIED), EFI_SUCCESS);
  ASSERT_EQ(platform.Codes().Reports().size(), 1u);
  EXPECT_EQ(platform.Codes().Reports()[0].Source, sim::StatusCodeSource::Runtime);
  EXPECT_EQ(platform.Codes().Reports()[0].Value, 0x03108002u);
  CloseStatusCodeLocate();  // already held: reports still go out
  EXPECT_EQ(ReportStatus(STATUS_TYPE_PROGRESS, STATUS_CODE_DEFAULTS_APPLIED), EFI_SUCCESS);
  // Two reports in total: one sent before the close and one after it.
  EXPECT_EQ(platform.Codes().Count(1, 0x03108002), 2u);
}

}  // namespace
