// The firmware-volume header of a store area, where its records begin, and
// the area state kept in its file header. The header fields and the meaning
// and order of the states are docs/format.md's "Areas and their states".
#pragma once

#include "flash/flash_device.h"
#include "uefi/status.h"

// Field offsets from the start of an area.
inline constexpr UINTN AREA_FV_LENGTH_OFFSET = 0x20;
inline constexpr UINTN AREA_SIGNATURE_OFFSET = 0x28;
inline constexpr UINTN AREA_HEADER_LENGTH_OFFSET = 0x30;
inline constexpr UINTN AREA_EXT_HEADER_OFFSET_OFFSET = 0x34;
inline constexpr UINT16 AREA_HEADER_LENGTH = 0x48;
// The file header that covers the records; its last byte holds the area state.
inline constexpr UINTN AREA_FILE_HEADER_SIZE = 24;
inline constexpr UINTN AREA_FILE_STATE_OFFSET = 23;
// Area selection reads this much of each area; the state byte must lie in it.
inline constexpr UINTN AREA_PROBE_SIZE = 0x100;

// The name of the raw file that holds the records.
inline constexpr EFI_GUID STORE_FILE_GUID = MakeGuid("CEF5B9A3-476D-497F-9FDC-E98143E0422C");

// Area states (the firmware-file state bits; the byte holds their complement).
inline constexpr UINT8 AREA_STATE_NONE = 0x20;        // erased byte or no usable header
inline constexpr UINT8 AREA_STATE_BUILDING = 0x03;    // new area, records being written
inline constexpr UINT8 AREA_STATE_COMPLETE = 0x07;    // complete, written outside this driver
inline constexpr UINT8 AREA_STATE_CURRENT = 0x0F;
inline constexpr UINT8 AREA_STATE_SUPERSEDED = 0x1F;

// Offset D of the area's file header just past the volume header and its
// extension, or 0 when the header is not usable: wrong signature or header
// length, an extension header out of range, or a state byte that would lie
// beyond the bytes area selection reads.
UINT32 AreaDataOffset(const UINT8* area);

// Where the file header of an area would lie when its volume header is
// damaged: as AreaDataOffset, but without testing the signature and the
// header length (an extension header out of range counts as none). 0 when
// the state byte would lie beyond the bytes area selection reads.
UINT32 AreaDataOffsetIgnoringHeader(const UINT8* area);

// The state of an area image: the complement of its state byte; 0x20 when the
// byte is erased or the header is not usable.
UINT8 AreaStateInImage(const UINT8* area);

// The state of an area as the flash holds it (signature and state byte are
// read through the device); 0x20 on a failed read or a missing signature.
UINT8 AreaStateInFlash(FLASH_READ read, UINT64 area, UINT32 stateOffset);

// A usable state has DATA_VALID and none of 0x20, 0x40, 0x80.
bool AreaStateUsable(UINT8 state);

// Which of two areas holds the store: true for the first. *secondUsable tells
// whether the second one could be used.
bool PreferFirstArea(UINT8 first, UINT8 second, bool* secondUsable);

// Points *p (an area image) at its state byte and turns *v (a state bit set)
// into the byte value that also sets those bits.
//   EFI_SUCCESS            *p and *v updated
//   EFI_INVALID_PARAMETER  no value given
//   EFI_DEVICE_ERROR       the image has no usable header
EFI_STATUS PrepareStateByte(UINT8** p, UINT8* v);

// True when the image holds a usable header whose FvLength equals size. When
// it does not and create is set, a bare header is written into the image:
// signature, header length, no extension, FvLength and state 0x0F.
bool EnsureAreaHeader(UINT8* image, UINTN size, bool create);
