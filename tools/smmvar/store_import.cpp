#include "tools/smmvar/store_import.h"

#include <algorithm>
#include <cstring>

#include "tools/smmvar/text_codec.h"
#include "uefi/unaligned.h"

namespace smmvar {

namespace {

constexpr EFI_GUID kAuthStoreGuid = MakeGuid("AAF32C78-947B-439A-A180-2E144EC37792");
constexpr EFI_GUID kPlainStoreGuid = MakeGuid("DDCF3616-3275-4164-98B6-FE85707FFE7D");
constexpr std::size_t kStoreHeaderSize = 28;
constexpr std::size_t kAuthTimeStampAt = 16;  // in an authenticated record's header
constexpr std::uint8_t kInDeletedTransition = 0x3E;  // added, then marked for deletion
constexpr std::uint32_t kFvSignature = 0x4856465F;  // "_FVH"

// The GUID at the start of a store tells its record layout. *authenticated is written only on a
// match, so the caller's value survives a failed test.
bool IsStoreGuid(const std::uint8_t* p, bool* authenticated) {
  if (std::memcmp(p, &kAuthStoreGuid, 16) == 0) {
    *authenticated = true;
    return true;
  }
  if (std::memcmp(p, &kPlainStoreGuid, 16) == 0) {
    *authenticated = false;
    return true;
  }
  return false;
}

// A firmware volume at offset at whose data begins with a variable store:
// the store's offset, or 0.
std::uint64_t StoreInVolumeAt(std::span<const std::uint8_t> file, std::uint64_t at, bool* authenticated) {
  if (at + 0x48 > file.size() || ReadU32(&file[at + 0x28]) != kFvSignature) return 0;
  std::uint64_t data = at + ReadU16(&file[at + 0x30]);
  const std::uint16_t ext = ReadU16(&file[at + 0x34]);
  if (ext != 0 && at + ext + 0x14u <= file.size()) data = at + ((ext + ReadU32(&file[at + ext + 0x10]) + 7u) & ~7u);
  if (data + kStoreHeaderSize > file.size() || !IsStoreGuid(&file[data], authenticated)) return 0;
  return data;
}

// Where the store starts: at 0, behind the volume header (and its
// extension) of a firmware volume at 0, or in the first firmware volume at
// a 4 KiB boundary that holds one (a whole flash dump, code and variables).
bool LocateStore(std::span<const std::uint8_t> file, BootPhaseStoreFile* out, std::string* error) {
  if (file.size() >= kStoreHeaderSize && IsStoreGuid(file.data(), &out->Authenticated)) {
    out->StoreOffset = 0;
    return true;
  }
  for (std::uint64_t at = 0; at + 0x48 <= file.size(); at += 0x1000) {
    if (const std::uint64_t store = StoreInVolumeAt(file, at, &out->Authenticated); store != 0) {
      out->StoreOffset = store;
      out->InVolume = true;
      out->VolumeOffset = at;
      return true;
    }
  }
  *error = file.size() >= 0x48 && ReadU32(&file[0x28]) == kFvSignature
               ? "no firmware volume of the file begins with a variable store"
               : "neither a variable store nor a firmware volume holding one";
  return false;
}

}  // namespace

bool ReadBootPhaseStoreFile(std::span<const std::uint8_t> file, BootPhaseStoreFile* out, std::string* error) {
  *out = BootPhaseStoreFile{};
  if (!LocateStore(file, out, error)) return false;
  const std::uint8_t* store = &file[out->StoreOffset];
  const std::uint64_t size = ReadU32(store + 16);
  if (store[20] != 0x5A || store[21] != 0xFE) {
    *error = "the variable store is not formatted and healthy (format " + Hex(store[20], 2) + ", state " +
             Hex(store[21], 2) + ")";
    return false;
  }
  if (size < kStoreHeaderSize || out->StoreOffset + size > file.size()) {
    *error = "the variable store's size " + Hex(size) + " runs past the end of the file";
    return false;
  }

  const std::size_t header = out->Authenticated ? 60 : 32;
  const std::size_t nameSizeAt = out->Authenticated ? 36 : 8;
  const std::size_t dataSizeAt = out->Authenticated ? 40 : 12;
  const std::size_t guidAt = out->Authenticated ? 44 : 16;
  // Each part: the store header, then whole added records, 4-aligned.
  auto startPart = [&] {
    out->HobStores.emplace_back(store, store + kStoreHeaderSize);
  };
  startPart();
  // The walk is the driver's: it stops at the first record without the
  // start mark or that does not lie wholly within the store (a name of an
  // odd size, or without its terminator, or sizes past the store's end),
  // and steps over a record with an erased field to the bytes behind its
  // header. Where it stops before the end, what lies behind is not read.
  std::uint64_t at = (kStoreHeaderSize + 3) & ~3ull;
  std::string erasedFields;  // the last record the walk stepped into
  auto stop = [&](std::uint64_t where, std::string why) {
    std::uint64_t behind = 0;
    for (std::uint64_t i = where; i < size; ++i)
      if (store[i] != 0xFF) ++behind;
    if (behind == 0) return;  // erased to the end: the store simply ends here
    out->WalkStoppedAt = out->StoreOffset + where;
    out->WalkStop = erasedFields.empty() ? std::move(why) : erasedFields + "; there, " + why;
    out->BytesBehindStop = behind;
  };
  while (at < size) {
    const std::uint8_t* r = store + at;
    const std::uint64_t left = size - at;
    if (left < 2 || ReadU16(r) != 0x55AA) {
      stop(at, "no record starts there (start mark " + (left < 2 ? std::string("cut off") : Hex(ReadU16(r), 4)) +
                   ", not 0x55AA)");
      break;
    }
    if (left < header) {
      stop(at, "a record header there runs past the store's end");
      break;
    }
    const std::uint64_t nameSize = ReadU32(r + nameSizeAt);
    const std::uint64_t dataSize = ReadU32(r + dataSizeAt);
    const std::uint32_t attributes = ReadU32(r + 4);
    if (nameSize < 2 || nameSize % 2 != 0 || nameSize > left - header || dataSize > left - header - nameSize ||
        ReadU16(r + header + nameSize - 2) != 0) {
      std::string why = "the record there does not lie within the store: ";
      if (nameSize < 2 || nameSize % 2 != 0)
        why += "its name size " + std::to_string(nameSize) + " is not an even number of at least 2";
      else if (nameSize > left - header)
        why += "its name size " + Hex(nameSize) + " runs past the store's end";
      else if (dataSize > left - header - nameSize)
        why += "its data size " + Hex(dataSize) + " runs past the store's end";
      else
        why += "its name does not end in a terminator";
      stop(at, why);
      break;
    }
    ++out->Records;
    if (r[2] == 0xFF || dataSize == 0xFFFFFFFF || nameSize == 0xFFFFFFFF || attributes == 0xFFFFFFFF) {
      erasedFields = "the record at " + Hex(out->StoreOffset + at) +
                     " has an erased field (state, attributes or a size reads all ones), so the walk went on "
                     "right behind its header";
      at = (at + header + 3) & ~3ull;
      continue;
    }
    erasedFields.clear();
    const std::uint64_t recordSize = header + nameSize + dataSize;
    if (r[2] != 0x3F && r[2] != kInDeletedTransition) {
      at = (at + recordSize + 3) & ~3ull;
      continue;
    }
    SourceVariable v;
    for (std::uint64_t i = 0; i + 2 < nameSize; i += 2) v.Name.push_back(static_cast<char16_t>(ReadU16(r + header + i)));
    std::memcpy(&v.Guid, r + guidAt, sizeof v.Guid);
    v.Attributes = attributes;
    v.RecordSize = recordSize;
    auto sameName = [&](const SourceVariable& o) { return o.Name == v.Name && o.Guid == v.Guid; };
    if (r[2] == 0x3F) {
      if (out->Authenticated) std::memcpy(v.TimeStamp.data(), r + kAuthTimeStampAt, v.TimeStamp.size());
      v.Data.assign(r + header + nameSize, r + header + nameSize + dataSize);
      v.TooLargeForHob = kStoreHeaderSize + recordSize > kMaxHobData;
      if (!v.TooLargeForHob) {
        if (out->HobStores.back().size() + recordSize > kMaxHobData) startPart();
        std::vector<std::uint8_t>& part = out->HobStores.back();
        part.insert(part.end(), r, r + recordSize);
        part.resize((part.size() + 3) & ~std::size_t{3}, 0xFF);
      }
      std::erase_if(out->Variables, sameName);
      out->Variables.push_back(std::move(v));
    } else {
      std::erase_if(out->InTransition, sameName);
      out->InTransition.push_back(std::move(v));
    }
    at = (at + recordSize + 3) & ~3ull;
  }
  std::erase_if(out->InTransition, [&](const SourceVariable& t) {
    return std::any_of(out->Variables.begin(), out->Variables.end(),
                       [&](const SourceVariable& v) { return v.Name == t.Name && v.Guid == t.Guid; });
  });
  for (std::vector<std::uint8_t>& part : out->HobStores) WriteU32(part.data() + 16, static_cast<std::uint32_t>(part.size()));
  return true;
}

sim::GuidHob BootPhaseStoreHob(const BootPhaseStoreFile& store, std::size_t part) {
  // at() throws for a part number out of range, so callers should stay below HobStores.size().
  return {store.Authenticated ? kAuthStoreGuid : kPlainStoreGuid, store.HobStores.at(part)};
}

}  // namespace smmvar
