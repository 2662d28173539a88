// The buffer-validation service: which buffers it refuses, the record of its
// calls, the knob that leaves it out, and the hostile rewrites of accepted
// buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "sim/platform.h"

namespace sim {
namespace {

class BufferValidationTest : public testing::Test {
 protected:
  void SetUp() override { Rebuild(); }
  void Rebuild() {
    platform_.BuildMachine();
    void* p = nullptr;
    ASSERT_EQ(platform_.Uefi().AllocatePool(EfiBootServicesData, 256, &p), EFI_SUCCESS);
    block_ = reinterpret_cast<std::uint64_t>(p);
  }
  // Through the protocol as an SMM driver finds it.
  EFI_STATUS ValidateViaTable(std::uint64_t address, std::uint64_t size) {
    EFI_GUID guid = kSmmBufferValidationGuid;
    VOID* p = nullptr;
    EXPECT_EQ(platform_.Smst()->SmmLocateProtocol(&guid, nullptr, &p), EFI_SUCCESS);
    auto* protocol = static_cast<SmmBufferValidationProtocol*>(p);
    return protocol->ValidateBuffer(reinterpret_cast<const VOID*>(address), size);
  }
  VOID* SmmAllocate(UINTN size) {
    VOID* p = nullptr;
    EXPECT_EQ(platform_.Smst()->SmmAllocatePool(EfiRuntimeServicesData, size, &p), EFI_SUCCESS);
    return p;
  }

  Platform platform_;
  std::uint64_t block_ = 0;
};

TEST_F(BufferValidationTest, Validate_TableOfBuffers_OnlyWhollyInBootMemoryAndNotForbidden) {
  const MemoryRegion& smram = platform_.Smram();
  const MemoryRegion& boot = platform_.BootMemory();
  std::uint8_t stackBytes[16] = {};
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  platform_.Validation().AddForbiddenRange(block_ + 128, 16);
  struct Case {
    const char* what;
    std::uint64_t address;
    std::uint64_t size;
    BufferVerdict verdict;
  } cases[] = {
      {"a boot-services pool block", block_, 64, BufferVerdict::Accepted},
      {"the whole boot-services region, forbidden range included", boot.Base(), boot.Size(),
       BufferVerdict::Forbidden},
      {"size 0", block_, 0, BufferVerdict::EmptyBuffer},
      {"inside SMRAM", smram.Base() + 0x1000, 16, BufferVerdict::OverlapsSmram},
      {"the last byte of SMRAM", smram.Base() + smram.Size() - 1, 1, BufferVerdict::OverlapsSmram},
      {"straddling SMRAM's first byte", smram.Base() - 8, 16, BufferVerdict::OverlapsSmram},
      {"wrapping the address space", top - 7, 16, BufferVerdict::WrapsAddressSpace},
      {"ending at the top of the address space", top - 15, 16, BufferVerdict::OutsideBootMemory},
      // The regions may be mapped back to back; then the bytes behind boot memory are SMRAM.
      {"running past boot memory's end", boot.Base() + boot.Size() - 8, 16,
       smram.Contains(boot.Base() + boot.Size()) ? BufferVerdict::OverlapsSmram : BufferVerdict::OutsideBootMemory},
      {"starting below boot memory", boot.Base() - 8, 16,
       smram.Contains(boot.Base() - 1) ? BufferVerdict::OverlapsSmram : BufferVerdict::OutsideBootMemory},
      {"process memory outside the machine", reinterpret_cast<std::uint64_t>(stackBytes), 16,
       BufferVerdict::OutsideBootMemory},
      {"null", 0, 8, BufferVerdict::OutsideBootMemory},
      {"touching a forbidden range's last byte", block_ + 143, 8, BufferVerdict::Forbidden},
      {"covering a forbidden range", block_ + 100, 100, BufferVerdict::Forbidden},
      {"ending right before a forbidden range", block_ + 120, 8, BufferVerdict::Accepted},
      {"starting right behind it", block_ + 144, 8, BufferVerdict::Accepted},
  };
  for (const Case& c : cases) {
    const EFI_STATUS expected = c.verdict == BufferVerdict::Accepted ? EFI_SUCCESS : EFI_ACCESS_DENIED;
    EXPECT_EQ(ValidateViaTable(c.address, c.size), expected) << c.what;
    ASSERT_FALSE(platform_.Validation().Calls().empty());
    const BufferValidationCall& call = platform_.Validation().Calls().back();
    EXPECT_EQ(call.Verdict, c.verdict) << c.what;
    EXPECT_EQ(call.Address, c.address) << c.what;
    EXPECT_EQ(call.Size, c.size) << c.what;
  }
  EXPECT_EQ(platform_.Validation().Calls().size(), std::size(cases));
}

TEST_F(BufferValidationTest, PublishKnobOff_NotInTheSmmDatabase) {
  EFI_GUID guid = kSmmBufferValidationGuid;
  EXPECT_NE(platform_.Smm().Protocols().Find(guid), nullptr);
  EXPECT_TRUE(platform_.Smram().Contains(platform_.Validation().Protocol()));
  platform_.Config().PublishBufferValidation = false;
  Rebuild();
  VOID* p = nullptr;
  EXPECT_EQ(platform_.Smst()->SmmLocateProtocol(&guid, nullptr, &p), EFI_NOT_FOUND);
  EXPECT_FALSE(platform_.Validation().Installed());
}

TEST_F(BufferValidationTest, TamperAtValidation_RewritesAcceptedBuffersOnly) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(block_);
  std::memset(bytes, 0x11, 32);
  std::vector<std::uint64_t> seen;
  platform_.Validation().SetTamperAtValidation([&](std::uint8_t* buffer, std::uint64_t size) {
    seen.push_back(size);
    buffer[0] = 0xEE;
  });
  EXPECT_EQ(ValidateViaTable(block_, 32), EFI_SUCCESS);
  EXPECT_EQ(bytes[0], 0xEE) << "the caller already sees the rewritten byte";
  EXPECT_EQ(ValidateViaTable(platform_.Smram().Base(), 32), EFI_ACCESS_DENIED);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{32}));
}

TEST_F(BufferValidationTest, TamperAtSmmAllocation_RunsBeforeTheNthAllocationAfterEachValidation) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(block_);
  std::memset(bytes, 0, 16);
  int runs = 0;
  platform_.Validation().SetTamperAtSmmAllocation(2, [&](std::uint8_t* buffer, std::uint64_t size) {
    ++runs;
    EXPECT_EQ(size, 16u);
    buffer[8] = static_cast<std::uint8_t>(buffer[8] + 1);
  });
  VOID* early = SmmAllocate(8);  // before any validation: not counted
  ASSERT_EQ(ValidateViaTable(block_, 16), EFI_SUCCESS);
  VOID* first = SmmAllocate(8);
  EXPECT_EQ(bytes[8], 0) << "the first allocation after the check (the copy) sees the original";
  VOID* second = SmmAllocate(8);
  EXPECT_EQ(bytes[8], 1);
  VOID* third = SmmAllocate(8);
  EXPECT_EQ(runs, 1) << "once per validation";

  ASSERT_EQ(ValidateViaTable(block_, 16), EFI_SUCCESS);
  VOID* again[2] = {SmmAllocate(8), SmmAllocate(8)};
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(bytes[8], 2);
  for (VOID* p : {early, first, second, third, again[0], again[1]}) platform_.Smst()->SmmFreePool(p);
  EXPECT_EQ(platform_.Smram().LiveCount(AllocationKind::Pool), 0u);
}

}  // namespace
}  // namespace sim
