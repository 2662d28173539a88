#include "tools/smmvar/store_reader.h"

#include <cstring>
#include <map>

#include "tools/smmvar/image_check.h"
#include "tools/smmvar/text_codec.h"
#include "uefi/firmware_volume.h"
#include "uefi/unaligned.h"

namespace smmvar {

namespace {

constexpr std::uint32_t kNvarSignature = 0x5241564E;
// The link field has 24 bits, so a field still erased reads as this value and ends the chain.
constexpr std::uint32_t kLastLink = 0xFFFFFF;
constexpr std::uint8_t kRuntimeAccess = 0x01;
constexpr std::uint8_t kOneByteName = 0x02;
constexpr std::uint8_t kInlineGuid = 0x04;
constexpr std::uint8_t kContinuation = 0x08;
constexpr std::uint8_t kHasTrailer = 0x10;
constexpr std::uint8_t kHardwareError = 0x20;
constexpr std::uint8_t kAuthenticated = 0x40;
constexpr std::uint8_t kLive = 0x80;
// A bit of the trailer's own flags byte, not of the record flags above, though it shares its value
// with kRuntimeAccess.
constexpr std::uint8_t kChecksumPresent = 0x01;
constexpr EFI_GUID kStoreFile = MakeGuid("CEF5B9A3-476D-497F-9FDC-E98143E0422C");

bool AllErased(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes)
    if (b != 0xFF) return false;
  return true;
}

}  // namespace

// The named states add one bit at a time, 0x03, 0x07, 0x0F, 0x1F, so an area moves forward by
// setting one more bit of the complemented byte.
const char* AreaStateName(std::uint8_t state) {
  switch (state) {
    case 0x03: return "being built";
    case 0x07: return "complete, not adopted";
    case 0x0F: return "current";
    case 0x1F: return "superseded";
    case kStateNone: return "no state";
    default: return "unusual";
  }
}

// Passes 0x07, 0x0F and 0x1F. It refuses 0x03, which lacks 0x04, and kStateNone, which is 0x20.
bool AreaStateUsable(std::uint8_t state) { return (state & 0x04) != 0 && (state & 0xE0) == 0; }

// The order of the tests is the rule. With both usable, a superseded second area gives way even
// when the first is superseded too. After that, 0x07 beats 0x0F: a complete area not yet adopted
// is newer than the current one, so (0x0F, 0x07) gives false and (0x07, 0x0F) true. Equal states
// go to the first. With neither usable the answer is false, which does not mean that the second is
// usable.
bool PreferFirstArea(std::uint8_t a, std::uint8_t b) {
  const bool ua = AreaStateUsable(a);
  const bool ub = AreaStateUsable(b);
  if (ua && ub) {
    if (b & 0x10) return true;
    if (a & 0x10) return false;
    if (a & 0x08) return (b & 0x08) != 0;
    return true;
  }
  return ua;
}

