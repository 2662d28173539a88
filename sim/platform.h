// One simulated machine that the driver boots on: SMRAM and boot-services
// memory, the SMM core, boot, runtime and DXE services, SMM Base2/Access2,
// the status-code protocols, the HOB list, the boot-time half of the variable
// service, the flash part with its device service, the firmware volumes, the
// buffer-validation service, and the I/O port bus with the board's
// configuration chip.
//
// Boot() builds the machine fresh (new memory, tables, databases, HOB list,
// a boot-time half that reads the flash anew) over the same flash array,
// restores the driver's load state and runs its entry point. The flash part
// and the port bus are hardware: they persist from boot to boot; a flash that
// lost power gets it back at the next boot.
//
// The firmware services reach their objects through static pointers, so only
// one Platform may be live at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/core/boot_services.h"
#include "sim/core/current_machine.h"
#include "sim/boot_time/boot_time_half.h"
#include "sim/peers/buffer_validation.h"
#include "sim/machine/cmos.h"
#include "sim/peers/config_chip.h"
#include "sim/core/dxe_services.h"
#include "sim/peers/firmware_volume_service.h"
#include "sim/flash/flash_device_service.h"
#include "sim/flash/nor_flash.h"
#include "sim/core/hob_builder.h"
#include "sim/machine/memory_region.h"
#include "sim/machine/port_bus.h"
#include "sim/peers/secure_boot_board.h"
#include "sim/peers/signature_service.h"
#include "sim/peers/setup_item_service.h"
#include "sim/core/smm_access.h"
#include "sim/core/smm_core.h"
#include "sim/core/status_codes.h"

namespace sim {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kDefaultAreaSize = 0x40000;
inline constexpr std::uint64_t kDefaultFlashSize = 0x100000;
inline constexpr EFI_GUID kSmmReadyToLockProtocolGuid = MakeGuid("47B7FA8C-F4BD-4AF6-8200-333086F0D2C8");
inline constexpr EFI_GUID kSetupLockProtocolGuid = MakeGuid("296EB418-C4C8-4E05-AB59-39E8AF56F00A");

// Where the non-volatile store lies in flash, as the NvStoreHob tells it.
struct StoreLayout {
  std::uint64_t MainAreaAddress = kDefaultFlashBase;
  std::uint64_t BackupAreaAddress = kDefaultFlashBase + kDefaultAreaSize;  // 0: one area
  std::uint32_t AreaSize = kDefaultAreaSize;
  std::uint32_t ConfigFlags = 0;
  bool operator==(const StoreLayout&) const = default;
};

struct GuidHob {
  EFI_GUID Name;
  std::vector<std::uint8_t> Data;
  bool operator==(const GuidHob&) const = default;
};

// Where the machine's two memory blocks lie in the host's address space.
enum class MemoryLayout {
  Apart,           // wherever the host maps them
  BootBelowSmram,  // boot-services memory ends where SMRAM begins
  BootAboveSmram,  // boot-services memory begins where SMRAM ends; the platform holds its first page
};

struct PlatformConfig {
  std::uint64_t SmramSize = 32 * kMiB;
  std::uint64_t BootMemorySize = 32 * kMiB;
  MemoryLayout Layout = MemoryLayout::Apart;
  // With a back-to-back layout: the first byte of the lower block (page
  // aligned; 0: wherever the host has room for both).
  std::uint64_t LayoutBase = 0;
  // The flash part; used when the platform builds it (not when one is given).
  std::uint64_t FlashBase = kDefaultFlashBase;
  std::uint64_t FlashSize = kDefaultFlashSize;
  StoreLayout Store;
  bool PublishNvStoreHob = true;
  std::vector<GuidHob> ExtraHobs;                   // after the NvStoreHob, in order
  std::vector<std::vector<std::uint8_t>> RawHobs;   // whole HOBs, after the GUID HOBs
  bool PublishHobList = true;
  bool PublishDxeServices = true;
  bool SmmStatusCode = true;
  bool RuntimeStatusCode = true;
  bool SmmRuntimeServicesTable = true;
  bool PublishFlashDevice = true;
  SmmAccessConfig Smm;
  BootTimeHalfConfig BootTimeHalf;
  // One FV2 handle per entry, installed in this order (none by default).
  std::vector<FirmwareVolumeConfig> FirmwareVolumes;
  bool PublishBufferValidation = true;
  // The board's setup-item service in the SMM configuration table (it is
  // built either way; a test may publish it later).
  bool PublishSetupItemService = false;
  // The configuration chip on 0x2E/0x2F and the recorder on 0xED.
  bool AttachBoardChip = true;
  // The battery-backed CMOS on 0x70/0x71.
  bool AttachCmos = true;
  // "SecureBootSetup", the signature service and the mode variables.
  SecureBootBoardConfig SecureBoot;
  bool operator==(const PlatformConfig&) const = default;
};

// The driver as the platform loads it. The simulator never links driver
// symbols: the test or tool passes them in.
struct DriverImage {
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  void (*ResetState)() = nullptr;
  // The driver's whole module state, saved and put back byte for byte (the
  // machine snapshots need them; a plain boot does not).
  UINTN (*StateSize)() = nullptr;
  EFI_STATUS (*SaveState)(VOID* buffer, UINTN size) = nullptr;
  EFI_STATUS (*RestoreState)(const VOID* buffer, UINTN size) = nullptr;
};

// The loaded-image protocol on the image handle.
inline constexpr EFI_GUID kLoadedImageProtocolGuid = MakeGuid("5B1B31A1-9562-11D2-8E3F-00A0C969723B");
struct LoadedImage {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID* Unload;
};
static_assert(sizeof(LoadedImage) == 96);

class Platform : public CurrentMachine {
 public:
  // A blank flash part of config.FlashSize at config.FlashBase.
  explicit Platform(PlatformConfig config = {});
  // A flash part holding these bytes (an image file, or a frozen array).
  Platform(PlatformConfig config, std::vector<std::uint8_t> flashContents);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  static Platform* Active() { return active_; }

