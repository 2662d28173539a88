// The DXE services table of the PI specification (the driver calls only
// GetMemorySpaceDescriptor) and the GCD memory-space descriptor.
#pragma once

#include "uefi/system_table.h"

// Lays out the DXE services table so that the firmware's own instance can be read through a typed
// pointer. The GUID identifies the table among the system table's configuration entries. Its one
// typed slot takes an address and fills a caller-supplied descriptor with the region containing
// it. The size and offset assertions stop the build if a layout drifts from the firmware's.
inline constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = MakeGuid("05AD34BA-6F02-4214-952E-4DA0398E2BB9");

enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
  EfiGcdMemoryTypePersistent = 4,
  EfiGcdMemoryTypeMoreReliable = 5,
  EfiGcdMemoryTypeMaximum = 6,
};

// One region covers BaseAddress up to, but excluding, BaseAddress + Length. Capabilities tells
// what the region can support, Attributes what is currently set.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  // Starts at 40, not 36: the four-byte type before it is followed by four bytes of padding.
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Length) == 8);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities) == 16);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle) == 48);

using EFI_GET_MEMORY_SPACE_DESCRIPTOR = EFI_STATUS(EFIAPI*)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);

struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE AddMemorySpace;
  EFI_UNUSED_SERVICE AllocateMemorySpace;
  EFI_UNUSED_SERVICE FreeMemorySpace;
  EFI_UNUSED_SERVICE RemoveMemorySpace;
  // The fifth slot after the 24-byte header: 24 + 4 * 8 = 56. Removing or reordering an unused
  // slot above would make this call land in another service.
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_UNUSED_SERVICE SetMemorySpaceAttributes;
  EFI_UNUSED_SERVICE GetMemorySpaceMap;
  EFI_UNUSED_SERVICE AddIoSpace;
  EFI_UNUSED_SERVICE AllocateIoSpace;
  EFI_UNUSED_SERVICE FreeIoSpace;
  EFI_UNUSED_SERVICE RemoveIoSpace;
  EFI_UNUSED_SERVICE GetIoSpaceDescriptor;
  EFI_UNUSED_SERVICE GetIoSpaceMap;
  EFI_UNUSED_SERVICE Dispatch;
  EFI_UNUSED_SERVICE Schedule;
  EFI_UNUSED_SERVICE Trust;
  EFI_UNUSED_SERVICE ProcessFirmwareVolume;
  EFI_UNUSED_SERVICE SetMemorySpaceCapabilities;
};
static_assert(sizeof(DXE_SERVICES) == 168);
static_assert(offsetof(DXE_SERVICES, GetMemorySpaceDescriptor) == 56);
static_assert(offsetof(DXE_SERVICES, ProcessFirmwareVolume) == 152);
