// The memory regions of the simulated machine: page and pool allocation,
// bookkeeping, and the detection of frees that do not belong.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "sim/machine/memory_region.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(TEST_ASAN)
#define TEST_ASAN 1
#endif

namespace sim {
namespace {

constexpr std::uint64_t kPage = MemoryRegion::kPageSize;

TEST(MemoryRegion, AllocatePages_AnyPages_PageAlignedDisjointAndInside) {
  MemoryRegion r("SMRAM", 64 * kPage);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  ASSERT_EQ(r.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &a), EFI_SUCCESS);
  ASSERT_EQ(r.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &b), EFI_SUCCESS);
  EXPECT_EQ(a % kPage, 0u);
  EXPECT_EQ(b % kPage, 0u);
  EXPECT_TRUE(r.ContainsRange(a, 3 * kPage));
  EXPECT_TRUE(r.ContainsRange(b, 2 * kPage));
  EXPECT_TRUE(a + 3 * kPage <= b || b + 2 * kPage <= a);
  std::memset(reinterpret_cast<void*>(a), 0, 3 * kPage);  // the whole block is usable
  EXPECT_EQ(r.LiveCount(AllocationKind::Pages), 2u);
  EXPECT_EQ(r.LiveBytes(AllocationKind::Pages), 5 * kPage);
}

TEST(MemoryRegion, AllocatePages_WholeRegionAfterFreeingTwoHalves_Succeeds) {
  MemoryRegion r("SMRAM", 16 * kPage);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  ASSERT_EQ(r.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 8, &a), EFI_SUCCESS);
  ASSERT_EQ(r.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 8, &b), EFI_SUCCESS);
  std::uint64_t c = 0;
  EXPECT_EQ(r.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &c), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(r.FreePages(b, 8), EFI_SUCCESS);
  EXPECT_EQ(r.FreePages(a, 8), EFI_SUCCESS);
  // The two freed runs must have merged back into one.
  EXPECT_EQ(r.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 16, &c), EFI_SUCCESS);
  EXPECT_EQ(c, r.Base());
}

TEST(MemoryRegion, AllocatePages_AtAddress_HonouredOnlyWhenFreeAndAligned) {
  MemoryRegion r("SMRAM", 16 * kPage);
  std::uint64_t at = r.Base() + 4 * kPage;
  ASSERT_EQ(r.AllocatePages(AllocateAddress, EfiRuntimeServicesData, 2, &at), EFI_SUCCESS);
  EXPECT_EQ(at, r.Base() + 4 * kPage);
  std::uint64_t overlapping = r.Base() + 5 * kPage;
  EXPECT_EQ(r.AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &overlapping), EFI_NOT_FOUND);
  std::uint64_t unaligned = r.Base() + 8 * kPage + 16;
  EXPECT_EQ(r.AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &unaligned), EFI_INVALID_PARAMETER);
  std::uint64_t outside = r.Base() + 16 * kPage;
  EXPECT_EQ(r.AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &outside), EFI_NOT_FOUND);
}

TEST(MemoryRegion, FreePages_WrongPageCount_RefusedWithFaultAndBlockKept) {
  MemoryRegion r("SMRAM", 16 * kPage);
  std::uint64_t a = 0;
  ASSERT_EQ(r.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 4, &a), EFI_SUCCESS);
  EXPECT_EQ(r.FreePages(a, 3), EFI_NOT_FOUND);
  ASSERT_EQ(r.Faults().size(), 1u);
  EXPECT_EQ(r.Faults()[0].Kind, MemoryFaultKind::PageCountMismatch);
  EXPECT_EQ(r.LiveCount(AllocationKind::Pages), 1u);
  EXPECT_EQ(r.FreePages(a, 4), EFI_SUCCESS);
  EXPECT_EQ(r.LiveCount(AllocationKind::Pages), 0u);
}

