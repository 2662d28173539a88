// The tool's own reader of store areas and the record format, for `dump`,
// `info` and the reclaim planner. It shares no code with the driver: it reads
// the bytes as docs/format.md defines them and reports what a reader would
// see, record by record, including what the driver would step over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uefi/guid.h"

namespace smmvar {

// Area states (the complement of the store file's state byte).
inline constexpr std::uint8_t kStateNone = 0x20;
const char* AreaStateName(std::uint8_t state);
// Usable: DATA_VALID set and none of 0x20, 0x40, 0x80.
bool AreaStateUsable(std::uint8_t state);
// Of two areas, whether the first is the one to use (the rule the boot phase
// and the driver apply: a superseded area loses, an area being built never wins).
bool PreferFirstArea(std::uint8_t first, std::uint8_t second);

struct AreaHeaderView {
  bool Volume = false;      // "_FVH" and a 0x48-byte header
  bool ChecksumOk = false;  // the header's u16 words sum to 0
  bool Ffs2 = false;        // the FFS2 file-system GUID
  std::uint64_t FvLength = 0;
  std::uint32_t DataOffset = 0;  // the store file's header; 0 when unusable
  bool StoreFile = false;        // that file is the store file (name and raw type)
  bool FileChecksumOk = false;   // the file header's checksum
  std::uint8_t State = kStateNone;
};
AreaHeaderView ReadAreaHeader(std::span<const std::uint8_t> area);

enum class RecordKind {
  Head,  // a valid named record
  Link,  // a valid continuation record
  Torn,  // a sane size but not valid: the driver steps over it
};

struct RecordView {
  std::uint64_t Offset = 0;  // from the image start
  std::uint16_t Size = 0;
  std::uint32_t Next = 0xFFFFFF;
  std::uint8_t Flags = 0xFF;
  RecordKind Kind = RecordKind::Torn;
  bool Live = false;    // the Live flag
  std::string Problem;  // why a torn record is not valid
  // Head records.
  std::u16string Name;
  bool OneByteName = false;
  EFI_GUID Guid{};
  bool GuidKnown = false;        // false: an index beyond the table
  int GuidIndex = -1;            // -1: the GUID is stored in the record
  std::uint32_t Attributes = 0;  // as the record carries them (NV comes from the store)
  // Data and trailer.
  std::uint64_t DataOffset = 0;  // from the record start
  std::uint64_t DataSize = 0;
  std::uint16_t TrailerSize = 0;
  std::uint8_t TrailerFlags = 0;
  bool ChecksumPresent = false;
  // Chains: the head a link belongs to (index into Records), and whether
  // this record holds the variable's current data.
  std::optional<std::size_t> ChainHead;
  bool Current = false;
  // Live head or current link of a live head: what a compaction keeps.
  bool Needed = false;
  // Why the driver would not serve this variable (head records) or this
  // data (links) as the record reads: a name without its terminator, a
  // trailer larger than the record, a link that two chains share. Empty
  // when the format gives no reason.
  std::string Unserved;
  // Links: every head whose chain reaches this record (more than one: a
  // write to one variable changes the others).
  std::vector<std::size_t> Heads;
};

struct StoreView {
  std::uint64_t Size = 0;  // of the image
  std::uint64_t FirstRecord = 0;
  std::uint64_t WalkEnd = 0;           // end of the last record walked (valid or torn)
  std::uint64_t UsedEnd = 0;           // where the next record goes, as the driver finds it
  std::uint32_t GuidCount = 0;         // as the driver derives it from the records
  std::uint32_t GuidSlotsWritten = 0;  // table slots that are not erased
  std::vector<EFI_GUID> GuidTable;     // slot 0 first: GuidCount slots and written ones above
  std::vector<bool> GuidSlotErased;    // per slot of GuidTable
  std::vector<RecordView> Records;
  bool FirstRecordInvalid = false;            // the driver then sees an empty store
  std::optional<std::uint64_t> UnreadableAt;  // the walk stopped at bytes that are no record
  // Statistics over the walked records.
  std::uint64_t UsedBytes = 0;    // WalkEnd - FirstRecord
  std::uint64_t NeededBytes = 0;  // what the live variables take once compacted
  std::uint64_t DeadBytes = 0;    // the rest: deleted, superseded, torn, old data
  std::uint64_t FreeBytes = 0;    // between UsedEnd and the GUID table
  std::size_t Variables = 0;      // live named records
  std::size_t DeletedRecords = 0;
  std::size_t TornRecords = 0;
  std::size_t LinkRecords = 0;
  // Room for one more record whose GUID is already in the table: the driver
  // writes it when UsedEnd + its size <= Size - 16 x (GuidCount + 1) - 10.
  std::int64_t RoomForRecord() const;
  // The live head record of a variable, or null.
  const RecordView* FindLive(const std::u16string& name, const EFI_GUID& guid) const;
  // The current data of a live head (its last valid link), or empty.
  std::span<const std::uint8_t> CurrentData(std::span<const std::uint8_t> image, const RecordView& head) const;
};

// Records start at firstRecord; the GUID table sits at the top of the image.
StoreView ReadStoreImage(std::span<const std::uint8_t> image, std::uint64_t firstRecord);

struct AreaView {
  AreaHeaderView Header;
  StoreView Store;  // empty when the header is unusable
};
AreaView ReadArea(std::span<const std::uint8_t> area);

// Record flag names, for dump: "LIVE|INLINE_GUID|...".
std::string RecordFlagNames(std::uint8_t flags);

}  // namespace smmvar
