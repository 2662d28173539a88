// The interface of the non-volatile store: every change is applied to the
// flash part first and mirrored into the shadow image only when the flash took
// it; after a failure the affected bytes are read back, so the shadow never
// shows what the flash does not hold.
#include <cstring>

#include "core/phases.h"
#include "core/smm_environment.h"
#include "flash/flash_interface.h"
#include "flash/store_area.h"
#include "store/image_changes.h"
#include "uefi/unaligned.h"

namespace {

FlashStoreInterface* Self(FlashInterface* self) { return reinterpret_cast<FlashStoreInterface*>(self); }

UINT64 FlashAddress(const FlashStoreInterface* fs, const UINT8* address) {
  return AddressOf(address) + static_cast<UINT64>(fs->ShadowOffset);
}

// Re-reads [address, address + size) of the shadow from flash. A failed read
// leaves nothing better to show, so its result is not used.
void RereadShadow(FlashStoreInterface* fs, UINT8* address, UINTN size) {
  if (size == 0) return;
  fs->Device->Read(FlashAddress(fs, address), size, address);
  NoteImageChange(address, size);
}

BOOLEAN EFIAPI FlashBeginWrite(FlashInterface* self, UINT8*, UINTN) {
  FlashStoreInterface* fs = Self(self);
  if (EFI_ERROR(fs->Device->EnableWrites())) {
    ReportFlashFailure();
    return FALSE;
  }
  return TRUE;
}

BOOLEAN EFIAPI FlashEndWrite(FlashInterface* self, UINT8*, UINTN) {
  return EFI_ERROR(Self(self)->Device->DisableWrites()) ? FALSE : TRUE;
}

// Erases the blocks holding [address, address + size) and mirrors it in the
// shadow; after a failed erase the shadow is read back from flash.
bool EraseRun(FlashStoreInterface* fs, UINT8* address, UINTN size) {
  bool ok = EraseBlocks(fs->Device, FlashAddress(fs, address), size);
  if (fs->ShadowOffset == 0) {
    // The image is the flash: the erase changed it, whole or in part.
    NoteImageChange(address, size);
    return ok;
  }
  if (ok) {
    std::memset(address, 0xFF, size);
    NoteImageChange(address, size);
    return true;
  }
  // The erase may have taken whole blocks before the bytes around the range
  // could be restored: re-read every block it touched that lies in the area.
  UINT8* first = address;
  UINT8* last = address + size;
  const UINT64 flashFirst = FlashAddress(fs, address);
  const UINT64 head = flashFirst % FLASH_BLOCK_SIZE;
  const UINT64 tail = (FLASH_BLOCK_SIZE - 1) - ((flashFirst + size - 1) % FLASH_BLOCK_SIZE);
  if (gFlashStoreState.AreaSize != 0) {
    UINT8* areaBegin = PointerAt(fs->MainArea - static_cast<UINT64>(fs->ShadowOffset));
    UINT8* areaEnd = areaBegin + gFlashStoreState.AreaSize;
    first = (address - areaBegin >= static_cast<INTN>(head)) ? address - head : areaBegin;
    last = (areaEnd - last >= static_cast<INTN>(tail)) ? last + tail : areaEnd;
  }
  RereadShadow(fs, first, static_cast<UINTN>(last - first));
  return false;
}

// Block by block: a block whose bytes of the range read erased already is
// passed over, and each run of blocks that hold programmed bytes is erased
// with one call.
BOOLEAN EFIAPI FlashEraseRange(FlashInterface* self, UINT8* address, UINTN size) {
  FlashStoreInterface* fs = Self(self);
  UINTN at = 0;
  auto piece = [&](UINTN from) {
    const UINTN inBlock = FLASH_BLOCK_SIZE - FlashAddress(fs, address + from) % FLASH_BLOCK_SIZE;
    return size - from < inBlock ? size - from : inBlock;
  };
  while (at < size) {
    UINTN length = piece(at);
    if (IsBlank(address + at, length)) {
      at += length;
      continue;
    }
    const UINTN start = at;
    at += length;
    while (at < size && !IsBlank(address + at, length = piece(at))) at += length;
    if (!EraseRun(fs, address + start, at - start)) return FALSE;
  }
  return TRUE;
}

BOOLEAN EFIAPI FlashWriteRange(FlashInterface* self, UINT8* destination, UINTN size, const UINT8* source) {
  if (size == 0) return TRUE;
  FlashStoreInterface* fs = Self(self);
  if (WriteDevice(fs->Device, FlashAddress(fs, destination), size, source)) {
    if (destination != source) std::memmove(destination, source, size);
    NoteImageChange(destination, size);
    return TRUE;
  }
  RereadShadow(fs, destination, size);
  return FALSE;
}

EFI_STATUS EFIAPI FlashRelocatePointers(FlashInterface* self, UINT8* newImage) {
  FlashStoreInterface* fs = Self(self);
  EFI_CONVERT_POINTER convert = gSmmEnv.RuntimeServices != nullptr ? gSmmEnv.RuntimeServices->ConvertPointer : nullptr;
  if (convert == nullptr) return EFI_UNSUPPORTED;
  convert(0, reinterpret_cast<VOID**>(&fs->MainArea));
  fs->ShadowOffset = static_cast<INT64>(fs->MainArea - AddressOf(newImage));
  if (fs->BackupArea != 0) convert(0, reinterpret_cast<VOID**>(&fs->BackupArea));
  convert(0, reinterpret_cast<VOID**>(&fs->Device));
  VOID** slots = reinterpret_cast<VOID**>(&fs->Ops);
  for (UINTN i = 0; i < sizeof(FlashInterface) / sizeof(VOID*); ++i) convert(0, &slots[i]);
  return EFI_SUCCESS;
}

}  // namespace

// The load state: the nine slots, no areas and no device yet.
constexpr FlashStoreInterface kFlashStoreTemplate = {
    {FlashBeginWrite, FlashEndWrite, FlashEraseRange, FlashWriteRange, FlashStartNewArea, FlashCommitNewArea,
     FlashRelocatePointers, FlashVerifyAreaState, FlashLoadArea},
    0,
    0,
    0,
    nullptr};

FlashStoreInterface gFlashStore = kFlashStoreTemplate;
FlashStoreState gFlashStoreState;

bool RewritesInPlace(const FlashInterface* ops) { return ops == &gFlashStore.Ops && gFlashStore.BackupArea == 0; }

void ResetFlashStoreInterface() {
  gFlashStore = kFlashStoreTemplate;
  gFlashStoreState = FlashStoreState{};
}
