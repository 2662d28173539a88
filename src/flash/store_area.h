// The two-area state of the flash store: the area operations of the
// flash-backed interface. The current area (MainArea) is mirrored in SMRAM as
// the store image; the other one (BackupArea) receives the next compacted
// image, so flash always holds one complete copy of the store.
#pragma once

#include "flash/flash_interface.h"

// Erases the area that is to receive the store's records and writes the
// image's header to it. With two areas the areas swap first (the new one is
// marked as being built, 0x03); a single area is erased in place.
//   EFI_SUCCESS                   two areas: the new area is ready
//   STATUS_SINGLE_AREA_RESTARTED  one area: it was erased in place
//   EFI_UNSUPPORTED               the image has no usable header
//   EFI_DEVICE_ERROR              write enable, erase or write failed (the image
//                                 was re-read from flash)
EFI_STATUS EFIAPI FlashStartNewArea(FlashInterface* self, UINT8* image, UINTN size);

// Ends a restart: the superseded area is marked 0x1F, then the new one 0x0F.
// With failed set, the areas swap back and the half-built one stays 0x03.
//   EFI_SUCCESS       committed, rolled back, or a single area (nothing to do)
//   EFI_DEVICE_ERROR  a state write failed or the image has no usable header
EFI_STATUS EFIAPI FlashCommitNewArea(FlashInterface* self, UINT8 failed, UINT8* image);

// Checks that the flash still holds the area state the image was loaded with.
//   EFI_SUCCESS            it does
//   EFI_MEDIA_CHANGED      a complete area (0x07) was put into flash from outside
//   EFI_VOLUME_CORRUPTED   anything else differs
//   EFI_INVALID_PARAMETER  the image has no usable header or no DATA_VALID state
EFI_STATUS EFIAPI FlashVerifyAreaState(FlashInterface* self, UINT8* image);

// Chooses the current area, reads it into the image and records the shadow
// offset; repairs a flash without a usable area unless noRepair is set.
//   EFI_SUCCESS              the chosen area was loaded
//   STATUS_STORE_REINITIALISED  no usable area: an empty one was started
//   STATUS_AREA_ADOPTED      a complete area from outside was made current
//   EFI_OUT_OF_RESOURCES     the image is too small to probe the areas
//   EFI_VOLUME_CORRUPTED     no usable area and noRepair
//   EFI_INVALID_PARAMETER    the loaded area's FvLength is not the area size
//   EFI_DEVICE_ERROR         the repair or the adoption could not be written
//   other                    a failed device read
EFI_STATUS EFIAPI FlashLoadArea(FlashInterface* self, UINT8* image, UINTN size, UINT8 noRepair, UINT32* headerSize);
