// Where the store areas lie in a flash image: blank images for `init`, and
// the search for store areas in an image (a dump of a whole flash part) when
// the user does not give their offsets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/smmvar/store_reader.h"

namespace smmvar {

inline constexpr std::uint64_t kBlockSize = 0x1000;
inline constexpr std::uint64_t kDefaultAreaSize = 0x40000;
inline constexpr std::uint64_t kMinAreaSize = 0x2000;
// The store file's 24-bit size field bounds an area.
inline constexpr std::uint64_t kMaxAreaSize = 0x800000;
// The largest flash part a board carries (2 Gbit): images beyond it are refused
// before they are read.
inline constexpr std::uint64_t kMaxImageSize = 0x10000000;

// A blank image: `areas` (1 or 2) store areas of areaSize bytes back to back,
// each a complete firmware volume holding the empty store file; the first is
// current, the second superseded (so that a search finds both).
std::vector<std::uint8_t> CreateBlankImage(int areas, std::uint64_t areaSize);
// Why an area size or image size is not acceptable (empty when it is).
std::string CheckAreaSize(std::uint64_t areaSize);

struct StoreVolume {
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;
  AreaHeaderView Header;
};
// Firmware volumes at 4 KiB boundaries whose first file is the store file (or
// the bare header the driver writes over an area it found unusable).
std::vector<StoreVolume> FindStoreVolumes(std::span<const std::uint8_t> image);

struct FlashLayout {
  std::uint64_t MainOffset = 0;
  std::optional<std::uint64_t> BackupOffset;
  std::uint64_t AreaSize = 0;
  std::string How;  // "given", "found", "found (other half)"
};

struct LayoutRequest {
  std::optional<std::uint64_t> MainOffset;
  std::optional<std::uint64_t> BackupOffset;
  std::optional<std::uint64_t> AreaSize;
  std::optional<int> Areas;  // 1 forces a single area
};

// The layout of the image: what the request gives, the rest from the search.
// false with error when the areas cannot be placed or found.
bool ResolveLayout(std::span<const std::uint8_t> image, const LayoutRequest& request, FlashLayout* layout,
                   std::string* error);

// The flash part is mapped so that it ends at 4 GiB, as on the board.
std::uint64_t FlashBaseFor(std::uint64_t imageSize);

// The area in use: the one the state rule prefers (main when both lose).
std::uint64_t CurrentAreaOffset(std::span<const std::uint8_t> image, const FlashLayout& layout);

}  // namespace smmvar
