// A simulated machine whose flash holds the non-volatile store in one or two
// areas, booted and opened as start-up opens it (OpenMainStore: area choice,
// defaults, StoreTable), with a scratch pool and a name index: the common
// part of the fixtures that drive the store layers below the services.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "startup/driver_state.h"
#include "core/smm_environment.h"
#include "flash/defaults.h"
#include "flash/flash_interface.h"
#include "flash/flash_store.h"
#include "flash/scratch_pool.h"
#include "sim/platform.h"
#include "store/name_index.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"
#include "support/store_contents.h"
#include "support/smm_entry.h"

namespace store_model {

inline constexpr UINT64 kMachineArea = 0x10000;
inline constexpr UINT64 kMachineFlashBase = sim::kDefaultFlashBase;

struct MachineOptions {
  bool TwoAreas = true;
  UINT32 ConfigFlags = 0;
  std::vector<sim::FirmwareVolumeConfig> Volumes;
  UINT64 AreaSize = kMachineArea;
};

class StoreMachine {
 public:
  explicit StoreMachine(Bytes flash, const MachineOptions& options = {})
      : platform_(Config(options), std::move(flash)) {}

  static sim::PlatformConfig Config(const MachineOptions& options) {
    sim::PlatformConfig c;
    c.SmramSize = 4 * sim::kMiB;
    c.BootMemorySize = 2 * sim::kMiB;
    c.Store.MainAreaAddress = kMachineFlashBase;
    c.Store.BackupAreaAddress = options.TwoAreas ? kMachineFlashBase + options.AreaSize : 0;
    c.Store.AreaSize = static_cast<std::uint32_t>(options.AreaSize);
    c.Store.ConfigFlags = options.ConfigFlags;
    c.FirmwareVolumes = options.Volumes;
    return c;
  }

  VariableStore* Main() { return gStores.MainStore; }
  sim::Platform& Platform() { return platform_; }
  sim::NorFlash& Flash() { return platform_.Flash(); }
  const NvStoreDescriptor& Descriptor() const { return descriptor_; }
  UINT64 AreaA() const { return kMachineFlashBase; }
  UINT64 AreaB() const { return kMachineFlashBase + platform_.Config().Store.AreaSize; }

  static ::testing::AssertionResult Holds(const VariableStore* store, const Contents& expected) {
    std::string problems;
    Contents actual = ReadContents(store, &problems);
    if (!problems.empty()) return ::testing::AssertionFailure() << problems;
    if (actual != expected)
      return ::testing::AssertionFailure() << "store holds:\n" << Describe(actual) << "expected:\n" << Describe(expected);
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult ShadowMatchesFlash() {
    const UINT8* flash = platform_.Flash().Bytes().data() + (gFlashStore.MainArea - kMachineFlashBase);
    for (UINTN i = 0; i < Main()->Size; ++i)
      if (Main()->Begin[i] != flash[i])
        return ::testing::AssertionFailure() << "shadow differs from flash at offset 0x" << std::hex << i;
    return ::testing::AssertionSuccess();
  }
  // No flash contract violations, no memory faults, every scratch buffer back.
  ::testing::AssertionResult Clean() {
    if (!platform_.Flash().Violations().empty())
      return ::testing::AssertionFailure() << sim::DescribeViolations(platform_.Flash().Violations());
    if (!platform_.MemoryFaults().empty()) return ::testing::AssertionFailure() << "memory faults";
    if (gScratchPool.InUse != 0)
      return ::testing::AssertionFailure() << "scratch buffers still taken: 0x" << std::hex << int(gScratchPool.InUse);
    return ::testing::AssertionSuccess();
  }
  std::uint64_t DeviceWrites() {
    const sim::FlashCounters& c = platform_.Flash().Counters();
    return c.CallsOf(sim::FlashOp::Program) + c.CallsOf(sim::FlashOp::Erase);
  }

 protected:
  // Boots (power returns over whatever the array holds), gives the driver a
  // scratch pool and opens the main store as start-up does; the descriptor
  // handed to OpenMainStore is kept.
  ::testing::AssertionResult BootAndOpenMainStore() {
    EFI_STATUS status = platform_.Boot({Entry, ResetDriverState});
    if (status != EFI_SUCCESS) return ::testing::AssertionFailure() << "boot: 0x" << std::hex << status;
    const UINT64 area = platform_.Config().Store.AreaSize;
    UINT8* pool = AllocateSmramPages(3 * area);
    if (pool == nullptr) return ::testing::AssertionFailure() << "no SMRAM for the scratch pool";
    SetScratchPool(pool, static_cast<UINT32>(3 * area));
    const sim::StoreLayout& layout = platform_.Config().Store;
    descriptor_ = NvStoreDescriptor{layout.MainAreaAddress, layout.BackupAreaAddress, layout.AreaSize, 0,
                                    layout.ConfigFlags};
    status = OpenMainStore(&descriptor_);
    if (status != EFI_SUCCESS) return ::testing::AssertionFailure() << "open: 0x" << std::hex << status;
    if (gStores.MainStore == nullptr) return ::testing::AssertionFailure() << "no main store";
    return ::testing::AssertionSuccess();
  }
  // The name index over every store open so far.
  static ::testing::AssertionResult BuildNameIndex() {
    UINT8* nodes = AllocateSmramPages(NameIndexPoolSize);
    if (nodes == nullptr) return ::testing::AssertionFailure() << "no SMRAM for the name index";
    SetNameIndexPool(nodes, NameIndexPoolSize);
    RebuildNameIndex();
    return ::testing::AssertionSuccess();
  }

  sim::Platform platform_;
  NvStoreDescriptor descriptor_{};

 private:
  static EFI_STATUS EFIAPI Entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
    return store_model::EnvironmentOnlyEntry(image, st);
  }
};

}  // namespace store_model
