#include "flash/area_header.h"

#include "uefi/firmware_volume.h"
#include "uefi/unaligned.h"

UINT32 AreaDataOffset(const UINT8* area) {
  if (ReadU32(area + AREA_SIGNATURE_OFFSET) != EFI_FVH_SIGNATURE) return 0;
  if (ReadU16(area + AREA_HEADER_LENGTH_OFFSET) != AREA_HEADER_LENGTH) return 0;
  UINT32 ext = ReadU16(area + AREA_EXT_HEADER_OFFSET_OFFSET);
  if (ext == 0) return AREA_HEADER_LENGTH;
  // Bounding ext first keeps the following size read inside the first 0x100 bytes.
  if (ext < 0x48 || ext > 0xD4) return 0;
  UINT32 extSize = ReadU32(area + ext + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
  if (extSize < 0x14 || extSize > 0xA0) return 0;
  // Rounds up to 8 bytes: ext 0x48 with extSize 0x14 ends at 0x5C and gives 0x60, so the state
  // byte lies at 0x77.
  UINT32 d = (ext + extSize + 7u) & ~7u;
  // Areas are chosen from their first 0x100 bytes; a header that pushes the
  // state byte past them cannot be chosen reliably, so it is not usable.
  if (d + AREA_FILE_STATE_OFFSET >= AREA_PROBE_SIZE) return 0;
  return d;
}

UINT32 AreaDataOffsetIgnoringHeader(const UINT8* area) {
  UINT32 d = AREA_HEADER_LENGTH;
  const UINT32 ext = ReadU16(area + AREA_EXT_HEADER_OFFSET_OFFSET);
  if (ext >= 0x48 && ext <= 0xD4) {
    const UINT32 extSize = ReadU32(area + ext + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
    if (extSize >= 0x14 && extSize <= 0xA0) d = (ext + extSize + 7u) & ~7u;
  }
  return d + AREA_FILE_STATE_OFFSET < AREA_PROBE_SIZE ? d : 0;
}

UINT8 AreaStateInImage(const UINT8* area) {
  UINT32 d = AreaDataOffset(area);
  if (d == 0) return AREA_STATE_NONE;
  UINT8 byte = area[d + AREA_FILE_STATE_OFFSET];
  return byte == 0xFF ? AREA_STATE_NONE : static_cast<UINT8>(~byte);
}

UINT8 AreaStateInFlash(FLASH_READ read, UINT64 area, UINT32 stateOffset) {
  UINT8 signature[4];
  UINT8 byte = 0xFF;
  if (EFI_ERROR(read(area + AREA_SIGNATURE_OFFSET, sizeof signature, signature))) return AREA_STATE_NONE;
  if (ReadU32(signature) != EFI_FVH_SIGNATURE) return AREA_STATE_NONE;
  if (EFI_ERROR(read(area + stateOffset, 1, &byte))) return AREA_STATE_NONE;
  return byte == 0xFF ? AREA_STATE_NONE : static_cast<UINT8>(~byte);
}

// States 0x07, 0x0F and 0x1F pass. 0x03 lacks DATA_VALID and 0x20 is ruled out by the mask.
bool AreaStateUsable(UINT8 state) { return (state & EFI_FILE_DATA_VALID) != 0 && (state & 0xE0) == 0; }

bool PreferFirstArea(UINT8 first, UINT8 second, bool* secondUsable) {
  bool ua = AreaStateUsable(first);
  bool ub = AreaStateUsable(second);
  if (secondUsable != nullptr) *secondUsable = ub;
  // With no usable area the result is false as well, so a caller must also look at *secondUsable
  // before taking the second.
  if (!(ua && ub)) return ua;
  if (second & EFI_FILE_DELETED) return true;
  if (first & EFI_FILE_DELETED) return false;
  // A complete area that is not yet current beats the current one: first 0x0F with second 0x07
  // picks the second.
  if (first & EFI_FILE_MARKED_FOR_UPDATE) return (second & EFI_FILE_MARKED_FOR_UPDATE) != 0;
  return true;
}

EFI_STATUS PrepareStateByte(UINT8** p, UINT8* v) {
  if (p == nullptr || *p == nullptr || v == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 d = AreaDataOffset(*p);
  // On success a byte of 0xF8 (state 0x07) with *v 0x08 gives 0xF0, which reads back as state
  // 0x0F.
  if (d == 0) return EFI_DEVICE_ERROR;
  *p = *p + d + AREA_FILE_STATE_OFFSET;
  *v = static_cast<UINT8>(**p & ~*v);
  return EFI_SUCCESS;
}

bool EnsureAreaHeader(UINT8* image, UINTN size, bool create) {
  if (AreaDataOffset(image) != 0 && ReadU64(image + AREA_FV_LENGTH_OFFSET) == size) return true;
  if (create) {
    WriteU32(image + AREA_SIGNATURE_OFFSET, EFI_FVH_SIGNATURE);
    WriteU16(image + AREA_HEADER_LENGTH_OFFSET, AREA_HEADER_LENGTH);
    WriteU16(image + AREA_EXT_HEADER_OFFSET_OFFSET, 0);
    WriteU64(image + AREA_FV_LENGTH_OFFSET, size);
    image[AREA_HEADER_LENGTH + AREA_FILE_STATE_OFFSET] = static_cast<UINT8>(~AREA_STATE_CURRENT);
  }
  // False even after a header was written: the result tells what the image held on entry.
  return false;
}
