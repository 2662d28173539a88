// The name index: an SMRAM cache from a variable's name to its live head
// record, so that most lookups during boot scan one short list instead of
// every store. Lists are chosen by a hash of the whole name and the GUID, and
// the hash is compared before a record is touched, so families of names
// sharing a long prefix, and one name under many GUIDs, spread over the lists
// like any others. Nodes come from one fixed
// pool; a full pool degrades to a linear walk of the stores, never to a wrong
// answer. Once switched off (at runtime) it stays off and every operation
// does nothing.
#pragma once

#include "store/variable_store.h"
#include "uefi/guid.h"

// Records are also counted by the class of their name's first character
// (A..Z folded, then everything else), a cheap census of what the index holds.
inline constexpr UINT32 IndexBucketCount = 27;
inline constexpr UINT32 IndexOtherBucket = 26;
// Lookup lists, chosen by the low bits of the whole-name hash.
inline constexpr UINT32 IndexHashBucketCount = 1024;
static_assert((IndexHashBucketCount & (IndexHashBucketCount - 1)) == 0);
inline constexpr UINT32 NameTailLength = 8;  // characters 2..8 and a terminator

// Where a node's record lies: the store's StoreTable position and the offset
// from the store's Begin, in one word. Offsets instead of pointers halve the
// node; the word converts to the record's address through StoreTable, and to
// none when it names no record of a store in use.
struct IndexRecordRef {
  static constexpr UINT32 NoneBits = 0xFFFFFFFFu;
  static constexpr UINT32 OffsetBits = 24;  // stores up to 16 MiB have nodes
  static constexpr UINT32 OffsetMask = (1u << OffsetBits) - 1;
  UINT32 Bits = NoneBits;
  UINT8* Get() const;
  operator UINT8*() const { return Get(); }
  // The address in store, already known to be the one the word names (the
  // hot path of a lookup, which has the store at hand).
  UINT8* In(const VariableStore* store) const {
    return Bits == NoneBits ? nullptr : store->Begin + (Bits & OffsetMask);
  }
};
static_assert(sizeof(IndexRecordRef) == 4);

struct IndexNode {
  IndexRecordRef Record;    // head record of the variable
  IndexRecordRef ChainEnd;  // last link as last seen; none = not yet known
  UINT32 NextNode : 24;     // 1 + pool position of the next node of its list; 0 ends it
  UINT32 StoreIndex : 8;    // StoreTable index of the store holding Record
  UINT32 NameHash;          // IndexNameHash of the whole name mixed with the GUID: list and first test
  // The low bytes of characters 2..8 of the name, zero-terminated: a byte
  // that differs proves the names differ. Lookups trust NameHash and go to
  // the record (a hit compares it anyway); deletes test the tail first.
  UINT8 NameTail[NameTailLength];
};
static_assert(sizeof(IndexNode) == 24);
static_assert(offsetof(IndexNode, NameHash) == 12);
static_assert(offsetof(IndexNode, NameTail) == 16);
// The smallest pool, 7 pages: about as many nodes as 64 KiB held when nodes
// were pointers; start-up allocates NameIndexPoolBytes of its stores.
inline constexpr UINT64 NameIndexPoolSize = 7 * 4096;
inline constexpr UINT64 NodesPerPool = NameIndexPoolSize / sizeof(IndexNode);
static_assert(NodesPerPool == 1194);
// Nodes are numbered in NextNode with 24 bits.
inline constexpr UINT64 MaxIndexNodes = (UINT64{1} << 24) - 1;
// The smallest live head record: header, GUID index, a one-character
// one-byte name and its terminator (a live variable has data, so the bound
// holds with a byte to spare).
inline constexpr UINT64 SmallestHeadRecord = 13;
// A pool with a node for every record that stores of storeBytes in total can
// hold (a store filled to the brim with the smallest variables), rounded up
// to whole pages and never below NameIndexPoolSize.
UINT64 NameIndexPoolBytes(UINT64 storeBytes);

