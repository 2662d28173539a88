/*
 * Assembles a simulated machine around one flash part, boots driver images on it and can save and
 * restore its state. The Platform itself holds what outlasts a reboot, such as the flash, the port
 * bus with the board's devices, the configuration and the boot count. The memory regions and
 * services live in Machine, which BuildMachine replaces as a whole; Boot builds it, then runs the
 * driver's entry point. The accessors reach it through M() and fail their check before the first
 * build. A snapshot belongs to the machine it was taken from, so each path that destroys the
 * machine drops the snapshot first.
 */
#include "sim/platform.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "sim/machine/saved_state.h"
#include "sim/machine/sim_check.h"
#include "sim/machine/unexpected_call.h"

namespace sim {

Platform* Platform::active_ = nullptr;

// Members in construction order; they are destroyed in reverse, so every
// table and database goes before the memory it lives in.
struct Platform::Machine {
  std::unique_ptr<MemoryRegion> Smram;
  std::unique_ptr<MemoryRegion> Boot;
  std::unique_ptr<SmmCore> Smm;
  std::unique_ptr<BootServices> Uefi;
  std::unique_ptr<DxeServices> Dxe;
  std::unique_ptr<StatusCodes> Codes;
  std::unique_ptr<SmmAccess> Access;
  std::unique_ptr<BootTimeHalf> Half;
  std::unique_ptr<FlashDeviceService> FlashService;
  std::unique_ptr<FirmwareVolumeService> Volumes;
  std::unique_ptr<BufferValidation> Validation;
  std::unique_ptr<SignatureService> Signatures;
  std::optional<SecureBootModeReport> ModeReport;
  std::unique_ptr<SetupItemService> SetupItems;  // before the memory it lives in goes
  void* HobList = nullptr;
  LoadedImage* Image = nullptr;
  EFI_HANDLE ImageHandle = nullptr;
};

Platform::Platform(PlatformConfig config) : config_(std::move(config)) {
  SIM_CHECK(active_ == nullptr, "only one Platform may be live");
  active_ = this;
  // The part is made here and not in BuildMachine, so what a driver writes to it survives reboots.
  // FlashOptions reads config_, which the initializer has set by now.
  flash_ = std::make_unique<NorFlash>(config_.FlashSize, FlashOptions());
}

Platform::Platform(PlatformConfig config, std::vector<std::uint8_t> flashContents) : config_(std::move(config)) {
  SIM_CHECK(active_ == nullptr, "only one Platform may be live");
  active_ = this;
  flash_ = std::make_unique<NorFlash>(std::move(flashContents), FlashOptions());
}

Platform::~Platform() {
  DropSnapshot();
  // The machine goes while flash_ and ports_ still exist, since it holds pointers or references to
  // both.
  machine_.reset();
  active_ = nullptr;
}

NorFlashOptions Platform::FlashOptions() const {
  NorFlashOptions options;
  options.Base = config_.FlashBase;
  return options;
}

void Platform::ReplaceFlash(std::vector<std::uint8_t> contents) {
  // The device service holds the part; it goes with the machine.
  DropSnapshot();
  machine_.reset();
  NorFlashOptions options = FlashOptions();
  // The new part takes the old one's address, so absolute flash addresses such as those in
  // config_.Store keep their meaning. The caller has to boot or build again before using the
  // accessors.
  options.Base = flash_->Base();
  flash_ = std::make_unique<NorFlash>(std::move(contents), options);
}

Platform::Machine& Platform::M() const {
  SIM_CHECK(machine_ != nullptr, "the machine is not built: call Boot or BuildMachine first");
  return *machine_;
}

// The flash and the CMOS are not touched, so a later Boot goes on from their contents.
void Platform::Shutdown() {
  DropSnapshot();
  machine_.reset();
}

void Platform::BuildMachine() {
  // The old machine goes first: its services hold the static routes.
  DropSnapshot();
  machine_.reset();
  // The list of unexpected calls is not part of Machine, so it is emptied separately; afterwards
  // it speaks of the new machine only.
  ClearUnexpectedCalls();
  if (flash_->PowerLost()) flash_->PowerOn();

  auto m = std::make_unique<Machine>();
  if (config_.Layout == MemoryLayout::Apart) {
    m->Smram = std::make_unique<MemoryRegion>("SMRAM", config_.SmramSize);
    m->Boot = std::make_unique<MemoryRegion>("boot-services memory", config_.BootMemorySize);
  } else {
    const std::uint64_t page = MemoryRegion::kPageSize;
    // Rounded up to whole pages so that the end of one region is exactly the start of the other.
    // With 4096-byte pages, 5000 gives (5000 + 4095) / 4096 * 4096 = 8192, and a size of 0 counts
    // as 1 and gives one page.
    const std::uint64_t smramSize = (std::max<std::uint64_t>(config_.SmramSize, 1) + page - 1) / page * page;
    const std::uint64_t bootSize = (std::max<std::uint64_t>(config_.BootMemorySize, 1) + page - 1) / page * page;
    std::uint64_t base = config_.LayoutBase;
    if (base == 0) {
      // A range the host has free for both: mapped once to find it, then given back.
      void* probe = mmap(nullptr, smramSize + bootSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      SIM_CHECK(probe != MAP_FAILED, "no host address range for the machine's memory");
      base = reinterpret_cast<std::uint64_t>(probe);
      munmap(probe, smramSize + bootSize);
    }
    const bool bootBelow = config_.Layout == MemoryLayout::BootBelowSmram;
    // With base 0x10000000, 0x2000 bytes of SMRAM and 0x3000 of boot memory: boot below puts boot
    // memory at 0x10000000 and SMRAM at 0x10003000; otherwise SMRAM is at 0x10000000 and boot
    // memory at 0x10002000.
    m->Smram = std::make_unique<MemoryRegion>("SMRAM", smramSize, bootBelow ? base + bootSize : base);
    m->Boot = std::make_unique<MemoryRegion>("boot-services memory", bootSize, bootBelow ? base : base + smramSize);
    if (!bootBelow) {
      // Held by the platform, so that nothing of the firmware lies right
      // against SMRAM's end and a test can place a buffer there (it frees
      // the page and takes it).
      std::uint64_t edgePage = m->Boot->Base();
      SIM_CHECK(m->Boot->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &edgePage, AllocationOwner::Platform) ==
                    EFI_SUCCESS,
                "the first page of boot-services memory could not be held");
    }
  }
  m->Smm = std::make_unique<SmmCore>(*m->Smram, config_.SmmRuntimeServicesTable);
  m->Smm->SetPortBus(&ports_);
  m->Uefi = std::make_unique<BootServices>(*m->Boot);
  m->Dxe = std::make_unique<DxeServices>(*m->Boot);
  m->Dxe->AddRange({flash_->Base(), flash_->Size(), EfiGcdMemoryTypeMemoryMappedIo,
                    kEfiMemoryUc | kEfiMemoryRuntime, kEfiMemoryUc | kEfiMemoryRuntime});
  m->Dxe->AddRange({m->Smram->Base(), m->Smram->Size(), EfiGcdMemoryTypeSystemMemory, kEfiMemoryWb, kEfiMemoryWb});
  m->Dxe->AddRange({m->Boot->Base(), m->Boot->Size(), EfiGcdMemoryTypeSystemMemory, kEfiMemoryWb, kEfiMemoryWb});
  m->Codes = std::make_unique<StatusCodes>(config_.SmmStatusCode ? m->Smm.get() : nullptr,
                                           config_.RuntimeStatusCode ? m->Uefi.get() : nullptr);
  m->Access = std::make_unique<SmmAccess>(*m->Uefi, *m->Smm, config_.Smm);

  HobBuilder hobs;
  if (config_.PublishNvStoreHob) {
    const StoreLayout& s = config_.Store;
    hobs.AddGuidHob(kNvStoreHobGuid, NvStoreHobData(s.MainAreaAddress, s.BackupAreaAddress, s.AreaSize, s.ConfigFlags));
  }
  for (const GuidHob& h : config_.ExtraHobs) hobs.AddGuidHob(h.Name, h.Data);
  for (const auto& raw : config_.RawHobs) hobs.AddRawHob(raw);
  m->HobList = hobs.Build(*m->Boot);
  // The list is built in either case; when it is not published, HobList() answers null as well.
  if (config_.PublishHobList) m->Uefi->InstallConfigurationTable(&EFI_HOB_LIST_GUID, m->HobList);
  if (config_.PublishDxeServices) m->Uefi->InstallConfigurationTable(&DXE_SERVICES_TABLE_GUID, m->Dxe->Table());

  NorFlash* flash = flash_.get();
  BootTimeFlash view;
  view.MainAreaAddress = config_.Store.MainAreaAddress;
  view.BackupAreaAddress = config_.Store.BackupAreaAddress;
  view.AreaSize = config_.Store.AreaSize;
  // The reader keeps a plain pointer to the part; that holds because ReplaceFlash and the
  // destructor remove the machine before the part. An address becomes an offset from the part's
  // base, so base + 0x100 reads from byte 0x100. For a range that Contains rejects it returns
  // false and leaves out untouched.
  view.Read = [flash](std::uint64_t address, std::size_t size, std::uint8_t* out) {
    if (!flash->Contains(address, size)) return false;
    std::memcpy(out, flash->Bytes().data() + (address - flash->Base()), size);
    return true;
  };
  m->Half = std::make_unique<BootTimeHalf>(*m->Uefi, config_.BootTimeHalf, view);
  HoldSecureBootSetup(*m->Half, config_.SecureBoot);

  m->FlashService = std::make_unique<FlashDeviceService>(*flash_);
  // The flash, signature and setup-item services are built whatever the configuration says; its
  // flags only decide whether they are published at this point. An unpublished one can still be
  // reached and set up through the accessors.
  if (config_.PublishFlashDevice) m->Smm->InstallProtocol(FlashDeviceService::Guid(), m->FlashService->Protocol());
  m->Volumes = std::make_unique<FirmwareVolumeService>(*m->Uefi, config_.FirmwareVolumes);
  m->Validation = std::make_unique<BufferValidation>(*m->Smm, *m->Boot, config_.PublishBufferValidation);
  m->Signatures = std::make_unique<SignatureService>(*m->Smm);
  // When this is off, the service stays uninstalled until InstallSignatureService, so a test can
  // have it arrive after the driver's entry point ran.
  if (config_.SecureBoot.SignatureServiceAtBoot) m->Signatures->Install();
  m->SetupItems = std::make_unique<SetupItemService>(*m->Smm, *m->Smram);
  if (config_.PublishSetupItemService) m->SetupItems->Publish();

  // A boot resets the board's chip and what the recorder heard.
  ports_.Detach(&chip_);
  // The bus outlives the machine, so claims of the previous boot may still be on it. They are
  // released even when the configuration now leaves a device off, which would otherwise go on
  // answering. Devices a test attached itself are not detached here.
  ports_.Detach(&postPort_);
  ports_.Detach(&cmos_);
  chip_.Reset();
  postPort_.Clear();
  if (config_.AttachBoardChip) {
    SIM_CHECK(chip_.AttachTo(ports_) && postPort_.AttachTo(ports_),
              "ports 0x2E/0x2F or 0xED are taken: turn AttachBoardChip off to put another device there");
  }
  // The CMOS keeps its registers: a boot does not clear battery-backed RAM.
  if (config_.AttachCmos)
    SIM_CHECK(cmos_.AttachTo(ports_), "ports 0x70/0x71 are taken: turn AttachCmos off to put another device there");

  m->Image = static_cast<LoadedImage*>(m->Boot->AllocatePlatform(sizeof(LoadedImage)));
  m->Image->Revision = 0x1000;
  m->Image->SystemTable = m->Uefi->SystemTable();
  m->Image->ImageCodeType = EfiRuntimeServicesCode;
  m->Image->ImageDataType = EfiRuntimeServicesData;
  m->Uefi->InstallProtocol(kLoadedImageProtocolGuid, m->Image, &m->ImageHandle);

  // From here on M() finds the machine. The steps above work on m, since the accessors would fail
  // their check.
  machine_ = std::move(m);
}

EFI_STATUS Platform::Boot(const DriverImage& image) {
  SIM_CHECK(image.Entry != nullptr, "a driver image needs an entry point");
  BuildMachine();
  // The hook sees the finished machine before the driver runs. It comes ahead of ResetState, so
  // what it prepares must lie in the machine and not in the driver's own variables.
  if (beforeEntry_) beforeEntry_(*this);
  // The driver's variables live in this process and could otherwise carry over from the previous
  // boot.
  if (image.ResetState != nullptr) image.ResetState();
  ++bootCount_;
  lastStatus_ = image.Entry(M().ImageHandle, M().Uefi->SystemTable());
  // Only plain EFI_SUCCESS counts; after a warning or an error ModeReport() stays empty.
  if (lastStatus_ == EFI_SUCCESS && config_.SecureBoot.PublishModeVariables)
    M().ModeReport = PublishSecureBootModeVariables(*this);
  return lastStatus_;
}

// References from these accessors die with the machine: fetch them again after Boot, BuildMachine,
// ReplaceFlash or Shutdown. RestoreSnapshot keeps them valid, as it writes into the existing
// objects.
MemoryRegion& Platform::Smram() const { return *M().Smram; }
MemoryRegion& Platform::BootMemory() const { return *M().Boot; }
SmmCore& Platform::Smm() const { return *M().Smm; }
BootServices& Platform::Uefi() const { return *M().Uefi; }
DxeServices& Platform::Dxe() const { return *M().Dxe; }
StatusCodes& Platform::Codes() const { return *M().Codes; }
SmmAccess& Platform::Access() const { return *M().Access; }
BootTimeHalf& Platform::BootHalf() const { return *M().Half; }
FlashDeviceService& Platform::FlashService() const { return *M().FlashService; }
FirmwareVolumeService& Platform::Volumes() const { return *M().Volumes; }
BufferValidation& Platform::Validation() const { return *M().Validation; }
SignatureService& Platform::Signatures() const { return *M().Signatures; }
const std::optional<SecureBootModeReport>& Platform::ModeReport() const { return M().ModeReport; }
SetupItemService& Platform::SetupItems() const { return *M().SetupItems; }
EFI_SYSTEM_TABLE* Platform::SystemTable() const { return M().Uefi->SystemTable(); }
EFI_SMM_SYSTEM_TABLE2* Platform::Smst() const { return M().Smm->Smst(); }
EFI_HANDLE Platform::ImageHandle() const { return M().ImageHandle; }
void* Platform::HobList() const { return config_.PublishHobList ? M().HobList : nullptr; }

EFI_STATUS Platform::RaiseSmi(const EFI_GUID& guid, void* commBuffer, UINTN* commBufferSize) {
  return M().Smm->RaiseSmi(guid, commBuffer, commBufferSize);
}

// Both protocols carry no interface: their installation is the event.
EFI_STATUS Platform::SignalReadyToLock() { return M().Smm->InstallProtocol(kSmmReadyToLockProtocolGuid, nullptr); }

std::size_t Platform::SignalExitBootServices() { return M().Uefi->SignalEventGroup(kExitBootServicesEventGroup); }

EFI_STATUS Platform::InstallSetupLockProtocol() { return M().Smm->InstallProtocol(kSetupLockProtocolGuid, nullptr); }

EFI_STATUS Platform::SignalEndOfPreBoot() { return M().Smm->InstallProtocol(kEndOfPreBootProtocolGuid, nullptr); }

EFI_STATUS Platform::InstallSignatureService() { return M().Signatures->Install(); }
EFI_STATUS Platform::InstallBootProtocol(const EFI_GUID& guid) { return M().Uefi->InstallProtocol(guid, nullptr); }

// SMRAM's faults come first, then those of boot-services memory, so the order does not tell which
// of two faults in different regions happened earlier.
std::vector<MemoryFault> Platform::MemoryFaults() const {
  std::vector<MemoryFault> all = M().Smram->Faults();
  const auto& boot = M().Boot->Faults();
  all.insert(all.end(), boot.begin(), boot.end());
  return all;
}

// --- Snapshots ---------------------------------------------------------------------

// Everything of the machine but the memory bytes and the flash array, which
// the regions and the part keep themselves (copying back only what changed).
struct Platform::Snapshot {
  DriverImage Image;
  std::vector<std::uint8_t> DriverState;
  SavedOf<SmmCore> Smm;
  SavedOf<ProtocolDatabase> SmmProtocols;
  SavedOf<BootServices> Uefi;
  SavedOf<ProtocolDatabase> UefiProtocols;
  SavedOf<DxeServices> Dxe;
  SavedOf<StatusCodes> Codes;
  SavedOf<SmmAccess> Access;
  SavedOf<BootTimeHalf> Half;
  SavedOf<FlashDeviceService> FlashService;
  SavedOf<FirmwareVolumeService> Volumes;
  SavedOf<BufferValidation> Validation;
  SavedOf<SignatureService> Signatures;
  std::optional<SecureBootModeReport> ModeReport;
  SavedOf<SetupItemService> SetupItems;
  PlatformConfig Config;
  PortBus Ports;
  ConfigChip Chip;
  PortRecorder PostPort;
  Cmos CmosChip;
  std::size_t BootCount;
  EFI_STATUS LastStatus;
  std::vector<std::string> UnexpectedCalls;
};

void Platform::TakeSnapshot(const DriverImage& image) {
  SIM_CHECK(image.StateSize != nullptr && image.SaveState != nullptr && image.RestoreState != nullptr,
            "a snapshot needs the driver image's state saving");
  Machine& m = M();
  std::vector<std::uint8_t> driverState(image.StateSize());
  SIM_CHECK(image.SaveState(driverState.data(), driverState.size()) == EFI_SUCCESS,
            "the driver's state could not be saved");
  // Filled by position, so the order here must follow the fields of Snapshot; a new field goes
  // into both and into RestoreSnapshot. An earlier snapshot is replaced.
  snapshot_ = std::make_unique<Snapshot>(Snapshot{
      image, std::move(driverState), m.Smm->Save(), m.Smm->Protocols().Save(), m.Uefi->Save(),
      m.Uefi->Protocols().Save(), m.Dxe->Save(), m.Codes->Save(), m.Access->Save(), m.Half->Save(),
      m.FlashService->Save(), m.Volumes->Save(), m.Validation->Save(), m.Signatures->Save(), m.ModeReport,
      m.SetupItems->Save(), config_, ports_, chip_, postPort_, cmos_, bootCount_, lastStatus_, UnexpectedCalls()});
  m.Smram->TakeSnapshot();
  m.Boot->TakeSnapshot();
  flash_->TakeSnapshot();
}

// The board's devices are compared before a restore assigns them back (the
// bus's claim table alone is 64 KiB): keep them comparable.
static_assert(Comparable<PortBus>::value && Comparable<ConfigChip>::value && Comparable<PortRecorder>::value &&
                  Comparable<Cmos>::value,
              "a board device lost its operator==");

void Platform::RestoreSnapshot() {
  SIM_CHECK(snapshot_ != nullptr, "RestoreSnapshot without a snapshot of this machine");
  if (snapshot_ == nullptr) return;
  const Snapshot& s = *snapshot_;
  Machine& m = M();
  // Memory first, then the objects that keep pointers into it, and the driver's own variables
  // last, when the machine around them is back. The snapshot itself is only read, so it can be
  // restored again.
  m.Smram->RestoreSnapshot();
  m.Boot->RestoreSnapshot();
  flash_->RestoreSnapshot();
  m.Smm->Restore(s.Smm);
  m.Smm->Protocols().Restore(s.SmmProtocols);
  m.Uefi->Restore(s.Uefi);
  m.Uefi->Protocols().Restore(s.UefiProtocols);
  m.Dxe->Restore(s.Dxe);
  m.Codes->Restore(s.Codes);
  m.Access->Restore(s.Access);
  m.Half->Restore(s.Half);
  m.FlashService->Restore(s.FlashService);
  m.Volumes->Restore(s.Volumes);
  m.Validation->Restore(s.Validation);
  m.Signatures->Restore(s.Signatures);
  RestoreMembers(std::tie(m.ModeReport), std::tie(s.ModeReport));
  m.SetupItems->Restore(s.SetupItems);
  RestoreMembers(std::tie(config_, ports_, chip_, postPort_, cmos_, bootCount_, lastStatus_),
                 std::tie(s.Config, s.Ports, s.Chip, s.PostPort, s.CmosChip, s.BootCount, s.LastStatus));
  // This list is kept outside the Platform, so it goes through its own getter and setter instead
  // of the tie above.
  if (UnexpectedCalls() != s.UnexpectedCalls) SetUnexpectedCalls(s.UnexpectedCalls);
  SIM_CHECK(s.Image.RestoreState(s.DriverState.data(), s.DriverState.size()) == EFI_SUCCESS,
            "the driver's state could not be restored");
}

// Runs before the machine is destroyed, while the regions can still be told to let go of their
// saved bytes. Without a snapshot it does nothing, so callers need not ask first.
void Platform::DropSnapshot() {
  if (snapshot_ == nullptr) return;
  snapshot_.reset();
  flash_->DropSnapshot();
  if (machine_ == nullptr) return;
  machine_->Smram->DropSnapshot();
  machine_->Boot->DropSnapshot();
}

}  // namespace sim
