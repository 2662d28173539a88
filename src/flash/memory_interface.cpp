// The interface of stores that live only in SMRAM.
#include <cstring>

#include "core/phases.h"
#include "core/smm_environment.h"
#include "flash/area_header.h"
#include "flash/flash_interface.h"
#include "store/image_changes.h"

namespace {

BOOLEAN EFIAPI MemoryBeginWrite(FlashInterface*, UINT8*, UINTN) { return TRUE; }
BOOLEAN EFIAPI MemoryEndWrite(FlashInterface*, UINT8*, UINTN) { return TRUE; }

BOOLEAN EFIAPI MemoryEraseRange(FlashInterface*, UINT8* address, UINTN size) {
  if (size != 0) std::memset(address, 0xFF, size);
  NoteImageChange(address, size);
  return TRUE;
}

BOOLEAN EFIAPI MemoryWriteRange(FlashInterface*, UINT8* destination, UINTN size, const UINT8* source) {
  if (size != 0 && destination != source) std::memmove(destination, source, size);
  // Also when it was composed in place: the bytes are new either way.
  NoteImageChange(destination, size);
  return TRUE;
}

// Keeps the area header and the file header that holds the state, and erases
// everything behind them (the whole image when it has no usable header).
EFI_STATUS EFIAPI MemoryStartNewArea(FlashInterface* self, UINT8* image, UINTN size) {
  if (!AtRuntime()) ReportStatus(STATUS_TYPE_PROGRESS, STATUS_CODE_AREA_STARTED);
  UINTN keep = 0;
  if (size >= 0x100) {
    UINT32 d = AreaDataOffset(image);
    if (d != 0) keep = d + AREA_FILE_HEADER_SIZE;
  }
  if (keep > size) keep = size;
  if (!self->BeginWrite(self, image, size)) return EFI_DEVICE_ERROR;
  BOOLEAN erased = self->EraseRange(self, image + keep, size - keep);
  self->EndWrite(self, image, size);
  return erased ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI MemoryCommitNewArea(FlashInterface*, UINT8, UINT8*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI MemoryRelocatePointers(FlashInterface*, UINT8*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI MemoryVerifyAreaState(FlashInterface*, UINT8*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI MemoryLoadArea(FlashInterface*, UINT8*, UINTN, UINT8, UINT32*) { return EFI_SUCCESS; }

}  // namespace

FlashInterface MemoryInterface = {
    MemoryBeginWrite,      MemoryEndWrite,         MemoryEraseRange,
    MemoryWriteRange,      MemoryStartNewArea,     MemoryCommitNewArea,
    MemoryRelocatePointers, MemoryVerifyAreaState, MemoryLoadArea,
};