struct IndexBucket {
  // Every record added to a census bucket, with or without a node.
  UINT64 Count;
};

struct IndexFreeList {
  UINT64 Count;
  UINT32 Head;  // 1 + pool position; 0 = empty
};

struct IndexHashBucket {
  UINT32 Head;  // 1 + pool position of the first node; 0 = empty
  // Every record added to this list, with or without a node: a search that
  // passed fewer nodes than this knows its list is incomplete.
  UINT32 Count;
};
static_assert(sizeof(IndexHashBucket) == 8);

struct NameIndex {
  IndexBucket Buckets[IndexBucketCount];  // census by first character: Count only
  IndexHashBucket HashBuckets[IndexHashBucketCount];
  IndexFreeList FreeNodes;  // released nodes, taken once the pool is used up
  UINT8* NodePoolBase;
  UINT64 NodePoolUsed;  // bytes carved so far, in order
  UINT64 NodePoolSize;
};

struct NameIndexState {
  NameIndex Index = {};
  NameIndex* Active = nullptr;  // null while the index is off
  bool SwitchedOff = false;     // off for good: a pool set later is ignored
};
extern NameIndexState gNameIndex;
void ResetNameIndex();

// Installs the node pool [base, base + size) and switches the index on,
// empty (RebuildNameIndex fills it). A base that is not 8-byte aligned is
// rounded up. A null base switches the index off; a pool too small for any
// node leaves an index that counts every record and always sends lookups to
// the stores. Ignored once the index was switched off for good.
void SetNameIndexPool(UINT8* base, UINT64 size);
// Switches the index off for good: lookups walk the stores from now on.
void SwitchOffNameIndex();
bool NameIndexOn();

// Census bucket of a name's first character: 0..25 for A..Z and a..z, else 26.
UINT32 IndexBucketOf(UINT16 firstCharacter);
// Hash of a whole name given as its characters' UCS-2 values up to the
// terminator (a one-byte name and its UCS-2 form hash alike).
UINT32 IndexNameHash(const CHAR16* name);
// The same hash of a head record's name.
UINT32 IndexRecordNameHash(const UINT8* record);

// Looks (name, guid) up among the nodes. On a hit, refreshes the node's
// ChainEnd, gives the stored name size and the store, and returns the node.
// When several nodes match (the same name stored in different forms or in
// stores of different volatility), the one of the earliest store wins, and
// inside a store the one of the earliest record. Without
// a hit, *searchStores tells whether the stores must still be walked (a node
// pointed at an invalid record, or the bucket holds records without nodes); it
// is also set on a hit in a later store when records without nodes could hold
// the name in an earlier one. Returns null (and *searchStores = true) while
// the index is off. Outputs are optional.
IndexNode* IndexLookup(const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize, VariableStore** store,
                       bool* searchStores);

// Adds a node for the live head record of store (an entry of StoreTable); the
// bucket counts the record even when no node can be had.
void IndexAdd(UINT8* record, const VariableStore* store);
// Repoints the node of the same variable to record, or adds one. A node whose
// live record lies in an earlier store keeps it: the earliest store decides.
void IndexUpdate(UINT8* record, const VariableStore* store);
// Unlinks node from its list and keeps it for reuse.
void IndexRemove(IndexNode* node);
// After the head record of (name, guid) was deleted from store: the node
// pointing into that store, if any, is repointed to the same variable in a
// non-volatile defaults image when store is non-volatile (the default becomes
// visible again), and removed otherwise. A node on an earlier store's record
// of the variable stays: that record is still there. A record that was
// counted without a node leaves the counts (and a default behind it is
// added).
void IndexOnDelete(const CHAR16* name, const EFI_GUID* guid, const VariableStore* store);
// Rebuilds the index from every live head record of StoreTable, so each
// variable's node points to the earliest store holding it, and inside a store
// to its first live record (as a search of the store finds it).
void RebuildNameIndex();
