// Formats store areas the way a firmware build lays them out: a complete PI
// firmware volume (FFS2 file system, erase polarity 1, a block map of 4 KiB
// blocks, a correct header checksum) holding one raw file, the record store,
// whose header checksum is correct and whose state byte says what the area is
// (docs/format.md, "Areas and their states").
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "uefi/guid.h"

namespace sim {

// The raw file that holds a store's records.
inline constexpr EFI_GUID kStoreFileGuid = MakeGuid("CEF5B9A3-476D-497F-9FDC-E98143E0422C");

// Area states as the state byte encodes them (the byte is the complement).
inline constexpr std::uint8_t kAreaBuilding = 0x03;
inline constexpr std::uint8_t kAreaComplete = 0x07;
inline constexpr std::uint8_t kAreaCurrent = 0x0F;
inline constexpr std::uint8_t kAreaSuperseded = 0x1F;

struct AreaFormat {
  std::uint64_t Size = 0x40000;
  std::uint8_t State = kAreaCurrent;
  // An extension header of this size (20..160) right behind the volume header.
  std::optional<std::uint32_t> ExtHeaderSize;
  EFI_GUID VolumeName = MakeGuid("A1B2C3D4-0000-4000-8000-00000000CAFE");
};

// A whole area: the headers, then erased space.
std::vector<std::uint8_t> FormatStoreArea(const AreaFormat& format);

// Offset of the file header in an area formatted so (0x48 without extension).
std::uint32_t StoreFileOffset(const AreaFormat& format);
// Offset of the first record: the file header's end.
inline std::uint32_t StoreRecordsOffset(const AreaFormat& format) { return StoreFileOffset(format) + 24; }
// Offset of the state byte.
inline std::uint32_t StoreStateOffset(const AreaFormat& format) { return StoreFileOffset(format) + 23; }

// The 16-bit checksum of a firmware-volume header: the header's u16 words
// sum to 0.
std::uint16_t VolumeHeaderChecksum(const std::uint8_t* header, std::size_t length);

}  // namespace sim