// Each early return leaves DataOffset at 0, the mark ReadArea tests before it reads any records. A
// wrong checksum or another file name does not stop the parse; it is only recorded in its own
// field for the caller to judge.
AreaHeaderView ReadAreaHeader(std::span<const std::uint8_t> area) {
  AreaHeaderView h;
  if (area.size() < 0x48 + 24) return h;
  const std::uint8_t* p = area.data();
  if (ReadU32(p + 0x28) != EFI_FVH_SIGNATURE || ReadU16(p + 0x30) != 0x48) return h;
  h.Volume = true;
  h.FvLength = ReadU64(p + 0x20);
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < 0x48; i += 2) sum = static_cast<std::uint16_t>(sum + ReadU16(p + i));
  h.ChecksumOk = sum == 0;
  h.Ffs2 = GuidBytesEqual(p + 0x10, &EFI_FIRMWARE_FILE_SYSTEM2_GUID);
  const std::uint16_t extOffset = ReadU16(p + 0x34);
  std::uint32_t d = 0x48;
  if (extOffset != 0) {
    // The extended header must start behind the fixed one, and its size field must lie inside the
    // area before it is read.
    if (extOffset < 0x48 || extOffset > 0xD4 || extOffset + 0x14u > area.size()) return h;
    const std::uint32_t extSize = ReadU32(p + extOffset + 0x10);
    if (extSize < 0x14 || extSize > 0xA0) return h;
    // The file starts at the next multiple of 8: an extended header at 0x60 of 0x14 bytes ends at
    // 0x74, so the file is at 0x78.
    d = (extOffset + extSize + 7u) & ~7u;
  }
  if (d + 24 > area.size()) return h;
  h.DataOffset = d;
  const std::uint8_t* file = p + d;
  h.StoreFile = GuidBytesEqual(file, &kStoreFile) && file[18] == EFI_FV_FILETYPE_RAW;
  std::uint8_t fileSum = 0;
  // Bytes 17 and 23, the file's data checksum and its state, are left out as the firmware file
  // format demands. The state changes during the area's life without the header sum being
  // rewritten.
  for (std::size_t i = 0; i < 24; ++i)
    if (i != 17 && i != 23) fileSum = static_cast<std::uint8_t>(fileSum + file[i]);
  h.FileChecksumOk = fileSum == 0;
  // The state byte is stored inverted: 0xF0 reads as 0x0F. An erased byte would invert to 0, so it
  // gets a value of its own.
  h.State = file[23] == 0xFF ? kStateNone : static_cast<std::uint8_t>(~file[23]);
  return h;
}

// Signed on purpose: an overfull store yields a negative number instead of wrapping to a huge one.
// With Size 65536 and GuidCount 3 the limit is 65536 - 64 - 10 = 65462, from which UsedEnd is
// taken.
std::int64_t StoreView::RoomForRecord() const {
  const std::int64_t limit = static_cast<std::int64_t>(Size) - 16 * (static_cast<std::int64_t>(GuidCount) + 1) - 10;
  return limit - static_cast<std::int64_t>(UsedEnd);
}

// Returns the first match in store order. GuidKnown is tested because an unresolved GUID stays all
// zeros and could otherwise match a caller's zero GUID. The pointer leads into Records and lives
// no longer than that vector.
const RecordView* StoreView::FindLive(const std::u16string& name, const EFI_GUID& guid) const {
  for (const RecordView& r : Records)
    if (r.Kind == RecordKind::Head && r.Live && r.GuidKnown && r.Guid == guid && r.Name == name) return &r;
  return nullptr;
}

// head must be an element of this view's Records, not a copy, because chains are matched by
// address; a copy would match nothing and yield the head's own old data. image must be the one the
// view was read from.
std::span<const std::uint8_t> StoreView::CurrentData(std::span<const std::uint8_t> image,
                                                     const RecordView& head) const {
  const RecordView* current = &head;
  for (const RecordView& r : Records)
    if (r.Current && r.ChainHead && &Records[*r.ChainHead] == &head) current = &r;
  return image.subspan(current->Offset + current->DataOffset, current->DataSize);
}

