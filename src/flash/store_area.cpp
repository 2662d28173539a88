// Area selection, restart and commit arrive with the two-area store logic;
// until then the flash store answers that it cannot change areas.
#include "flash/store_area.h"

EFI_STATUS EFIAPI FlashStartNewArea(FlashInterface*, UINT8*, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FlashCommitNewArea(FlashInterface*, UINT8, UINT8*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FlashVerifyAreaState(FlashInterface*, UINT8*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FlashLoadArea(FlashInterface*, UINT8*, UINTN, UINT8, UINT32*) { return EFI_UNSUPPORTED; }
