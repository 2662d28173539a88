// The firmware volumes of the simulated machine, as the boot services see
// them: one FV2 protocol instance per volume, each on its own boot-services
// handle (in the order given), serving the files and sections a test or the
// tool supplies. Only ReadSection is served; the other slots record an
// unexpected call.
//
// The table's services identify their volume by This; they reach the service
// through a static pointer, so only one may be live at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/machine/saved_state.h"
#include "sim/core/boot_services.h"
#include "uefi/firmware_volume.h"

namespace sim {

inline constexpr EFI_GUID kFirmwareVolume2ProtocolGuid = MakeGuid("220E73B6-6BDB-4413-8405-B974B108619A");
// The firmware file that carries the defaults images, in a raw section.
inline constexpr EFI_GUID kDefaultsFileGuid = MakeGuid("9221315B-30BB-46B5-813E-1B1BF4712BD3");
// Section type that matches every section.
inline constexpr UINT8 kEfiSectionAll = 0x00;
// Truncated output; a warning, not an error.
inline constexpr EFI_STATUS kEfiWarnBufferTooSmall = 4;

// EFI_FIRMWARE_VOLUME2_PROTOCOL, in its slot order. Named in this namespace so
// that it cannot collide with the driver's own definition of the same layout.
struct Fv2Protocol;
using Fv2GetVolumeAttributes = EFI_STATUS(EFIAPI*)(const Fv2Protocol* This, UINT64* FvAttributes);
using Fv2SetVolumeAttributes = EFI_STATUS(EFIAPI*)(const Fv2Protocol* This, UINT64* FvAttributes);
using Fv2ReadFile = EFI_STATUS(EFIAPI*)(const Fv2Protocol* This, const EFI_GUID* NameGuid, VOID** Buffer,
                                        UINTN* BufferSize, UINT8* FoundType, UINT32* FileAttributes,
                                        UINT32* AuthenticationStatus);
using Fv2ReadSection = EFI_STATUS(EFIAPI*)(const Fv2Protocol* This, const EFI_GUID* NameGuid, UINT8 SectionType,
                                           UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize,
                                           UINT32* AuthenticationStatus);
using Fv2WriteFile = EFI_STATUS(EFIAPI*)(const Fv2Protocol* This, UINT32 NumberOfFiles, UINT32 WritePolicy,
                                         VOID* FileData);
using Fv2GetNextFile = EFI_STATUS(EFIAPI*)(const Fv2Protocol* This, VOID* Key, UINT8* FileType, EFI_GUID* NameGuid,
                                           UINT32* Attributes, UINTN* Size);
using Fv2GetInfo = EFI_STATUS(EFIAPI*)(const Fv2Protocol* This, const EFI_GUID* InformationType, UINTN* BufferSize,
                                       VOID* Buffer);
using Fv2SetInfo = EFI_STATUS(EFIAPI*)(const Fv2Protocol* This, const EFI_GUID* InformationType, UINTN BufferSize,
                                       const VOID* Buffer);

struct Fv2Protocol {
  Fv2GetVolumeAttributes GetVolumeAttributes;
  Fv2SetVolumeAttributes SetVolumeAttributes;
  Fv2ReadFile ReadFile;
  Fv2ReadSection ReadSection;
  Fv2WriteFile WriteFile;
  Fv2GetNextFile GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  Fv2GetInfo GetInfo;
  Fv2SetInfo SetInfo;
};
static_assert(sizeof(Fv2Protocol) == 80);
static_assert(offsetof(Fv2Protocol, GetVolumeAttributes) == 0);
static_assert(offsetof(Fv2Protocol, SetVolumeAttributes) == 8);
static_assert(offsetof(Fv2Protocol, ReadFile) == 16);
static_assert(offsetof(Fv2Protocol, ReadSection) == 24);
static_assert(offsetof(Fv2Protocol, WriteFile) == 32);
static_assert(offsetof(Fv2Protocol, GetNextFile) == 40);
static_assert(offsetof(Fv2Protocol, KeySize) == 48);
static_assert(offsetof(Fv2Protocol, ParentHandle) == 56);
static_assert(offsetof(Fv2Protocol, GetInfo) == 64);
static_assert(offsetof(Fv2Protocol, SetInfo) == 72);

struct FirmwareSection {
  UINT8 Type = EFI_SECTION_RAW;
  std::vector<std::uint8_t> Data;  // the section's contents, without its header
  bool operator==(const FirmwareSection&) const = default;
};

struct FirmwareFile {
  EFI_GUID Name{};
  std::vector<FirmwareSection> Sections;
  bool operator==(const FirmwareFile&) const = default;
};

struct FirmwareVolumeConfig {
  std::vector<FirmwareFile> Files;
  // Not EFI_SUCCESS: every ReadSection answers this, touching nothing.
  EFI_STATUS ReadSectionFailure = EFI_SUCCESS;
  UINT32 AuthenticationStatus = 0;
  bool operator==(const FirmwareVolumeConfig&) const = default;
};

// The defaults file: kDefaultsFileGuid with one raw section holding image.
FirmwareFile DefaultsFirmwareFile(std::vector<std::uint8_t> image);
// A volume that holds only the defaults file.
FirmwareVolumeConfig DefaultsVolume(std::vector<std::uint8_t> image);

struct ReadSectionCall {
  std::size_t Volume;  // index of the volume, in install order
  EFI_GUID Name;
  UINT8 SectionType;
  UINTN SectionInstance;
  bool Allocating;  // *Buffer was null: the service allocated the buffer
  EFI_STATUS Status;
  bool operator==(const ReadSectionCall&) const = default;
};

class FirmwareVolumeService {
 public:
  // Installs one FV2 instance per volume, each on a new handle of boot's
  // database. The tables live in boot-services memory.
  FirmwareVolumeService(BootServices& boot, std::vector<FirmwareVolumeConfig> volumes);
  ~FirmwareVolumeService();
  FirmwareVolumeService(const FirmwareVolumeService&) = delete;
  FirmwareVolumeService& operator=(const FirmwareVolumeService&) = delete;

