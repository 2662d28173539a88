// The firmware-volume protocol of the PI specification (EFI_FIRMWARE_VOLUME2_PROTOCOL),
// through which files of firmware volumes are read.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = MakeGuid("220E73B6-6BDB-4413-8405-B974B108619A");

using EFI_SECTION_TYPE = UINT8;
struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
using EFI_FV_READ_SECTION = EFI_STATUS(EFIAPI*)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                                UINTN* BufferSize, UINT32* AuthenticationStatus);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_UNUSED_SERVICE GetVolumeAttributes;
  EFI_UNUSED_SERVICE SetVolumeAttributes;
  EFI_UNUSED_SERVICE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_UNUSED_SERVICE WriteFile;
  EFI_UNUSED_SERVICE GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_UNUSED_SERVICE GetInfo;
  EFI_UNUSED_SERVICE SetInfo;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 72);

// A warning: a caller-supplied buffer was too small and the section was cut.
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