TEST(MemoryRegion, AllocatePool_VariousSizes_AlignedDistinctAndWritable) {
  MemoryRegion r("SMRAM", 1024 * kPage);
  std::set<std::uint64_t> seen;
  for (std::uint64_t size : {0ull, 1ull, 15ull, 16ull, 17ull, 4096ull, 70000ull}) {
    void* p = nullptr;
    ASSERT_EQ(r.AllocatePool(EfiRuntimeServicesData, size, &p), EFI_SUCCESS) << size;
    const auto address = reinterpret_cast<std::uint64_t>(p);
    EXPECT_EQ(address % MemoryRegion::kPoolAlignment, 0u) << size;
    EXPECT_TRUE(r.ContainsRange(address, size)) << size;
    EXPECT_TRUE(seen.insert(address).second) << "block handed out twice, size " << size;
    std::memset(p, 0x5A, size);
  }
  EXPECT_EQ(r.LiveCount(AllocationKind::Pool), 7u);
  EXPECT_EQ(r.CheckPoolRedzones(), 0u);
  EXPECT_TRUE(r.Faults().empty());
}

TEST(MemoryRegion, AllocatePool_FreedSpace_ReusedWhenTheRegionRunsShort) {
  MemoryRegion r("SMRAM", MemoryRegion::kArenaSize);  // room for one arena only
  for (int i = 0; i < 1000; ++i) {
    void* p = nullptr;
    ASSERT_EQ(r.AllocatePool(EfiRuntimeServicesData, 1024, &p), EFI_SUCCESS) << "round " << i;
    ASSERT_EQ(r.FreePool(p), EFI_SUCCESS);
  }
  EXPECT_TRUE(r.Faults().empty());
}

