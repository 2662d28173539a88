// The flash part that holds the non-volatile store areas, as the platform
// publishes it in the SMM protocol database. The protocol's first member hands
// out the device's table of operations.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID FLASH_DEVICE_PROTOCOL_GUID = MakeGuid("00FED7C6-AD32-4793-8194-D2D241A33F10");

// Erase granularity the store relies on.
inline constexpr UINTN FLASH_BLOCK_SIZE = 4096;

using FLASH_READ = EFI_STATUS(EFIAPI*)(UINT64 Address, UINTN Size, VOID* Buffer);
// Erases every 4 KiB block that holds a byte of the range.
using FLASH_ERASE = EFI_STATUS(EFIAPI*)(UINT64 Address, UINTN Size);
// Programs the bytes; programming only clears bits.
using FLASH_WRITE = EFI_STATUS(EFIAPI*)(UINT64 Address, UINTN Size, const VOID* Buffer);
using FLASH_ENABLE_WRITES = EFI_STATUS(EFIAPI*)();
using FLASH_DISABLE_WRITES = EFI_STATUS(EFIAPI*)();

struct FlashDevice {
  FLASH_READ Read;
  FLASH_ERASE Erase;
  FLASH_WRITE Write;
  EFI_UNUSED_SERVICE Reserved;  // never called
  FLASH_ENABLE_WRITES EnableWrites;
  FLASH_DISABLE_WRITES DisableWrites;
};
static_assert(sizeof(FlashDevice) == 48);
static_assert(offsetof(FlashDevice, Read) == 0);
static_assert(offsetof(FlashDevice, Erase) == 8);
static_assert(offsetof(FlashDevice, Write) == 16);
static_assert(offsetof(FlashDevice, EnableWrites) == 32);
static_assert(offsetof(FlashDevice, DisableWrites) == 40);

using FLASH_GET_DEVICE = EFI_STATUS(EFIAPI*)(FlashDevice** Device);
struct FlashDeviceProtocol {
  FLASH_GET_DEVICE GetDevice;
};
static_assert(sizeof(FlashDeviceProtocol) == 8);
