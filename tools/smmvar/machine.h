// One boot of the simulated board over a flash image: the platform built from
// the image's layout (the NvStoreHob), the defaults file in a firmware
// volume, the injected power cut or flash fault, the driver's entry point,
// and the requests the OS would send through the communication buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/boot_time/comm_client.h"
#include "sim/platform.h"
#include "sim/boot_time/policy_client.h"
#include "tools/smmvar/flash_layout.h"

namespace smmvar {

struct FaultPlan {
  // Power is lost once this many program/erase operations of the run have
  // completed (0: before the first one).
  std::optional<std::uint64_t> CutPowerAfter;
  // The operation after them is torn instead of not started.
  bool TornCut = false;
  std::uint64_t Seed = 0;
  // This program/erase operation of the run fails (1 is the first).
  std::optional<std::uint64_t> FailFlashOp;
};

struct BootPlan {
  std::vector<std::uint8_t> Image;
  FlashLayout Layout;
  std::vector<std::uint8_t> DefaultsFile;
  std::uint32_t ConfigFlags = 0;
  FaultPlan Faults;
  // GUID extension HOBs the boot phase leaves for this boot (import).
  std::vector<sim::GuidHob> ExtraHobs;
};

// What a GetVariable through the buffer gave.
struct VariableRead {
  EFI_STATUS Status = EFI_NOT_STARTED;
  bool Answered = false;
  std::uint32_t Attributes = 0;
  std::vector<std::uint8_t> Data;
};

struct StorageInfo {
  EFI_STATUS Status = EFI_NOT_STARTED;
  bool Answered = false;
  std::uint64_t MaximumStorage = 0;
  std::uint64_t RemainingStorage = 0;
  std::uint64_t MaximumVariableSize = 0;
};

struct NextName {
  EFI_STATUS Status = EFI_NOT_STARTED;
  bool Answered = false;
};

class Machine {
 public:
  Machine(BootPlan plan, const sim::DriverImage& driver);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Runs the driver's entry point; its status.
  EFI_STATUS Boot();

  // --- What the OS can do ------------------------------------------------------------
  VariableRead Get(const std::u16string& name, const EFI_GUID& guid);
  // *name / *guid: the previous variable in, the next one out.
  NextName Next(std::u16string* name, EFI_GUID* guid);
  sim::CommReply Set(const std::u16string& name, const EFI_GUID& guid, std::uint32_t attributes,
                     const std::vector<std::uint8_t>& data);
  StorageInfo Query(std::uint32_t attributes);
  // The variable property in force for the variable (command 8).
  sim::CommReply GetProperty(const std::u16string& name, const EFI_GUID& guid, sim::CommVariableProperty* property);
  // The registered policies, through the policy buffer's dump; false when
  // the driver did not answer it or the records do not parse.
  bool DumpPolicies(std::vector<sim::PolicySpec>* policies);
  // The platform's events from the end of its configuration to the OS, in a
  // board's order: SMM ready-to-lock, the end of the pre-boot phase,
  // ExitBootServices' event group and the SMM protocol that marks it for the
  // setup variables, then the boot-time half's exit-boot-services notice
  // through the communication buffer (whose answer this is) and its arming
  // of the NV lock's filter (command 6). *failed names the platform event or
  // notice that failed, if one did.
  sim::CommReply EnterRuntime(std::string* failed);

  // --- The hardware ------------------------------------------------------------------
  bool PowerLost() const;
  // Program/erase operations that reached the flash in this run.
  std::uint64_t FlashOperations() const;
  // Block erases in this run: a compaction, a fresh area, or the driver
  // erasing a superseded area ahead of the next compaction.
  std::uint64_t FlashErases() const;
  // What tells a compaction apart: on two areas it switches areas (it may
  // erase nothing, and a plain write may erase a block of the superseded
  // area); a single area it erases in place, which no plain write does.
  struct CompactionMark {
    std::uint64_t Erases;
    std::uint64_t Area;
  };
  CompactionMark MarkCompaction() const { return {FlashErases(), CurrentAreaOffset()}; }
  bool CompactedSince(const CompactionMark& before) const {
    return plan_.Layout.BackupOffset ? CurrentAreaOffset() != before.Area : FlashErases() != before.Erases;
  }
  // Bytes that programs applied to the array in this run.
  std::uint64_t FlashBytesProgrammed() const;
  // The flash array as it is (frozen at the cut after a power loss).
  std::span<const std::uint8_t> Flash() const;
  const FlashLayout& Layout() const { return plan_.Layout; }
  // The area in use, by its state bytes, and its bytes.
  std::uint64_t CurrentAreaOffset() const;
  std::span<const std::uint8_t> CurrentArea() const;
  // Contract violations the flash saw (a driver bug), one line each.
  std::string FlashViolations() const;
  // The board itself, for its other SMM drivers (the flash-update driver).
  sim::Platform& Board() { return *platform_; }

 private:
  BootPlan plan_;
  sim::DriverImage driver_;
  std::unique_ptr<sim::Platform> platform_;
  std::unique_ptr<sim::CommClient> client_;
};

}  // namespace smmvar