TEST(MemoryRegion, LeakCounters_CountCallerBlocksOnly) {
  MemoryRegion r("boot", 256 * kPage);
  void* a = nullptr;
  void* b = nullptr;
  std::uint64_t pages = 0;
  ASSERT_EQ(r.AllocatePool(EfiBootServicesData, 100, &a), EFI_SUCCESS);
  ASSERT_EQ(r.AllocatePool(EfiBootServicesData, 28, &b), EFI_SUCCESS);
  ASSERT_EQ(r.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  void* platform = r.AllocatePlatform(500);
  EXPECT_EQ(r.LiveCount(AllocationKind::Pool), 2u);
  EXPECT_EQ(r.LiveBytes(AllocationKind::Pool), 128u);
  EXPECT_EQ(r.LiveCount(AllocationKind::Pool, AllocationOwner::Platform), 1u);
  ASSERT_EQ(r.FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(r.LiveCount(AllocationKind::Pool), 1u);
  EXPECT_EQ(r.LiveBytes(AllocationKind::Pool), 28u);
  EXPECT_EQ(r.LiveBytes(AllocationKind::Pages), 2 * kPage);
  r.FreePlatform(platform);
  EXPECT_EQ(r.LiveCount(AllocationKind::Pool, AllocationOwner::Platform), 0u);
}

// Every way a free can be wrong is refused, recorded with its kind, and
// leaves the live blocks alone.
TEST(MemoryRegion, FreePool_BadFrees_RecordedByKind) {
  MemoryRegion smram("SMRAM", 64 * kPage);
  MemoryRegion boot("boot-services memory", 64 * kPage);
  void* own = nullptr;
  void* foreign = nullptr;
  ASSERT_EQ(smram.AllocatePool(EfiRuntimeServicesData, 64, &own), EFI_SUCCESS);
  ASSERT_EQ(boot.AllocatePool(EfiBootServicesData, 64, &foreign), EFI_SUCCESS);
  void* freed = nullptr;
  ASSERT_EQ(smram.AllocatePool(EfiRuntimeServicesData, 8, &freed), EFI_SUCCESS);
  ASSERT_EQ(smram.FreePool(freed), EFI_SUCCESS);
  // Not reused for what comes next: a second free still meets a dead block.
  void* platform = smram.AllocatePlatform(8);
  int onStack = 0;

  struct Case {
    const char* what;
    void* block;
    MemoryFaultKind kind;
  } cases[] = {
      {"twice", freed, MemoryFaultKind::FreeOfUnknownBlock},
      {"interior pointer", static_cast<std::uint8_t*>(own) + 16, MemoryFaultKind::FreeOfUnknownBlock},
      {"other region", foreign, MemoryFaultKind::FreeOfForeignBlock},
      {"outside the machine", &onStack, MemoryFaultKind::FreeOutsideMachine},
      {"platform structure", platform, MemoryFaultKind::FreeOfPlatformBlock},
  };
  for (const Case& c : cases) {
    smram.ClearFaults();
    EXPECT_EQ(smram.FreePool(c.block), EFI_INVALID_PARAMETER) << c.what;
    ASSERT_EQ(smram.Faults().size(), 1u) << c.what;
    EXPECT_EQ(smram.Faults()[0].Kind, c.kind) << c.what << ": " << smram.Faults()[0].Detail;
  }
  EXPECT_NE(smram.Faults()[0].Detail.find("SMRAM"), std::string::npos);
  EXPECT_EQ(smram.LiveCount(AllocationKind::Pool), 1u);
  EXPECT_EQ(boot.LiveCount(AllocationKind::Pool), 1u);
  smram.FreePlatform(platform);
}

TEST(MemoryRegion, FreePool_ForeignBlock_DetailNamesOtherRegion) {
  MemoryRegion smram("SMRAM", 16 * kPage);
  MemoryRegion boot("boot-services memory", 16 * kPage);
  void* block = nullptr;
  ASSERT_EQ(smram.AllocatePool(EfiRuntimeServicesData, 8, &block), EFI_SUCCESS);
  EXPECT_EQ(boot.FreePool(block), EFI_INVALID_PARAMETER);
  ASSERT_EQ(boot.Faults().size(), 1u);
  EXPECT_NE(boot.Faults()[0].Detail.find("in SMRAM"), std::string::npos) << boot.Faults()[0].Detail;
}

TEST(MemoryRegion, FaultObserver_HearsEachFaultAsItIsRecorded) {
  MemoryRegion r("SMRAM", 16 * kPage);
  std::vector<MemoryFaultKind> heard;
  MemoryRegion::FaultObserver previous =
      MemoryRegion::SetFaultObserver([&](const MemoryFault& f) { heard.push_back(f.Kind); });
  int onStack = 0;
  EXPECT_EQ(r.FreePool(&onStack), EFI_INVALID_PARAMETER);
  EXPECT_EQ(heard, std::vector<MemoryFaultKind>{MemoryFaultKind::FreeOutsideMachine});
  MemoryRegion::SetFaultObserver(std::move(previous));
}

#ifdef TEST_ASAN
// Under the sanitizer the bytes around and after a block are poisoned: the
// faulting access itself is reported.
TEST(MemoryRegionDeathTest, PoolOverrun_ReportedBySanitizer) {
  MemoryRegion r("SMRAM", 64 * kPage);
  void* p = nullptr;
  ASSERT_EQ(r.AllocatePool(EfiRuntimeServicesData, 24, &p), EFI_SUCCESS);
  volatile std::uint8_t* bytes = static_cast<std::uint8_t*>(p);
  EXPECT_DEATH(bytes[24] = 1, "use-after-poison");
}

TEST(MemoryRegionDeathTest, UseAfterFreePool_ReportedBySanitizer) {
  MemoryRegion r("SMRAM", 64 * kPage);
  void* p = nullptr;
  ASSERT_EQ(r.AllocatePool(EfiRuntimeServicesData, 24, &p), EFI_SUCCESS);
  ASSERT_EQ(r.FreePool(p), EFI_SUCCESS);
  volatile std::uint8_t* bytes = static_cast<std::uint8_t*>(p);
  EXPECT_DEATH(bytes[0] = 1, "use-after-poison");
}
#else
// Without the sanitizer the redzones carry a pattern that is checked on free.
TEST(MemoryRegion, PoolOverrun_DetectedAtFree) {
  MemoryRegion r("SMRAM", 64 * kPage);
  void* p = nullptr;
  ASSERT_EQ(r.AllocatePool(EfiRuntimeServicesData, 24, &p), EFI_SUCCESS);
  static_cast<std::uint8_t*>(p)[24] = 0;  // one byte past the end
  EXPECT_EQ(r.FreePool(p), EFI_SUCCESS);
  ASSERT_EQ(r.Faults().size(), 1u);
  EXPECT_EQ(r.Faults()[0].Kind, MemoryFaultKind::PoolOverrun);
}
#endif

}  // namespace
}  // namespace sim
