#include "sim/peers/firmware_volume_service.h"

#include <algorithm>
#include <cstring>

#include "sim/machine/sim_check.h"
#include "sim/machine/unexpected_call.h"

namespace sim {

FirmwareVolumeService* FirmwareVolumeService::active_ = nullptr;

namespace {

// GetNextFile keys of this volume format are this many bytes.
constexpr UINT32 kKeySize = 16;

FirmwareVolumeService& Service() {
  FirmwareVolumeService* service = FirmwareVolumeService::Active();
  SIM_CHECK(service != nullptr, "a firmware-volume service was called without a live FirmwareVolumeService");
  return *service;
}

EFIAPI EFI_STATUS FvReadSection(const Fv2Protocol* self, const EFI_GUID* nameGuid, UINT8 sectionType,
                                UINTN sectionInstance, VOID** buffer, UINTN* bufferSize,
                                UINT32* authenticationStatus) {
  return Service().ReadSection(self, nameGuid, sectionType, sectionInstance, buffer, bufferSize,
                               authenticationStatus);
}

template <typename Slot, SlotName Name>
Slot Unexpected() {
  return reinterpret_cast<Slot>(UnexpectedSlotPointer<Name>());
}

}  // namespace

FirmwareFile DefaultsFirmwareFile(std::vector<std::uint8_t> image) {
  FirmwareFile file;
  file.Name = kDefaultsFileGuid;
  file.Sections.push_back({EFI_SECTION_RAW, std::move(image)});
  return file;
}

FirmwareVolumeConfig DefaultsVolume(std::vector<std::uint8_t> image) {
  FirmwareVolumeConfig volume;
  volume.Files.push_back(DefaultsFirmwareFile(std::move(image)));
  return volume;
}

FirmwareVolumeService::FirmwareVolumeService(BootServices& boot, std::vector<FirmwareVolumeConfig> volumes)
    : boot_(boot) {
  SIM_CHECK(active_ == nullptr, "only one FirmwareVolumeService may be live");
  active_ = this;
  for (FirmwareVolumeConfig& config : volumes) {
    Installed v;
    v.Config = std::move(config);
    v.Table = static_cast<Fv2Protocol*>(boot_.Memory().AllocatePlatform(sizeof(Fv2Protocol)));
    Fv2Protocol& t = *v.Table;
    t.GetVolumeAttributes = Unexpected<Fv2GetVolumeAttributes, "Fv2.GetVolumeAttributes">();
    t.SetVolumeAttributes = Unexpected<Fv2SetVolumeAttributes, "Fv2.SetVolumeAttributes">();
    t.ReadFile = Unexpected<Fv2ReadFile, "Fv2.ReadFile">();
    t.ReadSection = &FvReadSection;
    t.WriteFile = Unexpected<Fv2WriteFile, "Fv2.WriteFile">();
    t.GetNextFile = Unexpected<Fv2GetNextFile, "Fv2.GetNextFile">();
    t.KeySize = kKeySize;
    t.ParentHandle = nullptr;
    t.GetInfo = Unexpected<Fv2GetInfo, "Fv2.GetInfo">();
    t.SetInfo = Unexpected<Fv2SetInfo, "Fv2.SetInfo">();
    EFI_STATUS status = boot_.InstallProtocol(kFirmwareVolume2ProtocolGuid, v.Table, &v.Handle);
    SIM_CHECK(status == EFI_SUCCESS, "a firmware volume could not be installed");
    volumes_.push_back(std::move(v));
  }
}

FirmwareVolumeService::~FirmwareVolumeService() {
  for (Installed& v : volumes_) {
    boot_.Protocols().Uninstall(v.Handle, kFirmwareVolume2ProtocolGuid, v.Table);
    boot_.Memory().FreePlatform(v.Table);
  }
  active_ = nullptr;
}

EFI_STATUS FirmwareVolumeService::ReadSection(const Fv2Protocol* self, const EFI_GUID* nameGuid, UINT8 sectionType,
                                              UINTN sectionInstance, VOID** buffer, UINTN* bufferSize,
                                              UINT32* authenticationStatus) {
  auto it = std::find_if(volumes_.begin(), volumes_.end(), [&](const Installed& v) { return v.Table == self; });
  const bool allocating = buffer != nullptr && *buffer == nullptr;
  if (it == volumes_.end() || nameGuid == nullptr || buffer == nullptr || bufferSize == nullptr ||
      authenticationStatus == nullptr) {
    calls_.push_back({it == volumes_.end() ? volumes_.size() : static_cast<std::size_t>(it - volumes_.begin()),
                      nameGuid != nullptr ? *nameGuid : EFI_GUID{}, sectionType, sectionInstance, allocating,
                      EFI_INVALID_PARAMETER});
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = Serve(*it, *nameGuid, sectionType, sectionInstance, buffer, bufferSize, authenticationStatus);
  calls_.push_back({static_cast<std::size_t>(it - volumes_.begin()), *nameGuid, sectionType, sectionInstance,
                    allocating, status});
  return status;
}

EFI_STATUS FirmwareVolumeService::Serve(Installed& volume, const EFI_GUID& name, UINT8 sectionType,
                                        UINTN sectionInstance, VOID** buffer, UINTN* bufferSize,
                                        UINT32* authenticationStatus) {
  if (volume.Config.ReadSectionFailure != EFI_SUCCESS) return volume.Config.ReadSectionFailure;
  auto file = std::find_if(volume.Config.Files.begin(), volume.Config.Files.end(),
                           [&](const FirmwareFile& f) { return f.Name == name; });
  if (file == volume.Config.Files.end()) return EFI_NOT_FOUND;
  // The instance counts only the sections of the asked type.
  const FirmwareSection* section = nullptr;
  UINTN seen = 0;
  for (const FirmwareSection& s : file->Sections) {
    if (sectionType != kEfiSectionAll && s.Type != sectionType) continue;
    if (seen++ == sectionInstance) {
      section = &s;
      break;
    }
  }
  if (section == nullptr) return EFI_NOT_FOUND;

  const UINTN size = section->Data.size();
  EFI_STATUS status = EFI_SUCCESS;
  UINTN copy = size;
  if (*buffer == nullptr) {
    VOID* block = nullptr;
    if (EFI_ERROR(boot_.AllocatePool(EfiBootServicesData, size, &block))) return EFI_OUT_OF_RESOURCES;
    *buffer = block;
  } else if (*bufferSize < size) {
    copy = *bufferSize;
    status = kEfiWarnBufferTooSmall;
  }
  if (copy != 0) std::memcpy(*buffer, section->Data.data(), copy);
  *bufferSize = size;
  *authenticationStatus = volume.Config.AuthenticationStatus;
  return status;
}

}  // namespace sim
