// The two-area state of the flash store: the area operations of the
// flash-backed interface.
#pragma once

#include "flash/flash_interface.h"

EFI_STATUS EFIAPI FlashStartNewArea(FlashInterface* self, UINT8* image, UINTN size);
EFI_STATUS EFIAPI FlashCommitNewArea(FlashInterface* self, UINT8 failed, UINT8* image);
EFI_STATUS EFIAPI FlashVerifyAreaState(FlashInterface* self, UINT8* image);
EFI_STATUS EFIAPI FlashLoadArea(FlashInterface* self, UINT8* image, UINTN size, UINT8 noRepair, UINT32* headerSize);
