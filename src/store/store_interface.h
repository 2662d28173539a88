// The table of operations through which every store image is changed. The
// record writer, reclaim and the area logic never touch flash or an image
// directly: they ask the store's interface.
#pragma once

#include "uefi/status.h"

struct FlashInterface;

using FLASH_BEGIN_WRITE = BOOLEAN(EFIAPI*)(FlashInterface* This, UINT8* address, UINTN size);
using FLASH_END_WRITE = BOOLEAN(EFIAPI*)(FlashInterface* This, UINT8* address, UINTN size);
using FLASH_ERASE_RANGE = BOOLEAN(EFIAPI*)(FlashInterface* This, UINT8* address, UINTN size);
using FLASH_WRITE_RANGE = BOOLEAN(EFIAPI*)(FlashInterface* This, UINT8* destination, UINTN size,
                                           const UINT8* source);
using FLASH_START_NEW_AREA = EFI_STATUS(EFIAPI*)(FlashInterface* This, UINT8* image, UINTN size);
using FLASH_COMMIT_NEW_AREA = EFI_STATUS(EFIAPI*)(FlashInterface* This, UINT8 failed, UINT8* image);
using FLASH_RELOCATE_POINTERS = EFI_STATUS(EFIAPI*)(FlashInterface* This, UINT8* newImage);
using FLASH_VERIFY_AREA_STATE = EFI_STATUS(EFIAPI*)(FlashInterface* This, UINT8* image);
using FLASH_LOAD_AREA = EFI_STATUS(EFIAPI*)(FlashInterface* This, UINT8* image, UINTN size, UINT8 noRepair,
                                            UINT32* headerSize);

struct FlashInterface {
  FLASH_BEGIN_WRITE BeginWrite;
  FLASH_END_WRITE EndWrite;
  FLASH_ERASE_RANGE EraseRange;
  FLASH_WRITE_RANGE WriteRange;
  FLASH_START_NEW_AREA StartNewArea;
  FLASH_COMMIT_NEW_AREA CommitNewArea;
  FLASH_RELOCATE_POINTERS RelocatePointers;
  FLASH_VERIFY_AREA_STATE VerifyAreaState;
  FLASH_LOAD_AREA LoadArea;
};
static_assert(sizeof(FlashInterface) == 72);
static_assert(offsetof(FlashInterface, StartNewArea) == 32);
static_assert(offsetof(FlashInterface, LoadArea) == 64);
