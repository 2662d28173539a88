// The booted machine the buffer targets send their requests to. It is booted
// once over the pristine flash and snapshotted (sim::Platform::TakeSnapshot:
// memory, flash, every simulated component, the driver's module state);
// after each input the snapshot is restored, which copies back only the
// pages and flash blocks the input changed. Every input therefore
// starts from the same state as after a fresh boot over the pristine flash,
// as if it ran alone, at a fraction of a boot's cost.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_images.h"
#include "fuzz/fuzz_inputs.h"
#include "sim/platform.h"
#include "startup/driver_entry.h"
#include "startup/driver_state.h"

namespace fuzzin {

inline constexpr sim::DriverImage kDriver{DriverEntry, ResetDriverState, DriverStateSize, SaveDriverState,
                                          RestoreDriverState};

// The refusals a service gives before it changes anything (the targets use
// them to tell which inputs changed the machine; FUZZ_MACHINE_STATS counts).
inline bool RefusedUnchanged(EFI_STATUS status) {
  return status == EFI_INVALID_PARAMETER || status == EFI_NOT_FOUND || status == EFI_WRITE_PROTECTED ||
         status == EFI_ACCESS_DENIED || status == EFI_UNSUPPORTED || status == EFI_BUFFER_TOO_SMALL ||
         status == EFI_SECURITY_VIOLATION || status == EFI_ALREADY_STARTED;
}

class KeptMachine {
 public:
  // Every input starts from a boot over flash (the typical store by default).
  explicit KeptMachine(Bytes flash = TypicalFlash()) {
    sim::PlatformConfig config = MachineConfig(true, 0);
    config.FirmwareVolumes.push_back(sim::DefaultsVolume(sim::BuiltInDefaultsFile()));
    platform_ = std::make_unique<sim::Platform>(config, std::move(flash));
    const EFI_STATUS status = platform_->Boot(kDriver);
    FUZZ_CHECK(status == EFI_SUCCESS, "the driver does not start on the pristine flash");
    platform_->TakeSnapshot(kDriver);
  }

  // One input's use of the machine: it finds the machine as snapshotted after
  // the boot, and the snapshot is restored when the input ends, so that what
  // the input allocated in the simulator is freed within its own run (the
  // fuzzer's leak check counts per run).
  class Input {
   public:
    explicit Input(KeptMachine& machine) : machine_(machine) { ++machine_.inputs_; }
    ~Input() { machine_.Restore(); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    sim::Platform& Platform() { return *machine_.platform_; }

   private:
    KeptMachine& machine_;
  };
  Input Begin() { return Input(*this); }

  // The current input answered a request that may change persistent state.
  void Changed() { ++changed_; }
  std::uint64_t Inputs() const { return inputs_; }
  std::uint64_t ChangedInputs() const { return changed_; }
  // Memory pages and flash blocks copied back per input, on average.
  double PagesPerInput() const { return inputs_ == 0 ? 0 : static_cast<double>(pages_) / inputs_; }
  double BlocksPerInput() const { return inputs_ == 0 ? 0 : static_cast<double>(blocks_) / inputs_; }

 private:
  void Restore() {
    pages_ += platform_->Smram().ChangedPages() + platform_->BootMemory().ChangedPages();
    blocks_ += platform_->Flash().ChangedBlocks();
    platform_->RestoreSnapshot();
  }

  std::unique_ptr<sim::Platform> platform_;
  std::uint64_t inputs_ = 0;
  std::uint64_t changed_ = 0;
  std::uint64_t pages_ = 0;
  std::uint64_t blocks_ = 0;
};

// FUZZ_MACHINE_STATS=1 prints at exit how many inputs there were, how many
// answered a state-changing request (all start from the snapshot) and what
// the restores copied.
inline KeptMachine& TheKeptMachine() {
  static KeptMachine* machine = [] {
    auto* m = new KeptMachine();
    if (std::getenv("FUZZ_MACHINE_STATS") != nullptr) {
      static KeptMachine* stats = m;
      std::atexit([] {
        std::fprintf(stderr,
                     "kept machine: %llu inputs, %llu changed state, 1 boot; per input %.1f pages and %.1f flash "
                     "blocks copied back\n",
                     static_cast<unsigned long long>(stats->Inputs()),
                     static_cast<unsigned long long>(stats->ChangedInputs()), stats->PagesPerInput(),
                     stats->BlocksPerInput());
      });
    }
    return m;
  }();
  return *machine;
}

}  // namespace fuzzin
