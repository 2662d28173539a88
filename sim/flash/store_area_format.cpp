#include "sim/flash/store_area_format.h"

#include <cassert>
#include <cstring>

#include "uefi/firmware_volume.h"

namespace sim {

std::uint32_t StoreFileOffset(const AreaFormat& format) {
  if (!format.ExtHeaderSize) return 0x48;
  return (0x48 + *format.ExtHeaderSize + 7u) & ~7u;
}

std::uint16_t VolumeHeaderChecksum(const std::uint8_t* header, std::size_t length) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum = static_cast<std::uint16_t>(sum + (header[i] | (header[i + 1] << 8)));
  return static_cast<std::uint16_t>(0x10000 - sum);
}

std::vector<std::uint8_t> FormatStoreArea(const AreaFormat& format) {
  assert(format.Size % 4096 == 0 && format.Size >= 0x1000);
  std::vector<std::uint8_t> area(format.Size, 0xFF);

  EFI_FIRMWARE_VOLUME_HEADER fv{};
  std::memset(fv.ZeroVector, 0, sizeof fv.ZeroVector);
  fv.FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  fv.FvLength = format.Size;
  fv.Signature = EFI_FVH_SIGNATURE;
  fv.Attributes = EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_WRITE_ENABLED_CAP |
                  EFI_FVB2_WRITE_STATUS | EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED |
                  EFI_FVB2_ERASE_POLARITY | EFI_FVB2_ALIGNMENT_16;
  fv.HeaderLength = 0x48;
  fv.Checksum = 0;
  fv.ExtHeaderOffset = format.ExtHeaderSize ? 0x48 : 0;
  fv.Reserved[0] = 0;
  fv.Revision = EFI_FVH_REVISION;
  fv.BlockMap[0].NumBlocks = static_cast<std::uint32_t>(format.Size / 4096);
  fv.BlockMap[0].Length = 4096;
  std::memcpy(area.data(), &fv, sizeof fv);
  EFI_FV_BLOCK_MAP_ENTRY terminator{0, 0};
  std::memcpy(area.data() + sizeof fv, &terminator, sizeof terminator);
  const std::uint16_t checksum = VolumeHeaderChecksum(area.data(), 0x48);
  std::memcpy(area.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &checksum, 2);

  std::uint32_t file = StoreFileOffset(format);
  if (format.ExtHeaderSize) {
    EFI_FIRMWARE_VOLUME_EXT_HEADER ext{format.VolumeName, *format.ExtHeaderSize};
    std::memset(area.data() + 0x48, 0, *format.ExtHeaderSize);
    std::memcpy(area.data() + 0x48, &ext, sizeof ext);
    // Padding up to the file is what the file system leaves erased.
    std::memset(area.data() + 0x48 + *format.ExtHeaderSize, 0xFF, file - 0x48 - *format.ExtHeaderSize);
  }

  EFI_FFS_FILE_HEADER ffs{};
  ffs.Name = kStoreFileGuid;
  ffs.Type = EFI_FV_FILETYPE_RAW;
  ffs.Attributes = 0;
  const std::uint64_t fileSize = format.Size - file;
  ffs.Size[0] = static_cast<std::uint8_t>(fileSize);
  ffs.Size[1] = static_cast<std::uint8_t>(fileSize >> 8);
  ffs.Size[2] = static_cast<std::uint8_t>(fileSize >> 16);
  ffs.IntegrityCheckFile = FFS_FIXED_CHECKSUM;
  // The header checksum is taken with State and the file checksum as 0.
  ffs.IntegrityCheckHeader = 0;
  ffs.State = 0;
  std::uint8_t sum = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ffs);
  for (std::size_t i = 0; i < sizeof ffs; ++i)
    if (i != offsetof(EFI_FFS_FILE_HEADER, IntegrityCheckFile)) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  ffs.IntegrityCheckHeader = static_cast<std::uint8_t>(0x100 - sum);
  ffs.State = static_cast<std::uint8_t>(~format.State);
  std::memcpy(area.data() + file, &ffs, sizeof ffs);
  return area;
}

}  // namespace sim
