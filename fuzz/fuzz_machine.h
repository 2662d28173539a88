// The booted machine the buffer targets send their requests to, kept from
// one input to the next. A boot costs far more than the requests of an input,
// so the machine is booted again only when the previous input may have left
// something behind: a request that changes state was answered (the target
// says so), or the fingerprint of the persistent state taken after the boot
// no longer matches (the flash was programmed or erased, an SMRAM or
// boot-services block is still live, a module flag, the store table or the
// policy table moved). Every input therefore starts from the same state as
// after a fresh boot over the pristine flash, as if it ran alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "startup/driver_entry.h"
#include "startup/driver_state.h"
#include "core/module_flags.h"
#include "fuzz/fuzz_images.h"
#include "fuzz/fuzz_inputs.h"
#include "policy/variable_policy.h"
#include "sim/platform.h"
#include "store/store_table.h"

namespace fuzzin {

inline constexpr sim::DriverImage kDriver{DriverEntry, ResetDriverState};

// The refusals a service gives before it changes anything: after one of them
// the fingerprint alone decides whether the machine must boot again.
inline bool RefusedUnchanged(EFI_STATUS status) {
  return status == EFI_INVALID_PARAMETER || status == EFI_NOT_FOUND || status == EFI_WRITE_PROTECTED ||
         status == EFI_ACCESS_DENIED || status == EFI_UNSUPPORTED || status == EFI_BUFFER_TOO_SMALL ||
         status == EFI_SECURITY_VIOLATION || status == EFI_ALREADY_STARTED;
}

class KeptMachine {
 public:
  // Every input starts from a boot over flash (the typical store by default).
  explicit KeptMachine(Bytes flash = TypicalFlash()) : flash_(std::move(flash)) {
    // Boots reuse the memory of the previous machine instead of faulting in
    // fresh pages (a boot is the dominant cost of an input).
    sim::MemoryRegion::ReuseMappings(true);
    config_ = MachineConfig(true, 0);
    config_.FirmwareVolumes.push_back(sim::DefaultsVolume(sim::BuiltInDefaultsFile()));
    platform_ = std::make_unique<sim::Platform>(config_, flash_);
  }

  // The machine in its state after a boot over the pristine flash.
  sim::Platform& Ready() {
    ++inputs_;
    if (!dirty_ && !(Take() == pristine_) && std::getenv("FUZZ_MACHINE_DEBUG") != nullptr) {
      const Fingerprint f = Take();
      std::fprintf(stderr, "fingerprint moved: flash %d smram %d/%d/%d boot %d/%d flags %d stores %d policy %d\n",
                   f.FlashMutations != pristine_.FlashMutations, f.SmramPool != pristine_.SmramPool,
                   f.SmramPoolBytes != pristine_.SmramPoolBytes, f.SmramPages != pristine_.SmramPages,
                   f.BootPool != pristine_.BootPool, f.BootPages != pristine_.BootPages,
                   std::memcmp(&f.Flags, &pristine_.Flags, sizeof f.Flags) != 0,
                   std::memcmp(&f.Stores, &pristine_.Stores, sizeof f.Stores) != 0,
                   f.PolicyUsed != pristine_.PolicyUsed);
    }
    if (dirty_ || !(Take() == pristine_)) Reboot();
    return *platform_;
  }
  // The current input answered a request that may change persistent state.
  void Changed() { dirty_ = true; }
  std::uint64_t Boots() const { return boots_; }
  std::uint64_t Inputs() const { return inputs_; }

 private:
  struct Fingerprint {
    std::uint64_t FlashMutations = 0;
    bool FlashWritable = false;
    std::uint64_t SmramPool = 0, SmramPoolBytes = 0, SmramPages = 0;
    std::uint64_t BootPool = 0, BootPages = 0;
    std::size_t Faults = 0;
    ModuleFlags Flags{};
    StoreTableState Stores{};
    UINT32 PolicyUsed = 0, PolicyRecords = 0;
    UINT8 PolicyLocked = 0, DumpInProgress = 0;
    const UINT8* DumpSnapshot = nullptr;

