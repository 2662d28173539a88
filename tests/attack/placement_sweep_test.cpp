// Buffers at every placement around SMRAM, for both handlers, on machines
// whose boot-services memory lies right below or right above SMRAM. What the
// buffer-validation service refuses (anything touching SMRAM, wrapping the
// address space, empty) is ignored: SMRAM, the buffer and the stores stay as
// they were. What it accepts is served, the buffers right against SMRAM's
// edges included.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "attack/attack_machine.h"

namespace attack {
namespace {

// The bytes of every live SMRAM allocation.
Bytes SmramContents(const sim::Platform& platform) {
  Bytes all;
  for (const sim::Allocation& a : platform.Smram().LiveAllocations()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(a.Address);
    all.insert(all.end(), p, p + a.Size);
  }
  return all;
}

struct Placement {
  std::string What;
  std::uint64_t Address;  // 0: a null buffer
  std::uint64_t Size;
  bool NullSizePointer = false;
  std::size_t Written = 0;  // request bytes placed at Address (the rest is not ours to write)
};

class PlacementSweepTest : public ::testing::TestWithParam<sim::MemoryLayout> {
 protected:
  PlacementSweepTest() : platform(AttackConfig(GetParam())) {}
  void SetUp() override {
    ASSERT_EQ(platform.Boot(kDriver), EFI_SUCCESS);
    PrepareMachine(platform);
  }
  // Takes the page at address from a region for the test's own bytes.
  void Own(sim::MemoryRegion& region, std::uint64_t page) {
    std::uint64_t at = page;
    ASSERT_EQ(region.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS)
        << region.Name() << " page 0x" << std::hex << page;
  }

  void Sweep(const EFI_GUID& handler, const Bytes& request, EFI_STATUS servedStatus,
             std::size_t statusAt) {
    sim::MemoryRegion& smram = platform.Smram();
    sim::MemoryRegion& boot = platform.BootMemory();
    const std::uint64_t s = smram.Base(), e = smram.Base() + smram.Size();
    const bool below = GetParam() == sim::MemoryLayout::BootBelowSmram;
    const std::uint64_t r = request.size();
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t inBoot = 0;
    ASSERT_EQ(boot.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &inBoot), EFI_SUCCESS);
    void* inSmram = nullptr;
    ASSERT_EQ(smram.AllocatePool(EfiRuntimeServicesData, r, &inSmram), EFI_SUCCESS);
    Own(smram, e - 4096);
    if (below) Own(boot, s - 4096);
    else {
      // The platform holds the page against SMRAM's end for such a buffer.
      ASSERT_EQ(boot.FreePages(e, 1), EFI_SUCCESS);
      Own(boot, e);
    }

    std::vector<Placement> rows = {
        {"in boot-services memory", inBoot, r, false, r},
        {"wholly inside SMRAM", reinterpret_cast<std::uint64_t>(inSmram), r, false, r},
        {"over SMRAM's upper edge", e - 16, r, false, below ? 16 : r},
        {"wrapping the address space", top - 15, r, false, 0},
        {"a size that wraps from boot-services memory", inBoot, top - inBoot + 9, false, r},
        {"size 0", inBoot, 0, false, r},
        {"a null buffer", 0, r, false, 0},
        {"no size word", inBoot, r, true, r},
        {"smaller than the fixed part", inBoot, r - 1, false, r},
    };
    if (below) {
      rows.push_back({"over SMRAM's lower edge", s - 16, r, false, 16});
      rows.push_back({"right below SMRAM", s - r, r, false, r});
      rows.push_back({"one byte into SMRAM from below", s - r + 1, r, false, r - 1});
    } else {
      rows.push_back({"right above SMRAM", e, r, false, r});
      rows.push_back({"starting at SMRAM's last byte", e - 1, r, false, r});
    }

    for (const Placement& p : rows) {
      SCOPED_TRACE(p.What);
      auto* bytes = reinterpret_cast<std::uint8_t*>(p.Address);
      if (p.Written != 0) std::memcpy(bytes, request.data(), p.Written);
      const Bytes placed = p.Written != 0 ? Bytes(bytes, bytes + p.Written) : Bytes{};
      const Bytes smramBefore = SmramContents(platform);
      const MachineState stateBefore = Snapshot(platform);
      platform.Validation().ClearCalls();
      UINTN size = p.Size;
      const EFI_STATUS smi = platform.RaiseSmi(handler, bytes, p.NullSizePointer ? nullptr : &size);
      (void)smi;
      const auto& calls = platform.Validation().Calls();
      const bool accepted = !calls.empty() && calls.back().Verdict == sim::BufferVerdict::Accepted;
      EXPECT_LE(calls.size(), 1u);
      if (!calls.empty()) {
        // The handler asks about exactly the buffer it was handed.
        EXPECT_EQ(calls.back().Address, p.Address);
        EXPECT_EQ(calls.back().Size, p.Size);
      }
      const bool touchesSmram = p.Size != 0 && p.Address != 0 && p.Address < e && p.Address + (p.Size - 1) >= s &&
                                p.Size - 1 <= top - p.Address;
      if (touchesSmram) {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls.back().Verdict, sim::BufferVerdict::OverlapsSmram);
      }
      const bool full = p.Size == r && p.Address != 0 && !p.NullSizePointer;
      if (accepted && full) {
        EXPECT_EQ(ReadU64(bytes + statusAt), servedStatus) << "served";
      } else if (!accepted || p.Size < 8) {
        // Ignored: nothing written, nothing in SMRAM or the stores changed.
        if (p.Written != 0) {
          EXPECT_EQ(Bytes(bytes, bytes + p.Written), placed);
        }
        EXPECT_TRUE(SmramContents(platform) == smramBefore) << "SMRAM changed";
        EXPECT_TRUE(Snapshot(platform) == stateBefore) << "machine state changed";
      }
      if (p.What.rfind("right ", 0) == 0) {
        EXPECT_TRUE(accepted) << "a buffer against SMRAM's edge is outside it";
      }
    }
  }

  sim::Platform platform;
};

TEST_P(PlacementSweepTest, VariableBuffer_RefusedPlacementsIgnoredOthersServed) {
  Sweep(sim::kVariableCommGuid, sim::EncodeQueryInfo(kNvBsRt), EFI_SUCCESS, 0);
}

TEST_P(PlacementSweepTest, PolicyBuffer_RefusedPlacementsIgnoredOthersServed) {
  Sweep(sim::kPolicySmiGuid, sim::EncodePolicyRequest(sim::vcpc::kIsEnabled, {0xEE}), EFI_SUCCESS,
        sim::vcpc::kResultAt);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PlacementSweepTest,
                         ::testing::Values(sim::MemoryLayout::BootBelowSmram, sim::MemoryLayout::BootAboveSmram),
                         [](const auto& info) {
                           return info.param == sim::MemoryLayout::BootBelowSmram ? std::string("BootBelowSmram")
                                                                                  : std::string("BootAboveSmram");
                         });

}  // namespace
}  // namespace attack