  // Builds the machine fresh, runs the hook, restores the driver's load state
  // and calls its entry point with the image handle and the system table.
  // Returns the entry point's status.
  EFI_STATUS Boot(const DriverImage& image);
  // Builds the machine fresh without running a driver (machine tests, tools).
  void BuildMachine();
  // Tears the machine down; the flash part and the port bus stay.
  void Shutdown();
  bool HasMachine() const { return machine_ != nullptr; }
  std::size_t BootCount() const { return bootCount_; }
  EFI_STATUS LastStatus() const { return lastStatus_; }
  // Runs after the machine is built and before the driver's state is reset
  // and its entry point runs (to adjust the machine for one boot).
  void SetBeforeEntry(std::function<void(Platform&)> hook) { beforeEntry_ = std::move(hook); }

  // Read at every build; changes take effect at the next one.
  PlatformConfig& Config() { return config_; }
  const PlatformConfig& Config() const { return config_; }

  // --- Hardware (persists across boots) -----------------------------------------
  NorFlash& Flash() { return *flash_; }
  PortBus& Ports() { return ports_; }
  // Put back to their power-on state at each build.
  ConfigChip& Chip() { return chip_; }
  PortRecorder& PostPort() { return postPort_; }
  // Keeps its registers from boot to boot.
  Cmos& CmosChip() { return cmos_; }
  // A new flash part over these bytes (e.g. a snapshot), for the next boot.
  void ReplaceFlash(std::vector<std::uint8_t> contents);

  // --- The machine of the current boot (asserts that one is built) ------------------
  MemoryRegion& Smram() const;
  MemoryRegion& BootMemory() const;
  SmmCore& Smm() const;
  BootServices& Uefi() const override;
  DxeServices& Dxe() const;
  StatusCodes& Codes() const;
  SmmAccess& Access() const;
  BootTimeHalf& BootHalf() const;
  FlashDeviceService& FlashService() const;
  FirmwareVolumeService& Volumes() const;
  // Present also when it was not published (then it is not in the database).
  BufferValidation& Validation() const;
  // Present also when it was not installed at boot.
  SignatureService& Signatures() const;
  // What the board's boot-time side published after the driver started
  // (empty when it did not run).
  const std::optional<SecureBootModeReport>& ModeReport() const;
  SetupItemService& SetupItems() const;
  EFI_SYSTEM_TABLE* SystemTable() const;
  EFI_SMM_SYSTEM_TABLE2* Smst() const override;
  EFI_HANDLE ImageHandle() const;
  // The HOB list in boot-services memory (none when it was not published).
  void* HobList() const;

  // --- Snapshots ---------------------------------------------------------------------
  // Keeps the whole machine of this boot as it is now: both memory blocks
  // (bytes and allocators), the flash part (array, power, counters, fault and
  // cut plans), every simulated component (tables, databases, events,
  // handlers, the boot-time half's state, call logs), the chip, the recorder,
  // the CMOS and the port bus, the platform's own counters, and the driver's
  // module state through the image's SaveState. RestoreSnapshot puts all of
  // it back, copying only the memory pages and flash blocks that changed, so
  // that what follows runs exactly as after the snapshot. A boot, a
  // BuildMachine, a Shutdown or ReplaceFlash ends the snapshot (the machine
  // it describes is gone). Asserts on a driver image without state saving.
  void TakeSnapshot(const DriverImage& image);
  // Asserts that a snapshot of this machine is kept.
  void RestoreSnapshot();
  bool HasSnapshot() const { return snapshot_ != nullptr; }
  void DropSnapshot();

  // --- Conveniences ------------------------------------------------------------------
  // An SMI for the GUID with the buffer handed to its handlers.
  EFI_STATUS RaiseSmi(const EFI_GUID& guid, void* commBuffer, UINTN* commBufferSize) override;
  // The faults of both memory regions.
  std::vector<MemoryFault> MemoryFaults() const;

  // --- Platform events -----------------------------------------------------------------
  // The SMM ready-to-lock protocol, installed in the SMM database as the
  // platform does at the end of its configuration phase.
  EFI_STATUS SignalReadyToLock();
  // ExitBootServices' event group; returns the number of notify functions run.
  std::size_t SignalExitBootServices();
  // The SMM protocol that marks the end of the boot services for the setup
  // variables' lock.
  EFI_STATUS InstallSetupLockProtocol();
  // The end of the pre-boot phase: the platform installs its protocol.
  EFI_STATUS SignalEndOfPreBoot();
  // The signature service's driver is dispatched (after start-up, when the
  // configuration kept it back).
  EFI_STATUS InstallSignatureService();
  // A boot-services protocol without interface, installed as the platform's
  // boot code does to mark one of its events (those of the NV lock, say).
  EFI_STATUS InstallBootProtocol(const EFI_GUID& guid);

 private:
  struct Machine;
  struct Snapshot;
  NorFlashOptions FlashOptions() const;
  Machine& M() const;

  static Platform* active_;
  PlatformConfig config_;
  std::unique_ptr<NorFlash> flash_;
  PortBus ports_;
  ConfigChip chip_;
  PortRecorder postPort_{kPostPort};
  Cmos cmos_;
  std::unique_ptr<Machine> machine_;
  std::function<void(Platform&)> beforeEntry_;
  std::size_t bootCount_ = 0;
  EFI_STATUS lastStatus_ = EFI_NOT_STARTED;
  std::unique_ptr<Snapshot> snapshot_;
};

}  // namespace sim
