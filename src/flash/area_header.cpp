#include "flash/area_header.h"

#include "uefi/firmware_volume.h"
#include "uefi/unaligned.h"

UINT32 AreaDataOffset(const UINT8* area) {
  if (ReadU32(area + AREA_SIGNATURE_OFFSET) != EFI_FVH_SIGNATURE) return 0;
  if (ReadU16(area + AREA_HEADER_LENGTH_OFFSET) != AREA_HEADER_LENGTH) return 0;
  UINT32 ext = ReadU16(area + AREA_EXT_HEADER_OFFSET_OFFSET);
  if (ext == 0) return AREA_HEADER_LENGTH;
  // The extension must start behind the volume header and end within the
  // first 0x100 bytes that area selection reads.
  if (ext < 0x48 || ext > 0xD4) return 0;
  UINT32 extSize = ReadU32(area + ext + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
  if (extSize < 0x14 || extSize > 0xA0) return 0;
  UINT32 d = ext + extSize;
  return (d + 7u) & ~7u;
}
