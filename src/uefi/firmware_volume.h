// Firmware volume and firmware file headers of the PI specification.
#pragma once

#include "uefi/guid.h"

// Describes the on-media headers met on the way from a firmware volume down to a section: volume
// header, optional extended header, file header, section header. A reader goes from the volume
// header to the files by HeaderLength or the extended header, then from file to file and section
// to section by their sizes. The block map entry here stands for a run of NumBlocks blocks of
// Length bytes, and an entry with both fields zero ends the map. Multi-byte fields are
// little-endian, and the assertions pin each layout to its stored form.
struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  // Length of the whole volume in bytes, this header included.
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  // Covers the full block map with its terminator, so it exceeds sizeof when there is a real
  // entry: 56 + 8 + 8 = 72 for one run and the terminator.
  UINT16 HeaderLength;
  // Chosen so that the 16-bit words of the header, over HeaderLength bytes, sum to zero; changing
  // a header field means recomputing it.
  UINT16 Checksum;
  // Offset from the start of the volume to the extended header; zero means there is none.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  // Declared with one element but variable in length; walk it to the zero entry instead of
  // trusting the array bound.
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ZeroVector) == 0x00);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 0x10);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 0x2C);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 0x32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Reserved) == 0x36);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 0x37);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 0x38);

// "_FVH" read as a little-endian u32.
inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;

// Volume attribute bits used when an image is formatted.
inline constexpr UINT32 EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
inline constexpr UINT32 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
inline constexpr UINT32 EFI_FVB2_READ_STATUS = 0x00000004;
inline constexpr UINT32 EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008;
inline constexpr UINT32 EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010;
inline constexpr UINT32 EFI_FVB2_WRITE_STATUS = 0x00000020;
inline constexpr UINT32 EFI_FVB2_LOCK_CAP = 0x00000040;
inline constexpr UINT32 EFI_FVB2_LOCK_STATUS = 0x00000080;
inline constexpr UINT32 EFI_FVB2_STICKY_WRITE = 0x00000200;
inline constexpr UINT32 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
// Set when erased flash reads as ones. File state bits are then stored inverted.
inline constexpr UINT32 EFI_FVB2_ERASE_POLARITY = 0x00000800;
inline constexpr UINT32 EFI_FVB2_READ_LOCK_CAP = 0x00001000;
inline constexpr UINT32 EFI_FVB2_READ_LOCK_STATUS = 0x00002000;
inline constexpr UINT32 EFI_FVB2_WRITE_LOCK_CAP = 0x00004000;
inline constexpr UINT32 EFI_FVB2_WRITE_LOCK_STATUS = 0x00008000;
// A value in a multi-bit field, not a single flag: the field holds the base-two logarithm of the
// alignment from bit 16 up, so 4 << 16 means 2^4 = 16 bytes.
inline constexpr UINT32 EFI_FVB2_ALIGNMENT_16 = 0x00040000;

inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = MakeGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");

struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, FvName) == 0);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize) == 0x10);

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT8 IntegrityCheckHeader;
  UINT8 IntegrityCheckFile;
  UINT8 Type;
  UINT8 Attributes;
  // A 24-bit little-endian length that includes this 24-byte header. Bytes are used because a
  // UINT32 here would swallow State at offset 23.
  UINT8 Size[3];
  UINT8 State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Name) == 0);
static_assert(offsetof(EFI_FFS_FILE_HEADER, IntegrityCheckHeader) == 16);
static_assert(offsetof(EFI_FFS_FILE_HEADER, IntegrityCheckFile) == 17);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Attributes) == 19);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 23);

inline constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr UINT8 EFI_FV_FILETYPE_FREEFORM = 0x02;
// Without FFS_ATTRIB_CHECKSUM the file checksum byte holds this fixed value.
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;
inline constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;

// Firmware file state bits.
inline constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
inline constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
inline constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr UINT8 EFI_FILE_DELETED = 0x10;
inline constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

// Section header (common form) and section types used by the defaults file.
struct EFI_COMMON_SECTION_HEADER {
  // Includes the four header bytes: a 20-byte payload gives 24, stored as 18 00 00. The next
  // section starts at the following four-byte boundary.
  UINT8 Size[3];
  UINT8 Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
inline constexpr UINT8 EFI_SECTION_RAW = 0x19;
