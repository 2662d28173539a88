#include "services/hidden_records.h"

#include <algorithm>

#include "flash/scratch_pool.h"
#include "store/name_index.h"
#include "store/nvar_record.h"
#include "store/store_descriptor.h"
#include "uefi/unaligned.h"

namespace {

struct HiddenRecordsState {
  // The table the last scan covered and its stores as they were then. No
  // padding: the record is compared and copied byte for byte.
  UINT32 Scanned = 0;
  UINT32 StoreCount = 0;
  const VariableStore* Stores = nullptr;
  UINT64 ImagesOpened = 0;
  UINT8* Begin[StoreTableCapacity] = {};
  UINT8* FirstRecord[StoreTableCapacity] = {};
  UINT8* UsedEnd[StoreTableCapacity] = {};
  // Per store, the lowest record that repeats an earlier store, and the
  // lowest that an earlier record of the same store hides; null when none is.
  UINT8* FirstHiddenByEarlierStore[StoreTableCapacity] = {};
  UINT8* FirstHiddenInStore[StoreTableCapacity] = {};
};
HiddenRecordsState gHiddenRecords;

}  // namespace

void ResetHiddenRecordsState() { gHiddenRecords = HiddenRecordsState{}; }
ModuleStateRecord HiddenRecordsStateRecord() { return StateRecordOf(gHiddenRecords); }

namespace {

// A scan entry packs the record's hash (high half) and its place in search
// order (store index, then offset in the store) into one word, so that one
// sort groups the candidates and orders each group as lookups meet them.
constexpr UINT32 OffsetBits = 28;
constexpr UINT64 OffsetMask = (UINT64{1} << OffsetBits) - 1;
static_assert(StoreTableCapacity <= (UINT64{1} << (32 - OffsetBits)));
// Records of one hash compared pairwise before the rest of the group is
// taken as hidden unseen (a flood of colliding names costs no more).
constexpr UINTN GroupCompareLimit = 32;

UINT32 QueryHash(const UINT8* record, const VariableStore* store) {
  // FNV-1a over the GUID, on top of the name's hash.
  UINT32 hash = IndexRecordNameHash(record);
  const UINT8* guid = RecordGuid(record, store);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) hash = (hash ^ guid[i]) * 16777619u;
  return hash;
}

// Records whose name or GUID cannot be read answer no query: they hide
// nothing and are never handed out.
bool Queryable(const UINT8* record, const VariableStore* store) {
  return StoredNameSize(record) != 0 && RecordGuid(record, store) != nullptr;
}

bool MayRepeat(const VariableStore* store) { return (store->StoreFlags & StoreMayRepeat) != 0; }

void Lower(UINT8** slot, UINT8* record) {
  if (*slot == nullptr || AddressOf(record) < AddressOf(*slot)) *slot = record;
}

bool ScanFits(const VariableStore* stores, UINT32 storeCount) {
  const HiddenRecordsState& s = gHiddenRecords;
  if (s.Scanned == 0 || s.Stores != stores || s.StoreCount != storeCount || s.ImagesOpened != StoreImagesOpened())
    return false;
  // Deleting only ever uncovers fewer records; a new record moves UsedEnd.
  for (UINT32 i = 0; i < storeCount; ++i)
    if (s.Begin[i] != stores[i].Begin || s.FirstRecord[i] != stores[i].FirstRecord ||
        s.UsedEnd[i] != stores[i].UsedEnd)
      return false;
  return true;
}

UINT8* RecordOf(UINT64 entry, const VariableStore* stores, UINT32* store) {
  *store = static_cast<UINT32>((entry & 0xFFFFFFFFu) >> OffsetBits);
  return stores[*store].Begin + (entry & OffsetMask);
}

// Marks the group's hidden records: each is compared with the records before
// it in search order, up to GroupCompareLimit of them.
void SettleGroup(const UINT64* entries, UINTN count, const VariableStore* stores) {
  HiddenRecordsState& s = gHiddenRecords;
  for (UINTN j = 1; j < count; ++j) {
    UINT32 storeJ = 0;
    UINT8* recordJ = RecordOf(entries[j], stores, &storeJ);
    const bool unseen = j > GroupCompareLimit;
    bool hidden = unseen;
    UINT32 by = storeJ;
    for (UINTN i = 0; i < j && !hidden; ++i) {
      UINT32 storeI = 0;
      UINT8* recordI = RecordOf(entries[i], stores, &storeI);
      const bool repeats = storeI == storeJ ? AnswerSameQuery(recordI, &stores[storeI], recordJ, &stores[storeJ])
                                            : MayRepeat(&stores[storeJ]) &&
                                                  SameVariable(recordI, &stores[storeI], recordJ, &stores[storeJ]);
      if (repeats) {
        hidden = true;
        by = storeI;
      }
    }
    if (!hidden) continue;
    // Past the limit nothing is known of the hider: both walks run.
    if (by != storeJ || (unseen && MayRepeat(&stores[storeJ]))) Lower(&s.FirstHiddenByEarlierStore[storeJ], recordJ);
    if (by == storeJ) Lower(&s.FirstHiddenInStore[storeJ], recordJ);
  }
}