    bool operator==(const Fingerprint& o) const {
      return FlashMutations == o.FlashMutations && FlashWritable == o.FlashWritable && SmramPool == o.SmramPool &&
             SmramPoolBytes == o.SmramPoolBytes && SmramPages == o.SmramPages && BootPool == o.BootPool &&
             BootPages == o.BootPages && Faults == o.Faults && std::memcmp(&Flags, &o.Flags, sizeof Flags) == 0 &&
             std::memcmp(&Stores, &o.Stores, sizeof Stores) == 0 && PolicyUsed == o.PolicyUsed &&
             PolicyRecords == o.PolicyRecords && PolicyLocked == o.PolicyLocked &&
             DumpInProgress == o.DumpInProgress && DumpSnapshot == o.DumpSnapshot;
    }
  };

  Fingerprint Take() const {
    sim::Platform& p = *platform_;
    Fingerprint f;
    f.FlashMutations = p.Flash().MutationCount();
    f.FlashWritable = p.Flash().WritesEnabled() || p.Flash().PowerLost();
    f.SmramPool = p.Smram().LiveCount(sim::AllocationKind::Pool);
    f.SmramPoolBytes = p.Smram().LiveBytes(sim::AllocationKind::Pool);
    f.SmramPages = p.Smram().LiveBytes(sim::AllocationKind::Pages);
    f.BootPool = p.BootMemory().LiveBytes(sim::AllocationKind::Pool);
    f.BootPages = p.BootMemory().LiveBytes(sim::AllocationKind::Pages);
    f.Faults = p.Smram().Faults().size() + p.BootMemory().Faults().size();
    // Copied bytewise: the padding of the records takes part in the compare.
    std::memcpy(&f.Flags, &gFlags, sizeof f.Flags);
    std::memcpy(&f.Stores, &gStores, sizeof f.Stores);
    f.PolicyUsed = gPolicy.UsedSize;
    f.PolicyRecords = gPolicy.RecordCount;
    f.PolicyLocked = gPolicy.InterfaceLocked;
    f.DumpInProgress = gPolicy.DumpInProgress;
    f.DumpSnapshot = gPolicy.DumpSnapshot;
    return f;
  }

  void Reboot() {
    // The flash's bytes are put back in place when it was written; a part
    // left writable or without power is replaced whole.
    sim::NorFlash& part = platform_->Flash();
    if (part.WritesEnabled() || part.PowerLost() || part.Size() != flash_.size()) {
      platform_->ReplaceFlash(flash_);
    } else if (part.MutationCount() != mutationsBeforeBoot_) {
      std::memcpy(part.MutableBytes().data(), flash_.data(), flash_.size());
    }
    // Counted before the boot: the boot itself may write, and the next boot
    // starts over the pristine bytes again.
    mutationsBeforeBoot_ = platform_->Flash().MutationCount();
    const EFI_STATUS status = platform_->Boot(kDriver);
    FUZZ_CHECK(status == EFI_SUCCESS, "the driver does not start on the pristine flash");
    ++boots_;
    pristine_ = Take();
    dirty_ = false;
  }

  Bytes flash_;
  sim::PlatformConfig config_;
  std::unique_ptr<sim::Platform> platform_;
  Fingerprint pristine_;
  std::uint64_t mutationsBeforeBoot_ = ~std::uint64_t{0};
  std::uint64_t boots_ = 0;
  std::uint64_t inputs_ = 0;
  bool dirty_ = true;
};

// FUZZ_MACHINE_STATS=1 prints at exit how many inputs needed a boot.
inline KeptMachine& TheKeptMachine() {
  static KeptMachine* machine = [] {
    auto* m = new KeptMachine();
    if (std::getenv("FUZZ_MACHINE_STATS") != nullptr) {
      static KeptMachine* stats = m;
      std::atexit([] {
        std::fprintf(stderr, "kept machine: %llu inputs, %llu boots\n",
                     static_cast<unsigned long long>(stats->Inputs()), static_cast<unsigned long long>(stats->Boots()));
      });
    }
    return m;
  }();
  return *machine;
}

}  // namespace fuzzin
