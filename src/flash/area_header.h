// The firmware-volume header of a store area and where its records begin.
#pragma once

#include "uefi/base.h"

// Field offsets from the start of an area.
inline constexpr UINTN AREA_FV_LENGTH_OFFSET = 0x20;
inline constexpr UINTN AREA_SIGNATURE_OFFSET = 0x28;
inline constexpr UINTN AREA_HEADER_LENGTH_OFFSET = 0x30;
inline constexpr UINTN AREA_EXT_HEADER_OFFSET_OFFSET = 0x34;
inline constexpr UINT16 AREA_HEADER_LENGTH = 0x48;
// The file header that covers the records; its last byte holds the area state.
inline constexpr UINTN AREA_FILE_HEADER_SIZE = 24;
inline constexpr UINTN AREA_FILE_STATE_OFFSET = 23;

// Offset D of the area's file header just past the volume header and its
// extension, or 0 when the header is not usable (wrong signature or header
// length, extension header out of range).
UINT32 AreaDataOffset(const UINT8* area);
