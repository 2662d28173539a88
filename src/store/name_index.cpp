#include "store/name_index.h"


#include "store/nvar_record.h"
#include "store/store_table.h"

NameIndexState gNameIndex;

void ResetNameIndex() { gNameIndex = NameIndexState{}; }

namespace {

constexpr UINTN TailCharacters = NameTailLength - 1;

NameIndex* ActiveIndex() { return gNameIndex.Active; }

UINT16 QueryChar(const CHAR16* name, UINTN index) { return ReadU16(BytePtr(name) + index * sizeof(CHAR16)); }

bool IsLiveHead(const UINT8* record) {
  UINT8 flags = RecordFlags(record);
  return (flags & Live) != 0 && (flags & Continuation) == 0;
}

// Character index of a head record's name as UCS-2; 0 once the record ends.
UINT16 RecordChar(const UINT8* record, UINTN index) {
  const UINTN size = RecordSize(record);
  const UINTN start = RecordNameOffset(record);
  if ((RecordFlags(record) & OneByteName) != 0) {
    UINTN at = start + index;
    return at < size ? record[at] : 0;
  }
  UINTN at = start + index * sizeof(CHAR16);
  return at + sizeof(CHAR16) <= size ? ReadU16(record + at) : 0;
}

UINT32 BucketOfRecord(const UINT8* record) { return IndexBucketOf(RecordChar(record, 0)); }

// FNV-1a over the characters' UCS-2 values.
constexpr UINT32 HashSeed = 2166136261u;
constexpr UINT32 HashPrime = 16777619u;
UINT32 HashStep(UINT32 hash, UINT16 c) { return (hash ^ c) * HashPrime; }

// The hash of the characters charAt(0), charAt(1), ... up to the first 0.
template <typename CharAt>
UINT32 HashName(CharAt charAt) {
  UINT32 hash = HashSeed;
  for (UINTN k = 0;; ++k) {
    UINT16 c = charAt(k);
    if (c == 0) return hash;
    hash = HashStep(hash, c);
  }
}

UINT32 RecordNameHash(const UINT8* record) {
  return HashName([record](UINTN k) { return RecordChar(record, k); });
}

// The key of a node: the name hash mixed with the 16 GUID bytes, so that one
// name under many GUIDs spreads over the lists like many names. A record
// whose GUID cannot be read keys by its name alone (no lookup matches it).
UINT32 KeyHash(UINT32 nameHash, const UINT8* guid) {
  if (guid == nullptr) return nameHash;
  const UINT64 mixed = (ReadU64(guid) ^ (ReadU64(guid + 8) * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
  return nameHash ^ static_cast<UINT32>(mixed >> 32);
}

UINT32 RecordKeyHash(const UINT8* record, const VariableStore* store) {
  return KeyHash(RecordNameHash(record), RecordGuid(record, store));
}

IndexHashBucket& HashBucketOf(NameIndex* index, UINT32 hash) {
  return index->HashBuckets[(hash ^ (hash >> 16)) & (IndexHashBucketCount - 1)];
}

void FillNameTail(UINT8 (&tail)[NameTailLength], const UINT8* record) {
  bool ended = RecordChar(record, 0) == 0;
  for (UINTN k = 0; k < NameTailLength; ++k) {
    UINT16 c = (ended || k == TailCharacters) ? 0 : RecordChar(record, k + 1);
    ended = ended || c == 0;
    // A character whose low byte is 0 ends the tail: the prefilter then
    // admits on the bytes before it.
    tail[k] = static_cast<UINT8>(c);
    ended = ended || tail[k] == 0;
  }
}

// Whether the node's NameTail agrees with the low bytes of the query's
// characters 2..8 as far as the tail goes. The query is read only up to its
// terminator.
bool TailAdmits(const IndexNode* node, const CHAR16* name) {
  if (QueryChar(name, 0) == 0) return node->NameTail[0] == 0;
  for (UINTN k = 0; k < TailCharacters; ++k) {
    UINT8 t = node->NameTail[k];
    if (t == 0) return true;
    if (t != static_cast<UINT8>(QueryChar(name, k + 1))) return false;
  }
  return true;
}

// The store a node points into, or null when its index is no entry in use.
VariableStore* NodeStore(const IndexNode* node) {
  if (node->StoreIndex >= gStores.StoreCount || node->StoreIndex >= StoreTableCapacity) return nullptr;
  return &gStores.StoreTable[node->StoreIndex];
}

// Nodes are numbered 1 + their pool position, so that 0 ends a list.
IndexNode* NodeAt(NameIndex* index, UINT32 number) {
  if (number == 0) return nullptr;
  return reinterpret_cast<IndexNode*>(index->NodePoolBase) + (number - 1);
}

UINT32 NumberOf(NameIndex* index, const IndexNode* node) {
  return static_cast<UINT32>(node - reinterpret_cast<IndexNode*>(index->NodePoolBase)) + 1;
}

IndexNode* NextOf(NameIndex* index, const IndexNode* node) { return NodeAt(index, node->NextNode); }

void Push(NameIndex* index, IndexHashBucket& list, IndexNode* node) {
  node->NextNode = list.Head;
  list.Head = NumberOf(index, node);
}

// Lists are short (the hash spreads the names), so a node is unlinked by
// finding its predecessor rather than keeping a back link in every node.
void Unlink(NameIndex* index, IndexHashBucket& list, IndexNode* node) {
  const UINT32 number = NumberOf(index, node);
  if (list.Head == number) {
    list.Head = node->NextNode;
  } else {
    for (IndexNode* at = NodeAt(index, list.Head); at != nullptr; at = NextOf(index, at)) {
      if (at->NextNode != number) continue;
      at->NextNode = node->NextNode;
      break;
    }
  }
  node->NextNode = 0;
}

// A node carved from the pool in order, else a released one, else none.
IndexNode* TakeNode(NameIndex* index) {
  if (index->NodePoolBase != nullptr && index->NodePoolUsed + sizeof(IndexNode) <= index->NodePoolSize) {
    IndexNode* node = reinterpret_cast<IndexNode*>(index->NodePoolBase + index->NodePoolUsed);
    index->NodePoolUsed += sizeof(IndexNode);
    return node;
  }
  IndexNode* node = NodeAt(index, index->FreeNodes.Head);
  if (node == nullptr) return nullptr;
  index->FreeNodes.Head = node->NextNode;
  node->NextNode = 0;
  --index->FreeNodes.Count;
  return node;
}

// Whether record of the store at storeIndex can be named by an IndexRecordRef.
bool Referable(const UINT8* record, UINT32 storeIndex) {
  if (record == nullptr || storeIndex >= gStores.StoreCount || storeIndex >= StoreTableCapacity) return false;
  const VariableStore& store = gStores.StoreTable[storeIndex];
  if (AddressOf(record) < AddressOf(store.Begin)) return false;
  return AddressOf(record) - AddressOf(store.Begin) <= IndexRecordRef::OffsetMask;
}

// The reference to record, or none when no reference can name it.
IndexRecordRef RefTo(const UINT8* record, UINT32 storeIndex) {
  IndexRecordRef ref;
  if (!Referable(record, storeIndex)) return ref;
  const UINT64 offset = AddressOf(record) - AddressOf(gStores.StoreTable[storeIndex].Begin);
  ref.Bits = (storeIndex << IndexRecordRef::OffsetBits) | static_cast<UINT32>(offset);
  return ref;
}

void Repoint(IndexNode* node, UINT8* record, UINT32 storeIndex) {
  node->Record = RefTo(record, storeIndex);
  node->ChainEnd = IndexRecordRef{};
  node->StoreIndex = storeIndex;
}

}  // namespace

UINT8* IndexRecordRef::Get() const {
  if (Bits == NoneBits) return nullptr;
  const UINT32 storeIndex = Bits >> OffsetBits;
  const UINT32 offset = Bits & OffsetMask;
  if (storeIndex >= gStores.StoreCount || storeIndex >= StoreTableCapacity) return nullptr;
  const VariableStore& store = gStores.StoreTable[storeIndex];
  if (store.Begin == nullptr || offset >= store.Size) return nullptr;
  return store.Begin + offset;
}

void SetNameIndexPool(UINT8* base, UINT64 size) {
  if (gNameIndex.SwitchedOff) return;
  gNameIndex.Index = NameIndex{};
  gNameIndex.Active = nullptr;
  if (base == nullptr) return;
  // Carve nodes at their natural alignment, and no more than NextNode can number.
  UINT64 adjust = (alignof(IndexNode) - AddressOf(base) % alignof(IndexNode)) % alignof(IndexNode);
  gNameIndex.Index.NodePoolBase = base + adjust;
  UINT64 usable = size > adjust ? size - adjust : 0;
  if (usable / sizeof(IndexNode) > MaxIndexNodes) usable = MaxIndexNodes * sizeof(IndexNode);
  gNameIndex.Index.NodePoolSize = usable;
  gNameIndex.Active = &gNameIndex.Index;
}

void SwitchOffNameIndex() {
  gNameIndex.Active = nullptr;
  gNameIndex.SwitchedOff = true;
}

bool NameIndexOn() { return gNameIndex.Active != nullptr; }

UINT64 NameIndexPoolBytes(UINT64 storeBytes) {
  constexpr UINT64 Page = 4096;
  UINT64 bytes = (storeBytes / SmallestHeadRecord + 1) * sizeof(IndexNode);
  bytes = (bytes + Page - 1) / Page * Page;
  return bytes < NameIndexPoolSize ? NameIndexPoolSize : bytes;
}

UINT32 IndexRecordNameHash(const UINT8* record) { return RecordNameHash(record); }

UINT32 IndexNameHash(const CHAR16* name) {
  return HashName([name](UINTN k) { return QueryChar(name, k); });
}

UINT32 IndexBucketOf(UINT16 firstCharacter) {
  if (firstCharacter >= u'A' && firstCharacter <= u'Z') return firstCharacter - u'A';
  if (firstCharacter >= u'a' && firstCharacter <= u'z') return firstCharacter - u'a';
  return IndexOtherBucket;
}

IndexNode* IndexLookup(const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize, VariableStore** store,
                       bool* searchStores) {
  if (searchStores != nullptr) *searchStores = true;
  NameIndex* index = ActiveIndex();
  if (index == nullptr || name == nullptr || guid == nullptr) return nullptr;

  const UINT32 hash = KeyHash(IndexNameHash(name), BytePtr(guid));
  IndexHashBucket& bucket = HashBucketOf(index, hash);
  UINT64 passed = 0;
  bool sawInvalid = false;
  IndexNode* hit = nullptr;
  const UINT8* hitRecord = nullptr;
  UINTN hitNameSize = 0;
  for (IndexNode* node = NodeAt(index, bucket.Head); node != nullptr; node = NextOf(index, node)) {
    ++passed;
    if (node->NameHash != hash) continue;
    VariableStore* holder = NodeStore(node);
    UINT8* record = holder != nullptr ? node->Record.In(holder) : nullptr;
    if (holder == nullptr || !IsValidRecord(record, holder)) {
      sawInvalid = true;
      continue;
    }
    UINTN size = 0;
    if (!MatchRecord(record, name, guid, holder, &size)) continue;
    // The earliest store wins and, inside it, the earliest record, as a walk
    // of the stores finds them: the rest of the list may hold the name in
    // another form, in an earlier store or earlier in the same one.
    if (hit == nullptr || node->StoreIndex < hit->StoreIndex ||
        (node->StoreIndex == hit->StoreIndex && AddressOf(record) < AddressOf(hitRecord))) {
      hitRecord = record;
      hit = node;
      hitNameSize = size;
    }
  }

  if (hit == nullptr) {
    if (searchStores != nullptr) *searchStores = sawInvalid || passed < bucket.Count;
    return nullptr;
  }
  VariableStore* holder = NodeStore(hit);
  UINT8* cached = hit->ChainEnd.In(holder);
  UINT8* end = cached != nullptr ? LastOfChain(cached, holder) : nullptr;
  if (end == nullptr) end = LastOfChain(hit->Record.In(holder), holder);
  if (end != cached) hit->ChainEnd = RefTo(end, hit->StoreIndex);
  if (nameSize != nullptr) *nameSize = hitNameSize;
  if (store != nullptr) *store = holder;
  // A hit in a later store is only final when every counted record of the
  // bucket has a node (the whole list was walked then).
  if (searchStores != nullptr) *searchStores = hit->StoreIndex != 0 && passed < bucket.Count;
  return hit;
}

namespace {

void AddNode(NameIndex* index, UINT8* record, UINT32 storeIndex, UINT32 hash) {
  IndexHashBucket& list = HashBucketOf(index, hash);
  IndexNode* node = Referable(record, storeIndex) ? TakeNode(index) : nullptr;
  if (node != nullptr) {
    *node = IndexNode{};
    Repoint(node, record, storeIndex);
    FillNameTail(node->NameTail, record);
    node->NameHash = hash;
    Push(index, list, node);
  }
  ++list.Count;
  ++index->Buckets[BucketOfRecord(record)].Count;
}

}  // namespace

void IndexAdd(UINT8* record, const VariableStore* store) {
  NameIndex* index = ActiveIndex();
  if (index == nullptr || record == nullptr) return;
  UINT32 storeIndex = StoreIndexOf(store);
  if (storeIndex >= StoreTableCapacity) return;
  AddNode(index, record, storeIndex, RecordKeyHash(record, store));
}

namespace {

// IndexUpdate; with keepEarlier, a node already on a live record of the same
// store stays there (a rebuild walks each store upwards, and a lookup in a
// store takes the first live record of a name).
void UpdateNode(UINT8* record, const VariableStore* store, bool keepEarlier) {
  NameIndex* index = ActiveIndex();
  if (index == nullptr || record == nullptr) return;
  UINT32 storeIndex = StoreIndexOf(store);
  if (storeIndex >= StoreTableCapacity) return;
  const UINT32 hash = RecordKeyHash(record, store);
  for (IndexNode* node = NodeAt(index, HashBucketOf(index, hash).Head); node != nullptr; node = NextOf(index, node)) {
    // Records of the same variable have equal hashes: a cheap first test.
    if (node->NameHash != hash) continue;
    VariableStore* holder = NodeStore(node);
    UINT8* held = node->Record.Get();
    if (holder == nullptr || !IsValidRecord(held, holder)) continue;
    if (!SameVariable(held, holder, record, store)) continue;
    // The earliest store holding the variable decides what is visible.
    if (node->StoreIndex < storeIndex && IsLiveHead(held)) return;
    if (keepEarlier && node->StoreIndex == storeIndex && IsLiveHead(held)) return;
    // A record no offset can name keeps the node off it: the stores are
    // searched for it instead.
    if (!Referable(record, storeIndex)) {
      IndexRemove(node);
      AddNode(index, record, storeIndex, hash);
      return;
    }
    Repoint(node, record, storeIndex);
    return;
  }
  AddNode(index, record, storeIndex, hash);
}

}  // namespace

void IndexUpdate(UINT8* record, const VariableStore* store) { UpdateNode(record, store, false); }

void IndexRemove(IndexNode* node) {
  NameIndex* index = ActiveIndex();
  if (index == nullptr || node == nullptr) return;
  IndexHashBucket& list = HashBucketOf(index, node->NameHash);
  Unlink(index, list, node);
  if (list.Count != 0) --list.Count;
  UINT8* record = node->Record.Get();
  if (record != nullptr) {
    IndexBucket& census = index->Buckets[BucketOfRecord(record)];
    if (census.Count != 0) --census.Count;
  }
  node->NextNode = index->FreeNodes.Head;
  index->FreeNodes.Head = NumberOf(index, node);
  ++index->FreeNodes.Count;
}

namespace {

// The record of (name, guid) in the first non-volatile defaults image other
// than store, for a variable deleted from the non-volatile store; null for a
// volatile store or when no image holds it. *at is that image's position.
UINT8* DefaultOf(const CHAR16* name, const EFI_GUID* guid, const VariableStore* store, UINT32* at) {
  if ((store->StoreFlags & StoreNonVolatile) == 0) return nullptr;
  for (UINT32 i = 0; i < gStores.StoreCount && i < StoreTableCapacity; ++i) {
    const VariableStore* other = &gStores.StoreTable[i];
    if (other == store) continue;
    if ((other->StoreFlags & (StoreNonVolatile | StoreDefaults)) != (StoreNonVolatile | StoreDefaults)) continue;
    if (UINT8* record = FindInStore(name, guid, nullptr, other)) {
      *at = i;
      return record;
    }
  }
  return nullptr;
}

}  // namespace

void IndexOnDelete(const CHAR16* name, const EFI_GUID* guid, const VariableStore* store) {
  NameIndex* index = ActiveIndex();
  if (index == nullptr || name == nullptr || guid == nullptr || store == nullptr) return;
  UINT32 storeIndex = StoreIndexOf(store);
  const UINT32 hash = KeyHash(IndexNameHash(name), BytePtr(guid));
  IndexHashBucket& list = HashBucketOf(index, hash);
  UINT64 nodes = 0;
  bool sawInvalid = false, heldElsewhere = false;
  IndexNode* node = NodeAt(index, list.Head);
  for (; node != nullptr; node = NextOf(index, node)) {
    ++nodes;
    VariableStore* holder = NodeStore(node);
    UINT8* held = node->Record.Get();
    const bool valid = holder != nullptr && IsValidRecord(held, holder);
    if (!valid) sawInvalid = true;
    if (node->NameHash != hash || !TailAdmits(node, name)) continue;
    if (!valid || !MatchRecord(held, name, guid, holder, nullptr)) continue;
    if (node->StoreIndex == storeIndex) break;
    // An earlier store's record of the variable keeps its node.
    heldElsewhere = true;
  }
  if (node == nullptr) {
    // The record was counted without a node (it lies further into its store
    // than a node can name, or the pool was used up): it leaves the counts,
    // or every later miss in its list would search the stores. Only while
    // the list plainly holds such a count; a count left too high costs a
    // search, one too low a wrong miss.
    if (sawInvalid || heldElsewhere || list.Count <= nodes) return;
    --list.Count;
    IndexBucket& census = index->Buckets[IndexBucketOf(QueryChar(name, 0))];
    if (census.Count != 0) --census.Count;
    // A default behind the deleted record comes into view.
    UINT32 at = 0;
    if (UINT8* record = DefaultOf(name, guid, store, &at)) AddNode(index, record, at, hash);
    return;
  }

  UINT32 at = 0;
  UINT8* record = DefaultOf(name, guid, store, &at);
  if (record != nullptr && Referable(record, at)) {
    Repoint(node, record, at);
    return;
  }
  IndexRemove(node);
  // A default no node can name is counted without one.
  if (record != nullptr) AddNode(index, record, at, hash);
}

void RebuildNameIndex() {
  NameIndex* index = ActiveIndex();
  if (index == nullptr) return;
  index->NodePoolUsed = 0;
  for (IndexBucket& bucket : index->Buckets) bucket = IndexBucket{};
  for (IndexHashBucket& list : index->HashBuckets) list = IndexHashBucket{};
  index->FreeNodes = IndexFreeList{};
  // Backwards, so that IndexUpdate leaves each node on the earliest store.
  UINT32 count = gStores.StoreCount < StoreTableCapacity ? gStores.StoreCount : StoreTableCapacity;
  for (UINT32 i = count; i-- > 0;) {
    const VariableStore* store = &gStores.StoreTable[i];
    // Two live records of one variable in one store (damage; a correct
    // writer never leaves them) resolve as a search of the store does.
    for (UINT8* record = FirstLiveRecord(store); record != nullptr; record = NextLiveRecord(record, store))
      UpdateNode(record, store, true);
  }
}
