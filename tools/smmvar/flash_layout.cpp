#include "tools/smmvar/flash_layout.h"

#include <algorithm>

#include "sim/flash/store_area_format.h"
#include "tools/smmvar/image_check.h"
#include "tools/smmvar/text_codec.h"
#include "uefi/firmware_volume.h"
#include "uefi/unaligned.h"

namespace smmvar {

// An empty string means the size is accepted; otherwise it is the reason for the refusal. Both
// limits are themselves allowed.
std::string CheckAreaSize(std::uint64_t areaSize) {
  if (areaSize % kBlockSize != 0) return "the area size " + Hex(areaSize) + " is not a multiple of 4 KiB";
  if (areaSize < kMinAreaSize) return "the area size " + Hex(areaSize) + " is below " + Hex(kMinAreaSize);
  if (areaSize > kMaxAreaSize) return "the area size " + Hex(areaSize) + " is above " + Hex(kMaxAreaSize);
  return {};
}

std::vector<std::uint8_t> CreateBlankImage(int areas, std::uint64_t areaSize) {
  sim::AreaFormat format;
  format.Size = areaSize;
  format.State = sim::kAreaCurrent;
  std::vector<std::uint8_t> image = sim::FormatStoreArea(format);
  if (areas == 2) {
    // Only the first area is marked current, so the two never make the same claim. Any count other
    // than 2 yields a single area.
    format.State = sim::kAreaSuperseded;
    std::vector<std::uint8_t> second = sim::FormatStoreArea(format);
    image.insert(image.end(), second.begin(), second.end());
  }
  return image;
}

namespace {

bool BareStoreHeader(std::span<const std::uint8_t> area, const AreaHeaderView& h) {
  // What the driver writes over an unusable area: signature, lengths and the
  // state byte, the file's other bytes left erased.
  if (h.DataOffset == 0 || h.State == kStateNone) return false;
  for (std::size_t i = 0; i < 16; ++i)
    if (area[h.DataOffset + i] != 0xFF) return false;
  return true;
}

// A store area the driver can open: a volume whose first file is the store
// file (or the bare header it writes over an unusable area), as long as the area.
bool HoldsStoreArea(std::span<const std::uint8_t> area) {
  const AreaHeaderView h = ReadAreaHeader(area);
  // The length must match exactly, so a valid store volume that is longer or shorter than the area
  // asked for is refused too.
  return h.DataOffset != 0 && h.FvLength == area.size() && (h.StoreFile || BareStoreHeader(area, h));
}

// An area whose volume header is damaged over a sound store file of exactly
// this size: the driver serves its records, given the layout.
bool DamagedHeaderAreaAt(std::span<const std::uint8_t> image, std::uint64_t offset, std::uint64_t size) {
  for (const FoundArea& a : FindAreasLeniently(image))
    if (a.Offset == offset && a.Size == size && !a.HeaderProblem.empty()) return true;
  return false;
}

bool Erased(std::span<const std::uint8_t> area) {
  return std::all_of(area.begin(), area.end(), [](std::uint8_t b) { return b == 0xFF; });
}

}  // namespace

// Results come in ascending offset order and never overlap, because a recognised volume is skipped
// whole. ResolveLayout relies on this when it compares neighbours.
std::vector<StoreVolume> FindStoreVolumes(std::span<const std::uint8_t> image) {
  std::vector<StoreVolume> found;
  std::uint64_t at = 0;
  // Leaves room for the length and signature fields read below, at 0x20 and 0x28.
  while (at + 0x100 <= image.size()) {
    const std::uint8_t* p = image.data() + at;
    if (ReadU32(p + 0x28) != EFI_FVH_SIGNATURE) {
      at += kBlockSize;
      continue;
    }
    const std::uint64_t length = ReadU64(p + 0x20);
    // The lower bound keeps the scan moving, since a zero length would loop forever. Comparing
    // with the bytes left, rather than adding length to the offset, cannot overflow.
    const bool sane = length >= kBlockSize && length % kBlockSize == 0 && length <= image.size() - at;
    if (sane) {
      auto area = image.subspan(at, length);
      AreaHeaderView h = ReadAreaHeader(area);
      if (h.DataOffset != 0 && (h.StoreFile || BareStoreHeader(area, h))) {
        found.push_back({at, length, h});
        at += length;
        continue;
      }
      // Another volume: its contents are not searched.
      at += length;
      continue;
    }
    // A signature with an implausible length is treated as chance data, so the scan advances by
    // just one block.
    at += kBlockSize;
  }
  return found;
}

// The image is mapped so that it ends at 4 GiB: 16 MiB (0x1000000) gives a base of 0xFF000000.
std::uint64_t FlashBaseFor(std::uint64_t imageSize) { return 0x100000000ull - imageSize; }

bool ResolveLayout(std::span<const std::uint8_t> image, const LayoutRequest& request, FlashLayout* layout,
                   std::string* error) {
  const std::uint64_t size = image.size();
  auto fail = [&](std::string why) {
    *error = std::move(why);
    return false;
  };
  const bool single = request.Areas && *request.Areas == 1;
  if (request.BackupOffset && single) return fail("--backup-offset and --areas 1 contradict each other");
  if (request.BackupOffset && !request.MainOffset) return fail("--backup-offset needs --main-offset");

  FlashLayout out;
  if (request.MainOffset) {
    out.How = "given";
    out.MainOffset = *request.MainOffset;
    if (out.MainOffset % kBlockSize != 0) return fail("--main-offset " + Hex(out.MainOffset) + " is not 4 KiB aligned");
    if (out.MainOffset >= size) return fail("--main-offset " + Hex(out.MainOffset) + " lies beyond the image");
    // The area size: given, or read from the volume at that offset.
    if (request.AreaSize) {
      out.AreaSize = *request.AreaSize;
    } else {
      AreaHeaderView h = ReadAreaHeader(image.subspan(out.MainOffset));
      out.AreaSize = (h.DataOffset != 0 && h.FvLength % kBlockSize == 0) ? h.FvLength : kDefaultAreaSize;
    }
    if (std::string why = CheckAreaSize(out.AreaSize); !why.empty()) return fail(why);
    if (out.MainOffset + out.AreaSize > size) return fail("the main area runs past the end of the image");
    // Offsets that hold no store would have the driver start a fresh one over
    // whatever lies there.
    if (!HoldsStoreArea(image.subspan(out.MainOffset, out.AreaSize)) &&
        !DamagedHeaderAreaAt(image, out.MainOffset, out.AreaSize))
      return fail("--main-offset " + Hex(out.MainOffset) + " holds no store area of " + Hex(out.AreaSize) +
                  " bytes (the areas are found without offsets; init creates an image)");
    if (request.BackupOffset) {
      out.BackupOffset = *request.BackupOffset;
    } else if (!single) {
      // The partner is a store area of the same size right beside it.
      for (const StoreVolume& v : FindStoreVolumes(image))
        if (v.Length == out.AreaSize &&
            (v.Offset == out.MainOffset + out.AreaSize || v.Offset + out.AreaSize == out.MainOffset)) {
          out.BackupOffset = v.Offset;
          break;
        }
    }
  } else {
    std::vector<StoreVolume> found = FindStoreVolumes(image);
    out.How = "found";
    if (found.empty()) {
      // No volume header leads to a store: a store file whose header was
      // damaged is still the store the driver serves (the layout comes from
      // the boot phase, not from the header).
      std::string problem;
      for (const FoundArea& a : FindAreasLeniently(image))
        if (a.Offset + a.Size <= size) {
          found.push_back({a.Offset, a.Size, ReadAreaHeader(image.subspan(a.Offset, a.Size))});
          if (problem.empty()) problem = a.HeaderProblem;
        }
      if (found.empty())
        return fail("no store area found in the image (give --main-offset, or create one with init)");
      out.How = "found by its store file: " + problem;
    }
    if (found.size() == 1) {
      out.MainOffset = found[0].Offset;
      out.AreaSize = found[0].Length;
      // An image of exactly two areas whose second lost its header (an erase
      // that power cut short) still has two areas.
      if (!single && size == 2 * out.AreaSize) {
        out.BackupOffset = out.MainOffset == 0 ? out.AreaSize : 0;
        out.How += " (other half)";
      }
    } else {
      std::optional<std::size_t> pair;
      for (std::size_t i = 0; i + 1 < found.size(); ++i) {
        if (found[i].Length == found[i + 1].Length && found[i].Offset + found[i].Length == found[i + 1].Offset) {
          if (pair) return fail("several pairs of store areas found; give --main-offset and --backup-offset");
          pair = i;
        }
      }
      if (!pair) return fail("several store areas found; give --main-offset and --backup-offset");
      out.MainOffset = found[*pair].Offset;
      out.AreaSize = found[*pair].Length;
      if (!single) out.BackupOffset = found[*pair + 1].Offset;
    }
    if (request.AreaSize && *request.AreaSize != out.AreaSize)
      return fail("the store area found is " + Hex(out.AreaSize) + " bytes, not --area-size " + Hex(*request.AreaSize));
    if (std::string why = CheckAreaSize(out.AreaSize); !why.empty()) return fail(why);
  }
  if (out.BackupOffset) {
    const std::uint64_t b = *out.BackupOffset;
    if (b % kBlockSize != 0) return fail("--backup-offset " + Hex(b) + " is not 4 KiB aligned");
    if (b >= size || b + out.AreaSize > size) return fail("the backup area runs past the end of the image");
    if (b < out.MainOffset + out.AreaSize && out.MainOffset < b + out.AreaSize)
      return fail("the main and backup areas overlap");
    const std::span<const std::uint8_t> backup = image.subspan(b, out.AreaSize);
    if (request.BackupOffset && !HoldsStoreArea(backup) && !Erased(backup))
      return fail("--backup-offset " + Hex(b) + " holds neither a store area of " + Hex(out.AreaSize) +
                  " bytes nor erased flash");
  }
  // A layout on the command line must not contradict the one the image
  // itself shows: the driver would serve another store (or half of one)
  // than the image holds.
  if (request.MainOffset || request.BackupOffset || request.Areas) {
    FlashLayout found;
    std::string ignored;
    LayoutRequest search;
    search.AreaSize = request.AreaSize;
    if (ResolveLayout(image, search, &found, &ignored)) {
      const bool twoStores = found.BackupOffset && HoldsStoreArea(image.subspan(*found.BackupOffset, found.AreaSize));
      std::string held = twoStores ? "two store areas of " + Hex(found.AreaSize) + " bytes, at " +
                                         Hex(std::min(found.MainOffset, *found.BackupOffset)) + " and " +
                                         Hex(std::max(found.MainOffset, *found.BackupOffset))
                                   : "one store area of " + Hex(found.AreaSize) + " bytes, at " + Hex(found.MainOffset);
      auto isFound = [&](std::uint64_t at) {
        return at == found.MainOffset || (found.BackupOffset && at == *found.BackupOffset);
      };
      std::string given;
      if (single && twoStores) given = "--areas 1";
      else if (request.Areas && *request.Areas == 2 && !found.BackupOffset) given = "--areas 2";
      else if (request.MainOffset && !isFound(*request.MainOffset)) given = "--main-offset " + Hex(*request.MainOffset);
      else if (request.BackupOffset && (!isFound(*request.BackupOffset) || *request.BackupOffset == *request.MainOffset))
        given = "--backup-offset " + Hex(*request.BackupOffset);
      if (!given.empty())
        return fail(given + " contradicts the image: it holds " + held +
                    "; leave the layout options out (the areas are found)");
    }
  }

  // The area in use goes first, as the boot phase describes it.
  if (out.BackupOffset) {
    const std::uint8_t a = ReadAreaHeader(image.subspan(out.MainOffset, out.AreaSize)).State;
    const std::uint8_t b = ReadAreaHeader(image.subspan(*out.BackupOffset, out.AreaSize)).State;
    if (out.How != "given" && !PreferFirstArea(a, b) && AreaStateUsable(b))
      std::swap(out.MainOffset, *out.BackupOffset);
  }
  *layout = out;
  return true;
}

// Applies the same choice as ResolveLayout but to given offsets as well, and from the states in
// the image passed in, so the answer can be the backup offset even for a resolved layout.
std::uint64_t CurrentAreaOffset(std::span<const std::uint8_t> image, const FlashLayout& layout) {
  if (!layout.BackupOffset) return layout.MainOffset;
  const std::uint8_t a = ReadAreaHeader(image.subspan(layout.MainOffset, layout.AreaSize)).State;
  const std::uint8_t b = ReadAreaHeader(image.subspan(*layout.BackupOffset, layout.AreaSize)).State;
  if (!PreferFirstArea(a, b) && AreaStateUsable(b)) return *layout.BackupOffset;
  return layout.MainOffset;
}

}  // namespace smmvar