  // For machine snapshots: every member that can change after construction
  // (all but the references and the static route; a new member joins the list).
  SIM_SAVED_STATE(s.volumes_, s.calls_)

  static FirmwareVolumeService* Active() { return active_; }

  std::size_t VolumeCount() const { return volumes_.size(); }
  EFI_HANDLE Handle(std::size_t volume) const { return volumes_.at(volume).Handle; }
  Fv2Protocol* Protocol(std::size_t volume) const { return volumes_.at(volume).Table; }
  // The volume's contents and behaviour; changes apply to the next call.
  FirmwareVolumeConfig& Volume(std::size_t volume) { return volumes_.at(volume).Config; }
  const std::vector<ReadSectionCall>& ReadSectionCalls() const { return calls_; }

  // The FV2 ReadSection. With *Buffer null the section is returned in a new
  // boot-services pool block (EfiBootServicesData) that the caller frees with
  // FreePool; otherwise it is copied into the caller's buffer of *BufferSize
  // bytes. *BufferSize is the section's size on return in both forms,
  // *AuthenticationStatus the volume's configured value.
  //   EFI_SUCCESS              the whole section was returned
  //   kEfiWarnBufferTooSmall   the caller's buffer was too small: its first
  //                            *BufferSize (in) bytes hold the section's start
  //   EFI_INVALID_PARAMETER    This is not one of these volumes, or NameGuid,
  //                            Buffer, BufferSize or AuthenticationStatus is missing
  //   EFI_NOT_FOUND            no such file, or no section of this type and instance
  //   EFI_OUT_OF_RESOURCES     the buffer could not be allocated
  //   other                    the volume's ReadSectionFailure
  EFI_STATUS ReadSection(const Fv2Protocol* self, const EFI_GUID* nameGuid, UINT8 sectionType,
                         UINTN sectionInstance, VOID** buffer, UINTN* bufferSize, UINT32* authenticationStatus);

 private:
  struct Installed {
    FirmwareVolumeConfig Config;
    Fv2Protocol* Table = nullptr;
    EFI_HANDLE Handle = nullptr;
    bool operator==(const Installed&) const = default;
  };
  EFI_STATUS Serve(Installed& volume, const EFI_GUID& name, UINT8 sectionType, UINTN sectionInstance,
                   VOID** buffer, UINTN* bufferSize, UINT32* authenticationStatus);

  static FirmwareVolumeService* active_;
  BootServices& boot_;
  std::vector<Installed> volumes_;
  std::vector<ReadSectionCall> calls_;
};

}  // namespace sim