// Scans the table; false (nothing kept) when no scratch buffer holds it.
bool Scan(const VariableStore* stores, UINT32 storeCount) {
  HiddenRecordsState& s = gHiddenRecords;
  s = HiddenRecordsState{};
  UINTN count = 0;
  for (UINT32 i = 0; i < storeCount; ++i) {
    const VariableStore* store = &stores[i];
    if (store->Size > OffsetMask + 1) return false;
    for (UINT8* r = FirstLiveRecord(store); r != nullptr; r = NextLiveRecord(r, store))
      if (Queryable(r, store)) ++count;
  }
  ScratchGuard buffer(count * sizeof(UINT64));
  if (count != 0 && (!buffer || AddressOf(buffer.get()) % alignof(UINT64) != 0)) return false;

  auto* entries = reinterpret_cast<UINT64*>(buffer.get());
  UINTN n = 0;
  for (UINT32 i = 0; i < storeCount; ++i) {
    const VariableStore* store = &stores[i];
    for (UINT8* r = FirstLiveRecord(store); r != nullptr && n < count; r = NextLiveRecord(r, store)) {
      if (!Queryable(r, store)) continue;
      const UINT64 place = (UINT64{i} << OffsetBits) | static_cast<UINT64>(r - store->Begin);
      entries[n++] = (static_cast<UINT64>(QueryHash(r, store)) << 32) | place;
    }
  }
  std::sort(entries, entries + n);
  for (UINTN start = 0; start < n;) {
    UINTN end = start + 1;
    while (end < n && (entries[end] >> 32) == (entries[start] >> 32)) ++end;
    if (end - start > 1) SettleGroup(entries + start, end - start, stores);
    start = end;
  }

  s.Scanned = 1;
  s.Stores = stores;
  s.StoreCount = storeCount;
  s.ImagesOpened = StoreImagesOpened();
  for (UINT32 i = 0; i < storeCount; ++i) {
    s.Begin[i] = stores[i].Begin;
    s.FirstRecord[i] = stores[i].FirstRecord;
    s.UsedEnd[i] = stores[i].UsedEnd;
  }
  return true;
}

// The scan of this table, made again when the kept one no longer fits; null
// when none can be had.
const HiddenRecordsState* CurrentScan(const VariableStore* stores, UINT32 storeCount) {
  if (storeCount > StoreTableCapacity) return nullptr;
  if (!ScanFits(stores, storeCount) && !Scan(stores, storeCount)) return nullptr;
  return &gHiddenRecords;
}

bool Below(const UINT8* record, const UINT8* bound) {
  return bound == nullptr || AddressOf(record) < AddressOf(bound);
}

bool RepeatsEarlierStore(const UINT8* record, const VariableStore* stores, UINT32 index) {
  if (!MayRepeat(&stores[index])) return false;
  for (UINT32 k = 0; k < index; ++k)
    for (UINT8* r = FirstLiveRecord(&stores[k]); r != nullptr; r = NextLiveRecord(r, &stores[k]))
      if (SameVariable(r, &stores[k], record, &stores[index])) return true;
  return false;
}

bool HiddenInStore(const UINT8* record, const VariableStore* store) {
  for (UINT8* r = FirstLiveRecord(store); r != nullptr && AddressOf(r) < AddressOf(record);
       r = NextLiveRecord(r, store))
    if (AnswerSameQuery(r, store, record, store)) return true;
  return false;
}

}  // namespace

bool HiddenByEarlier(const UINT8* record, const VariableStore* stores, UINT32 storeCount, UINT32 index) {
  if (record == nullptr || stores == nullptr || index >= storeCount) return false;
  const HiddenRecordsState* scan = CurrentScan(stores, storeCount);
  const bool byStore = scan == nullptr || !Below(record, scan->FirstHiddenByEarlierStore[index]);
  const bool inStore = scan == nullptr || !Below(record, scan->FirstHiddenInStore[index]);
  return (byStore && RepeatsEarlierStore(record, stores, index)) || (inStore && HiddenInStore(record, &stores[index]));
}

bool EarlierStoresMayHide(const VariableStore* stores, UINT32 storeCount, UINT32 index) {
  if (stores == nullptr || index >= storeCount || index == 0 || !MayRepeat(&stores[index])) return false;
  const HiddenRecordsState* scan = CurrentScan(stores, storeCount);
  return scan == nullptr || scan->FirstHiddenByEarlierStore[index] != nullptr;
}