namespace {

// The tests a record must pass to count, with the walk's end as the bound.
bool CheckRecord(std::span<const std::uint8_t> image, std::uint64_t at, std::uint64_t end, RecordView* r) {
  const std::uint8_t* p = image.data() + at;
  if (ReadU32(p) != kNvarSignature) {
    r->Problem = ReadU32(p) == 0xFFFFFFFF ? "signature not written" : "bad signature";
    return false;
  }
  if (r->Flags == 0xFF) {
    r->Problem = "flags erased";
    return false;
  }
  if (r->Size > end - at) {
    r->Problem = "runs past the used space";
    return false;
  }
  // Next counts from the record's own start, so it must at least clear the record. Chains
  // therefore run only forward. A link to exactly the walk's end passes here, but the chain pass
  // finds no record there and stops.
  if (r->Next != kLastLink && (r->Next < r->Size || r->Next > end - at)) {
    r->Problem = "link out of range";
    return false;
  }
  // The checksum is tested only while the record is live, because clearing the Live flag changes a
  // summed byte.
  if ((r->Flags & kHasTrailer) && (r->Flags & kLive)) {
    const std::uint16_t trailerSize = ReadU16(p + r->Size - 2);
    if (trailerSize >= 1 && trailerSize <= r->Size - 10 && (p[r->Size - trailerSize] & kChecksumPresent)) {
      // The size, the flags and all bytes from 10 on must add up to 0 modulo 256. The signature
      // and the link at bytes 6 to 8 stay out, so a link written later does not upset the sum.
      std::uint8_t sum = static_cast<std::uint8_t>(p[4] + p[5] + p[9]);
      for (std::size_t i = 10; i < r->Size; ++i) sum = static_cast<std::uint8_t>(sum + p[i]);
      if (sum != 0) {
        r->Problem = "checksum wrong";
        return false;
      }
    }
  }
  return true;
}

void ParseBody(std::span<const std::uint8_t> image, const StoreView& store, RecordView* r) {
  const std::uint8_t* p = image.data() + r->Offset;
  std::uint64_t end = r->Size;
  if (r->Flags & kHasTrailer) {
    const std::uint16_t trailerSize = ReadU16(p + r->Size - 2);
    if (trailerSize >= 2 && trailerSize <= r->Size - 10) {
      r->TrailerSize = trailerSize;
      r->TrailerFlags = p[r->Size - trailerSize];
      r->ChecksumPresent = (r->TrailerFlags & kChecksumPresent) != 0;
      end = r->Size - trailerSize;
    } else {
      r->Unserved = "its trailer size " + std::to_string(trailerSize) + " does not fit a record of " +
                    std::to_string(r->Size) + " bytes";
    }
  }
  std::uint64_t at = 10;
  if (r->Kind == RecordKind::Head) {
    if (r->Flags & kInlineGuid) {
      if (at + 16 <= end) {
        std::memcpy(&r->Guid, p + at, 16);
        r->GuidKnown = true;
      }
      at += 16;
    } else {
      r->GuidIndex = at < end ? p[at] : -1;
      if (r->GuidIndex >= 0 && static_cast<std::size_t>(r->GuidIndex) < store.GuidTable.size() &&
          !store.GuidSlotErased[static_cast<std::size_t>(r->GuidIndex)]) {
        r->Guid = store.GuidTable[static_cast<std::size_t>(r->GuidIndex)];
        r->GuidKnown = true;
      }
      at += 1;
    }
    r->OneByteName = (r->Flags & kOneByteName) != 0;
    bool terminated = false;
    if (r->OneByteName) {
      while (at < end && p[at] != 0) r->Name.push_back(static_cast<char16_t>(p[at++]));
      terminated = at < end;
      at += 1;
    } else {
      while (at + 1 < end && ReadU16(p + at) != 0) {
        r->Name.push_back(static_cast<char16_t>(ReadU16(p + at)));
        at += 2;
      }
      terminated = at + 1 < end;
      at += 2;
    }
    if (!terminated && r->Unserved.empty()) r->Unserved = "its name has no terminator inside the record";
    if (!r->GuidKnown && r->Unserved.empty())
      r->Unserved = "its GUID index " + std::to_string(r->GuidIndex) + " names no GUID of the table";
    r->Attributes = 0x3;  // every store read here is non-volatile
    if (r->Flags & kRuntimeAccess) r->Attributes |= 0x4;
    if (r->Flags & kHardwareError) r->Attributes |= 0x8;
    if (r->Flags & kAuthenticated) r->Attributes |= r->TrailerFlags & 0x30u;
  }
  r->DataOffset = at;
  r->DataSize = end > at ? end - at : 0;
}

}  // namespace

StoreView ReadStoreImage(std::span<const std::uint8_t> image, std::uint64_t firstRecord) {
  StoreView s;
  s.Size = image.size();
  s.FirstRecord = firstRecord;
  if (image.size() < 16 || firstRecord + 10 > image.size()) {
    s.WalkEnd = s.UsedEnd = firstRecord;
    return s;
  }

  // Walk by Size until erased space or bytes that cannot be a record.
  const std::uint64_t bound = image.size();
  std::uint64_t at = firstRecord;
  while (at + 10 <= bound) {
    const std::uint8_t* p = image.data() + at;
    const std::uint16_t size = ReadU16(p + 4);
    if (ReadU32(p) == 0xFFFFFFFF && size == 0xFFFF) break;
    if (size < 11 || size > 0xFFFE || size > bound - at) {
      s.UnreadableAt = at;
      break;
    }
    RecordView r;
    r.Offset = at;
    r.Size = size;
    r.Next = ReadU24(p + 6);
    r.Flags = p[9];
    s.Records.push_back(r);
    at += size;
  }
  s.WalkEnd = at;

  std::uint64_t lastValidEnd = firstRecord;
  std::optional<std::size_t> lastValid;
  for (std::size_t i = 0; i < s.Records.size(); ++i) {
    RecordView& r = s.Records[i];
    if (CheckRecord(image, r.Offset, s.WalkEnd, &r)) {
      r.Kind = (r.Flags & kContinuation) ? RecordKind::Link : RecordKind::Head;
      r.Live = (r.Flags & kLive) != 0;
      lastValidEnd = r.Offset + r.Size;
      lastValid = i;
    }
  }
  s.FirstRecordInvalid = !s.Records.empty() && s.Records[0].Kind == RecordKind::Torn;

  // GuidCount as a scan of the records derives it: the largest index in use + 1.
  int largest = -1;
  for (RecordView& r : s.Records) {
    if (r.Kind == RecordKind::Head && !(r.Flags & kInlineGuid)) largest = std::max<int>(largest, image[r.Offset + 10]);
  }
  if (lastValid) s.GuidCount = static_cast<std::uint32_t>(std::max(largest, 0) + 1);

  // The table grows down from the top: the slots the records reach, and any
  // written slots right above them (a write whose record never followed).
  // A slot may be erased in between: the count is taken from the records.
  const std::uint64_t maxSlots = (image.size() - std::min<std::uint64_t>(s.WalkEnd, image.size())) / 16;
  for (std::uint64_t slot = 0; slot < maxSlots; ++slot) {
    auto bytes = image.subspan(image.size() - 16 * (slot + 1), 16);
    const bool erased = AllErased(bytes);
    if (slot >= s.GuidCount && erased) break;
    EFI_GUID g;
    std::memcpy(&g, bytes.data(), 16);
    s.GuidTable.push_back(g);
    s.GuidSlotErased.push_back(erased);
    if (!erased) ++s.GuidSlotsWritten;
  }
  for (RecordView& r : s.Records)
    if (r.Kind != RecordKind::Torn) ParseBody(image, s, &r);
  for (RecordView& r : s.Records)
    if (r.Kind == RecordKind::Torn) ParseBody(image, s, &r);

  // Where the next record goes: behind the last valid one, and behind one
  // torn record that follows it.
  s.UsedEnd = lastValidEnd;
  if (s.FirstRecordInvalid) {
    s.UsedEnd = firstRecord;
  } else if (lastValid && *lastValid + 1 < s.Records.size()) {
    const RecordView& torn = s.Records[*lastValid + 1];
    const std::uint64_t tableBottom = image.size() - 16 - 16ull * s.GuidCount;
    if (lastValidEnd + torn.Size <= tableBottom) s.UsedEnd = lastValidEnd + torn.Size;
  }

  // Chains, from every valid head.
  std::map<std::uint64_t, std::size_t> byOffset;
  for (std::size_t i = 0; i < s.Records.size(); ++i) byOffset[s.Records[i].Offset] = i;
  for (std::size_t i = 0; i < s.Records.size(); ++i) {
    RecordView& head = s.Records[i];
    if (head.Kind != RecordKind::Head) continue;
    std::size_t current = i;
    head.ChainHead = i;
    for (std::size_t guard = 0; guard < s.Records.size(); ++guard) {
      const RecordView& r = s.Records[current];
      if (r.Next == kLastLink) break;
      auto it = byOffset.find(r.Offset + r.Next);
      if (it == byOffset.end() || s.Records[it->second].Kind != RecordKind::Link) break;
      current = it->second;
      RecordView& link = s.Records[current];
      if (link.ChainHead) {
        // The link is reached from another chain already: neither variable
        // has data of its own any more.
        link.Heads.push_back(i);
      } else {
        link.ChainHead = i;
        link.Heads = {i};
      }
    }
    s.Records[current].Current = true;
    if (head.Live) {
      head.Needed = true;
      s.Records[current].Needed = true;
      // Compacted, the variable is its head record carrying the current data.
      s.NeededBytes += head.Size - head.DataSize + s.Records[current].DataSize;
    }
  }

  for (RecordView& link : s.Records) {
    if (link.Heads.size() < 2) continue;
    std::string names;
    for (std::size_t h : link.Heads) {
      const RecordView& head = s.Records[h];
      names += (names.empty() ? "" : ", ") + NameForPeople(head.Name);
    }
    link.Unserved = "a link that the chains of several variables share (" + names + "): a write to one changes the others";
    for (std::size_t h : link.Heads)
      if (s.Records[h].Unserved.empty()) s.Records[h].Unserved = "its chain shares the link at " + Hex(link.Offset) + " (of the area) with another variable's (" + names + ")";
  }

  s.UsedBytes = s.WalkEnd - firstRecord;
  for (const RecordView& r : s.Records) {
    if (r.Kind == RecordKind::Head && r.Live) ++s.Variables;
    if (r.Kind != RecordKind::Torn && !r.Live) ++s.DeletedRecords;
    if (r.Kind == RecordKind::Torn) ++s.TornRecords;
    if (r.Kind == RecordKind::Link) ++s.LinkRecords;
  }
  s.DeadBytes = s.UsedBytes - s.NeededBytes;
  const std::uint64_t tableBottom = image.size() - 16ull * s.GuidTable.size();
  s.FreeBytes = tableBottom > s.WalkEnd ? tableBottom - s.WalkEnd : 0;
  return s;
}

AreaView ReadArea(std::span<const std::uint8_t> area) {
  AreaView v;
  v.Header = ReadAreaHeader(area);
  if (v.Header.DataOffset != 0) {
    v.Store = ReadStoreImage(area, v.Header.DataOffset + 24);
    return v;
  }
  // A damaged volume header over a sound store file: the records the driver
  // serves are still there.
  for (const FoundArea& a : FindAreasLeniently(area))
    if (a.Offset == 0 && a.Size == area.size()) v.Store = ReadStoreImage(area, a.FileOffset + 24);
  return v;
}

// Runs from the highest bit down, with kNames indexed by bit number: 0x86 gives
// LIVE|INLINE_GUID|ASCII_NAME.
std::string RecordFlagNames(std::uint8_t flags) {
  static const char* kNames[] = {"RT",      "ASCII_NAME", "INLINE_GUID", "CONTINUATION",
                                 "TRAILER", "HW_ERROR",   "AUTH",        "LIVE"};
  std::string out;
  for (int bit = 7; bit >= 0; --bit) {
    if (!(flags & (1u << bit))) continue;
    if (!out.empty()) out += '|';
    out += kNames[bit];
  }
  return out.empty() ? "-" : out;
}

}  // namespace smmvar
