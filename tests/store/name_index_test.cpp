// The name index: buckets and the NameTail prefilter, an exhausted pool,
// deletion, the earliest-store rule, the chain-end cache and switching off.
#include <gtest/gtest.h>

#include <string>

#include "store/store_test_support.h"
#include "store/locate_variable.h"

namespace {

using sim::NvarRecord;
using sim::StoreImageBuilder;
using storetest::At;
using storetest::kDefaultsFlags;
using storetest::kVendorA;
using storetest::StoreTest;

// Clears the Live bit and leaves the other bytes alone, so the record can still be stepped over.
// The index is not told; a test that wants it to know calls IndexOnDelete or IndexUpdate
// afterwards.
void DeleteInPlace(VariableStore* store, std::size_t offset) { At(store, offset)[NvarFlagsOffset] &= ~Live; }

// Runs the complete lookup, index first and stores if needed, whereas the fixture's Lookup asks
// the index alone. The status is ignored: a miss shows as the null that record starts with.
UINT8* Visible(const char16_t* name, VariableStore** store = nullptr) {
  UINT8* record = nullptr;
  LocateVariable(name, &kVendorA, nullptr, &record, nullptr, store, nullptr, nullptr, nullptr);
  return record;
}

// '@', '[', '`' and '{' are the direct neighbours of the two letter ranges and catch a bound that
// is off by one. 0x141 has the low byte 0x41, the code of 'A', so cutting the character to eight
// bits would wrongly give bucket 0 instead of 26.
TEST(IndexBucketOf, Table_FoldsLettersAndSendsTheRestToTheLastBucket) {
  const struct {
    char16_t c;
    UINT32 bucket;
  } cases[] = {{u'A', 0}, {u'a', 0}, {u'b', 1}, {u'B', 1}, {u'Z', 25}, {u'z', 25}, {u'0', 26}, {u'9', 26},
               {u'_', 26}, {u'@', 26}, {u'[', 26}, {u'`', 26}, {u'{', 26}, {0xC4, 26}, {0x141, 26}, {0, 26}};
  for (const auto& c : cases) EXPECT_EQ(IndexBucketOf(c.c), c.bucket) << "character " << int(c.c);
}

class NameIndexTest : public StoreTest {
 protected:
  // A null result has two meanings, told apart by searchStores: false means the name is absent,
  // true means the index cannot tell and the stores must be walked. Tests preset the flag to the
  // opposite of what they expect, so that a lookup which leaves it untouched fails.
  IndexNode* Lookup(const char16_t* name, bool* searchStores = nullptr) {
    bool ignored = false;
    return IndexLookup(name, &kVendorA, nullptr, nullptr, searchStores != nullptr ? searchStores : &ignored);
  }
  NameIndex& Index() { return gNameIndex.Index; }
  UINT32 LongestList() {
    UINT32 longest = 0;
    for (const IndexHashBucket& list : Index().HashBuckets) longest = std::max(longest, list.Count);
    return longest;
  }
};

TEST_F(NameIndexTest, Rebuild_DigitsPunctuationHighCharactersAndCase_LandInTheirBuckets) {
  StoreImageBuilder image(2048);
  const std::u16string names[] = {u"0Boot", u"_Setup", u"\u00C4rger", u"\u0141odz", u"boot", u"Boot", u"Lang"};
  std::size_t offsets[7];
  for (int i = 0; i < 7; ++i) offsets[i] = image.Append(NvarRecord::Head(names[i], kVendorA).Data({1}));
  VariableStore* store = stores.Add(image, StoreNonVolatile);
  // Room for 32 nodes against seven records, so none goes without a node and the miss at the end
  // can be final. The pool has to be there before the rebuild fills it.
  stores.EnableIndex(32);
  RebuildNameIndex();
  // The digit, the underscore and the two characters above 0x7F share the last bucket. "boot" and
  // "Boot" fold into bucket 1, and "Lang" goes to bucket 11.
  EXPECT_EQ(Index().Buckets[26].Count, 4u);
  EXPECT_EQ(Index().Buckets[1].Count, 2u);
  EXPECT_EQ(Index().Buckets[11].Count, 1u);
  for (int i = 0; i < 7; ++i) {
    IndexNode* node = Lookup(names[i].c_str());
    ASSERT_NE(node, nullptr) << i;
    EXPECT_EQ(node->Record, At(store, offsets[i])) << i;
  }
  bool searchStores = true;
  // Folding chooses the bucket only; the compare is exact. "BOOT" lands in bucket 1 beside "boot"
  // and "Boot" and still matches neither.
  EXPECT_EQ(Lookup(u"BOOT", &searchStores), nullptr);
  EXPECT_FALSE(searchStores);  // every record of the bucket has a node: the miss is final
}

// NameTail holds the characters that follow the first one. Names of up to eight characters fit
// with their terminator, while longer ones can agree in the tail and differ later, so the
// prefilter may reject a node but cannot confirm one.
TEST_F(NameIndexTest, NamesOfOneToNineCharactersAndSharedPrefixes_ToldApartByFullCompare) {
  const std::u16string names[] = {u"A",       u"AB",       u"ABC",       u"ABCD",      u"ABCDE",   u"ABCDEF",
                                  u"ABCDEFG", u"ABCDEFGH", u"ABCDEFGHI", u"ABCDEFGHJ", u"ABCDEFGX"};
  StoreImageBuilder image(4096);
  std::vector<std::size_t> offsets;
  for (const auto& n : names) offsets.push_back(image.Append(NvarRecord::Head(n, kVendorA).Data({1})));
  VariableStore* store = stores.Add(image, StoreNonVolatile);
  stores.EnableIndex(32);
  RebuildNameIndex();
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    IndexNode* node = Lookup(names[i].c_str());
    ASSERT_NE(node, nullptr) << i;
    EXPECT_EQ(node->Record, At(store, offsets[i])) << i;
  }
  IndexNode* eight = Lookup(u"ABCDEFGH");
  ASSERT_NE(eight, nullptr);
  // Seven characters after the 'A' plus the terminator fill the eight entries exactly, which makes
  // this the longest name the tail describes completely.
  const UINT16 tail[8] = {'B', 'C', 'D', 'E', 'F', 'G', 'H', 0};
  EXPECT_TRUE(std::equal(tail, tail + 8, eight->NameTail));
  EXPECT_EQ(Lookup(u"A")->NameTail[0], 0);
  // "ABCDEFGHIJ" shares its first nine characters with the stored "ABCDEFGHI", so the tail lets it
  // through and the full compare has to reject it. "AC" already differs in the first tail entry.
  // The empty name must miss as finally as the others.
  for (const char16_t* absent : {u"ABCDEFGHIJ", u"ABCDEFGHK", u"ABCDEFGY", u"ABCDEFGXY", u"AC", u""}) {
    bool searchStores = true;
    EXPECT_EQ(Lookup(absent, &searchStores), nullptr);
    EXPECT_FALSE(searchStores);
  }
}

TEST_F(NameIndexTest, OneByteNameWithHighCharacter_FoundThroughIndexOnly) {
  StoreImageBuilder image(512);
  std::size_t at = image.Append(NvarRecord::Head(u"\u00C4\u00DFer\u00FF", kVendorA).OneByte().Data({1}));
  VariableStore* store = stores.Add(image, StoreNonVolatile);
  stores.EnableIndex(4);
  RebuildNameIndex();
  IndexNode* node = Lookup(u"\u00C4\u00DFer\u00FF");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Record, At(store, at));
  // The stored byte 0xDF is widened without its sign; a signed widening would give 0xFFDF and the
  // query would not match.
  EXPECT_EQ(node->NameTail[0], 0xDF);
  // 0x1DF has the same low byte as 0xDF. A compare that narrowed the query to one byte would take
  // the two names for equal.
  EXPECT_EQ(Lookup(u"\u00C4\u01DFer\u00FF"), nullptr);
}

TEST_F(NameIndexTest, PoolExhaustedBeyond1170Variables_EveryNameFoundAndAbsentOnesAbsent) {
  constexpr int kCount = 1400;
  StoreImageBuilder image(kCount * 40 + 4096);
  std::vector<std::size_t> offsets;
  // The digits are written lowest first and padded with zeros to eight characters: 123 gives 'A' +
  // 3 = 'D', then "Var", then "3210". Up to 1400 the four digits differ for each number, and the
  // five first letters put 280 names into each bucket.
  auto nameOf = [](int i) {
    std::u16string n;
    n += static_cast<char16_t>(u'A' + i % 5);  // a few crowded buckets
    n += u"Var";
    for (int v = i; v > 0 || n.size() < 8; v /= 10) n += static_cast<char16_t>(u'0' + v % 10);
    return n;
  };
  for (int i = 0; i < kCount; ++i) offsets.push_back(image.Append(NvarRecord::Head(nameOf(i), kVendorA).Data({1})));
  VariableStore* store = stores.Add(image, StoreNonVolatile);
  stores.EnableIndexBytes(NameIndexPoolSize);
  RebuildNameIndex();
  // The pool is used up to the last whole node, so the remaining records of the 1400 have none.
  EXPECT_EQ(Index().NodePoolUsed, NodesPerPool * sizeof(IndexNode));
  // Buckets also count records that got no node. The sum therefore reaches 1400 although the pool
  // is smaller, and the surplus shows that a miss is not final.
  UINT64 counted = 0;
  for (const IndexBucket& b : Index().Buckets) counted += b.Count;
  EXPECT_EQ(counted, static_cast<UINT64>(kCount));

  for (int i = 0; i < kCount; ++i) ASSERT_EQ(Visible(nameOf(i).c_str()), At(store, offsets[i])) << i;
  bool searchStores = false;
  EXPECT_EQ(Lookup(nameOf(kCount - 1).c_str(), &searchStores), nullptr);  // carved last: no node
  EXPECT_TRUE(searchStores);
  // The first number not stored gives "AVar0041". "AVar" below is a prefix of 280 stored names and
  // must not match on that account. Both misses have to go through the stores, since the index
  // cannot rule them out.
  EXPECT_EQ(Visible(nameOf(kCount).c_str()), nullptr);
  EXPECT_EQ(Visible(u"AVar"), nullptr);
}

// Three stores in the order main, defaults, volatile, so their indexes are 0, 1 and 2. "Shared" is
// in the first two and the main record hides the default one; the other two names have one record
// each. Deleting a record thus either uncovers another or leaves nothing.
class IndexDeleteTest : public NameIndexTest {
 protected:
  void SetUp() override {
    NameIndexTest::SetUp();
    StoreImageBuilder main(1024), defaults(1024), vol(1024);
    sharedMain = main.Append(NvarRecord::Head(u"Shared", kVendorA).Data({1}));
    onlyMain = main.Append(NvarRecord::Head(u"OnlyMain", kVendorA).Data({2}));
    sharedDefaults = defaults.Append(NvarRecord::Head(u"Shared", kVendorA).Data({3}));
    onlyVolatile = vol.Append(NvarRecord::Head(u"OnlyVolatile", kVendorA).Data({4}));
    mainStore = stores.Add(main, StoreNonVolatile | StoreMayRepeat);
    defaultsStore = stores.Add(defaults, kDefaultsFlags);
    volatileStore = stores.Add(vol, 0);
    stores.EnableIndex(16);
    // The rebuild comes after the last store is added, since it indexes the stores present at that
    // moment.
    RebuildNameIndex();
  }
  std::size_t sharedMain = 0, onlyMain = 0, sharedDefaults = 0, onlyVolatile = 0;
  VariableStore *mainStore = nullptr, *defaultsStore = nullptr, *volatileStore = nullptr;
};

TEST_F(IndexDeleteTest, NonVolatileAlsoInDefaults_NodeRepointedToDefaultsRecord) {
  IndexNode* node = Lookup(u"Shared");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Record, At(mainStore, sharedMain));
  DeleteInPlace(mainStore, sharedMain);
  // The record is already dead at this call. Were it still live, the earliest live "Shared" would
  // still be the main one and the node would have no reason to move.
  IndexOnDelete(u"Shared", &kVendorA, mainStore);
  // The pointer taken before the deletion is checked, which shows that the same node was changed
  // in place; the empty free list below confirms that none was released.
  EXPECT_EQ(node->Record, At(defaultsStore, sharedDefaults));
  EXPECT_EQ(node->StoreIndex, 1u);
  // A chain end cached for the main record would lie in the wrong store, so it must be cleared
  // when the node moves.
  EXPECT_EQ(node->ChainEnd, nullptr);
  EXPECT_EQ(Index().FreeNodes.Count, 0u);
  VariableStore* holder = nullptr;
  EXPECT_EQ(Visible(u"Shared", &holder), At(defaultsStore, sharedDefaults));
  EXPECT_EQ(holder, defaultsStore);
}

TEST_F(IndexDeleteTest, VolatileOrWithoutDefaults_NodeRemovedAndMissIsFinal) {
  const struct {
    const char16_t* name;
    VariableStore* store;
    std::size_t offset;
  } cases[] = {{u"OnlyVolatile", volatileStore, onlyVolatile}, {u"OnlyMain", mainStore, onlyMain}};
  UINT64 freed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + 4));
    const UINT32 bucket = IndexBucketOf(c.name[0]);
    const UINT64 before = Index().Buckets[bucket].Count;
    DeleteInPlace(c.store, c.offset);
    IndexOnDelete(c.name, &kVendorA, c.store);
    // Both names begin with 'O' and share bucket 14, so its count goes from 2 to 1 and then to 0.
    // Count and node go together; if the count stayed behind, the miss below could not be final.
    EXPECT_EQ(Index().Buckets[bucket].Count, before - 1);
    // Nothing is added between the two cases, so released nodes pile up: one after the first, two
    // after the second.
    EXPECT_EQ(Index().FreeNodes.Count, ++freed);
    bool searchStores = true;
    EXPECT_EQ(Lookup(c.name, &searchStores), nullptr);
    EXPECT_FALSE(searchStores);
    EXPECT_EQ(Visible(c.name), nullptr);
  }
}

TEST_F(NameIndexTest, PoolUsedUp_ReleasedNodeIsReusedByTheNextAdd) {
  StoreImageBuilder image(1024);
  std::size_t a = image.Append(NvarRecord::Head(u"Alpha", kVendorA));
  image.Append(NvarRecord::Head(u"Beta", kVendorA));
  std::size_t c = image.Append(NvarRecord::Head(u"Gamma", kVendorA));
  VariableStore* store = stores.Add(image, 0);
  // Two nodes for three records: Alpha and Beta take them and Gamma is left without one.
  stores.EnableIndex(2);
  RebuildNameIndex();
  ASSERT_EQ(Lookup(u"Gamma"), nullptr);
  IndexNode* alpha = Lookup(u"Alpha");
  ASSERT_NE(alpha, nullptr);
  DeleteInPlace(store, a);
  IndexOnDelete(u"Alpha", &kVendorA, store);
  EXPECT_EQ(Index().FreeNodes.Count, 1u);
  // Reports Gamma, which the rebuild could not index. With the pool spent, the node has to come
  // from the free list.
  IndexUpdate(At(store, c), store);
  EXPECT_EQ(Index().FreeNodes.Count, 0u);
  IndexNode* gamma = Lookup(u"Gamma");
  // The same address as Alpha's old node: released nodes stay inside the pool, so this pointer may
  // still be compared after the release.
  EXPECT_EQ(gamma, alpha);
  EXPECT_EQ(gamma->Record, At(store, c));
}

TEST_F(NameIndexTest, UpdateFromLaterStore_NodeStaysOnEarliestLiveRecord) {
  StoreImageBuilder defaults(512), main(1024);
  std::size_t inDefaults = defaults.Append(NvarRecord::Head(u"Shared", kVendorA).Data({1}));
  std::size_t inMain = main.Append(NvarRecord::Head(u"Shared", kVendorA).Data({2}));
  // Written as deleted so that the rebuild passes over it; it is made live later to stand for a
  // fresh write.
  std::size_t newer = main.Append(NvarRecord::Head(u"Shared", kVendorA).Data({3}).Deleted());
  VariableStore* d = stores.Add(defaults, kDefaultsFlags);
  VariableStore* m = stores.Add(main, StoreNonVolatile | StoreMayRepeat);
  stores.EnableIndex(8);
  RebuildNameIndex();
  IndexNode* node = Lookup(u"Shared");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Record, At(d, inDefaults));
  // The write path reports a new head record in the main store.
  At(m, newer)[NvarFlagsOffset] |= Live;
  DeleteInPlace(m, inMain);
  // The reported record is live and newer, but defaults is store 0 and still holds a live
  // "Shared". Store order decides, not age, so the node must not move.
  IndexUpdate(At(m, newer), m);
  EXPECT_EQ(node->Record, At(d, inDefaults));
  EXPECT_EQ(Visible(u"Shared"), At(d, inDefaults));
  // Once the earlier record is gone, the node follows the new one.
  DeleteInPlace(d, inDefaults);
  // The same call as before with a different result: the record in store 0 is dead now, so the
  // earliest live one is in store 1.
  IndexUpdate(At(m, newer), m);
  EXPECT_EQ(node->Record, At(m, newer));
  EXPECT_EQ(node->StoreIndex, 1u);
}

// One record keeps the name in two-byte characters, the other in single bytes, and both must count
// as the same variable. The pass with a single node cannot give both records one, and the defaults
// record must win there too.
TEST_F(NameIndexTest, SameNameInTwoForms_EarliestStoreWinsWithFullAndExhaustedPool) {
  for (std::size_t nodes : {8u, 1u}) {
    SCOPED_TRACE(nodes);
    // Both passes build their own stores, so what the first one registered and indexed has to go
    // first.
    ResetDriverState();
    StoreImageBuilder defaults(512), main(512);
    std::size_t ucs2 = defaults.Append(NvarRecord::Head(u"Mixed", kVendorA).Ucs2().Data({1}));
    main.Append(NvarRecord::Head(u"Mixed", kVendorA).OneByte().Data({2}));
    VariableStore* d = stores.Add(defaults, kDefaultsFlags);
    stores.Add(main, StoreNonVolatile | StoreMayRepeat);
    stores.EnableIndex(nodes);
    RebuildNameIndex();
    VariableStore* holder = nullptr;
    EXPECT_EQ(Visible(u"Mixed", &holder), At(d, ucs2));
    EXPECT_EQ(holder, d);
  }
}

// The pass without an index walks the chain from its head and gives the reference result; the pass
// with one starts from the end cached in the node. Both must see a link that was added after that
// end was cached.
TEST_F(NameIndexTest, LinkAppendedAfterLookup_IsFollowedFromTheCachedChainEnd) {
  for (bool indexOn : {true, false}) {
    SCOPED_TRACE(indexOn);
    ResetDriverState();
    StoreImageBuilder image(1024);
    std::size_t head = image.Append(NvarRecord::Head(u"Counter", kVendorA).Data({1}));
    std::size_t link = image.AppendLink(head, NvarRecord::Link().Data({2}));
    VariableStore* store = stores.Add(image, StoreNonVolatile);
    if (indexOn) {
      stores.EnableIndex(4);
      RebuildNameIndex();
    }
    UINT8* chainEnd = nullptr;
    // This first lookup is what fills the cache in the indexed pass. Without it the second lookup
    // would have nothing stale to start from.
    ASSERT_TRUE(LocateVariable(u"Counter", &kVendorA, nullptr, nullptr, &chainEnd, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(chainEnd, At(store, link));
    // Append a link as the writer does: the record at UsedEnd, then the old last link's Next.
    std::vector<std::uint8_t> bytes = NvarRecord::Link().Data({3}).Bytes();
    const std::size_t newLink = static_cast<std::size_t>(store->UsedEnd - store->Begin);
    std::copy(bytes.begin(), bytes.end(), store->UsedEnd);
    store->UsedEnd += bytes.size();
    // Next counts from the start of the record that holds it, not from the start of the store,
    // hence the subtraction. It is written after the new record is in place and UsedEnd has moved,
    // so the link never points outside the used area.
    WriteU24(At(store, link) + NvarNextOffset, static_cast<UINT32>(newLink - link));
    ASSERT_TRUE(LocateVariable(u"Counter", &kVendorA, nullptr, nullptr, &chainEnd, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(chainEnd, At(store, newLink));
    if (indexOn) {
      // The lookup also moves the cached end forward, so the following one starts at the newest
      // link.
      EXPECT_EQ(Lookup(u"Counter")->ChainEnd, At(store, newLink));
    }
  }
}

TEST_F(NameIndexTest, NodeOnInvalidatedRecord_SendsLookupToTheStores) {
  StoreImageBuilder main(512), vol(512);
  std::size_t old = main.Append(NvarRecord::Head(u"Moved", kVendorA).Data({1}));
  // Deleted while the index is built, so the node is bound to the record in the main store; it is
  // made live below without telling the index.
  std::size_t now = vol.Append(NvarRecord::Head(u"Moved", kVendorA).Data({2}).Deleted());
  VariableStore* m = stores.Add(main, StoreNonVolatile);
  VariableStore* v = stores.Add(vol, 0);
  stores.EnableIndex(4);
  RebuildNameIndex();
  ASSERT_NE(Lookup(u"Moved"), nullptr);
  ASSERT_EQ(Lookup(u"Moved")->Record, At(m, old));
  // Records moved behind the index's back: the node's record is no longer valid.
  std::fill_n(At(m, old), 4, 0xFF);
  At(v, now)[NvarFlagsOffset] |= Live;
  bool searchStores = false;
  // The node is still there and its name key still fits, but the signature of its record has been
  // erased. The index then has to report doubt instead of absence, or the live copy in the
  // volatile store would be lost.
  EXPECT_EQ(Lookup(u"Moved", &searchStores), nullptr);
  EXPECT_TRUE(searchStores);
  EXPECT_EQ(Visible(u"Moved"), At(v, now));
}

TEST_F(NameIndexTest, SwitchedOff_StaysOffAndLookupsWalkTheStores) {
  StoreImageBuilder image(512);
  std::size_t at = image.Append(NvarRecord::Head(u"Lang", kVendorA).Data({1}));
  VariableStore* store = stores.Add(image, StoreNonVolatile);
  stores.EnableIndex(4);
  RebuildNameIndex();
  ASSERT_TRUE(NameIndexOn());
  SwitchOffNameIndex();
  EXPECT_FALSE(NameIndexOn());
  // Giving it a pool and rebuilding again must not bring the index back: once it is off, later
  // writes may have gone unrecorded and its misses could not be relied on.
  stores.EnableIndex(4);
  RebuildNameIndex();
  EXPECT_FALSE(NameIndexOn());
  bool searchStores = false;
  // An index that is off knows nothing about any name, so a stored one misses here too and the
  // flag sends the caller to the stores.
  EXPECT_EQ(Lookup(u"Lang", &searchStores), nullptr);
  EXPECT_TRUE(searchStores);
  EXPECT_EQ(Visible(u"Lang"), At(store, at));
}

}  // namespace

namespace {

// The names share a prefix of 42 characters, so they have the same first letter and the same
// NameTail. Only the hash over the rest of the name can separate them.
TEST_F(NameIndexTest, NamesSharingALongPrefix_SpreadOverTheListsAndAllFound) {
  constexpr int kCount = 1000;
  const std::u16string prefix = u"DeviceManagerNetworkInterfaceConfiguration";
  StoreImageBuilder image(kCount * 128 + 4096);
  std::vector<std::size_t> offsets;
  auto nameOf = [&](int i) {
    std::u16string n = prefix;
    // Writes four digits, highest first: 57 gives "0057". The number 1000, used below as the
    // absent name, still fits and gives "1000".
    for (int d = 1000; d > 0; d /= 10) n += static_cast<char16_t>(u'0' + i / d % 10);
    return n;
  };
  for (int i = 0; i < kCount; ++i) offsets.push_back(image.Append(NvarRecord::Head(nameOf(i), kVendorA).Data({1})));
  VariableStore* store = stores.Add(image, StoreNonVolatile);
  stores.EnableIndex(kCount);
  RebuildNameIndex();
  UINT32 longest = 0;
  for (const IndexHashBucket& list : Index().HashBuckets) longest = std::max(longest, list.Count);
  EXPECT_LE(longest, 8u);  // one list would hold all 1000
  for (int i = 0; i < kCount; ++i) {
    bool searchStores = true;
    IndexNode* node = Lookup(nameOf(i).c_str(), &searchStores);
    ASSERT_NE(node, nullptr) << i;
    EXPECT_EQ(node->Record, At(store, offsets[i])) << i;
    EXPECT_FALSE(searchStores);
  }
  bool searchStores = true;
  EXPECT_EQ(Lookup(nameOf(kCount).c_str(), &searchStores), nullptr);
  EXPECT_FALSE(searchStores);  // every record has a node: the miss is final
}

// Three bounds hold together: never less than the fixed minimum, even for an empty store, a
// multiple of 4096 bytes, and at least one node for each smallest head record the store could
// hold.
TEST(NameIndexPoolBytes, HoldsAStoreFullOfTheSmallestRecordsInWholePages) {
  for (UINT64 storeBytes : {UINT64{0}, UINT64{4096}, UINT64{320} * 1024, UINT64{1} << 20}) {
    const UINT64 bytes = NameIndexPoolBytes(storeBytes);
    EXPECT_GE(bytes, NameIndexPoolSize);
    EXPECT_EQ(bytes % 4096, 0u);
    EXPECT_GE(bytes / sizeof(IndexNode), storeBytes / SmallestHeadRecord) << storeBytes;
  }
  EXPECT_EQ(IndexNameHash(u"Boot0001"), IndexNameHash(u"Boot0001"));
  // Names that differ in their last character must hash apart, as numbered variables do.
  EXPECT_NE(IndexNameHash(u"Boot0001"), IndexNameHash(u"Boot0002"));
}

}  // namespace

namespace {

// A store packed with the smallest live records it can hold (one-character
// one-byte names, a GUID-table index, one data byte) and the pool start-up
// sizes for it: every record has a node, so no lookup falls back to a walk.
TEST_F(NameIndexTest, StoreFullOfTheSmallestRecords_PoolSizedForItHoldsEveryOne) {
  constexpr std::size_t kSize = 64 * 1024;
  // Characters 5 to 254: they fit one byte and avoid both 0, which would end the name, and 0xFF.
  constexpr int kNamesPerGuid = 250;
  StoreImageBuilder image(kSize);
  std::vector<EFI_GUID> guids;
  std::size_t records = 0;
  for (std::uint8_t slot = 0;; ++slot) {
    EFI_GUID guid = kVendorA;
    guid.Data4[7] = slot;
    // Room for this GUID's table slot and a whole run of records below it.
    const std::size_t tableStart = kSize - 16 * (slot + 1u);
    // A run takes 250 records of 14 bytes: 11 of header with the GUID index, two of name, one of
    // data. With its table slot that is 3516 bytes, so 18 runs fit into 64 KiB and give 4500
    // records.
    if (image.Cursor() + kNamesPerGuid * 14 > tableStart) break;
    image.PutGuid(slot, guid);
    guids.push_back(guid);
    for (int c = 0; c < kNamesPerGuid; ++c, ++records)
      image.Append(NvarRecord::Head(std::u16string(1, static_cast<char16_t>(5 + c)), slot).OneByte().Data({7}));
  }
  ASSERT_GT(records, NodesPerPool);  // more than the smallest pool holds
  stores.Add(image, StoreNonVolatile);
  stores.EnableIndexBytes(NameIndexPoolBytes(kSize));
  RebuildNameIndex();
  EXPECT_EQ(Index().NodePoolUsed / sizeof(IndexNode), records);
  UINT64 counted = 0;
  for (const IndexHashBucket& list : Index().HashBuckets) counted += list.Count;
  EXPECT_EQ(counted, records);
  // The first and last GUID with the first and last name are the corners of the fill; a pool that
  // ran short would lose the records added last.
  for (std::size_t g : {std::size_t{0}, guids.size() - 1}) {
    for (char16_t name : {char16_t{5}, static_cast<char16_t>(5 + kNamesPerGuid - 1)}) {
      const char16_t query[2] = {name, 0};
      bool searchStores = true;
      EXPECT_NE(IndexLookup(query, &guids[g], nullptr, nullptr, &searchStores), nullptr) << g;
      EXPECT_FALSE(searchStores);
    }
    bool searchStores = true;
    // 'A' is stored alone under each GUID, so "AB" has a close neighbour and must still miss.
    EXPECT_EQ(IndexLookup(u"AB", &guids[g], nullptr, nullptr, &searchStores), nullptr);
    EXPECT_FALSE(searchStores);  // every record has a node: the miss is final
  }
}

// Nodes name records by a 24-bit offset into their store. A record further
// into a store than that gets no node and is found by the walk, and the miss
// of a name in its list is not taken as final.
TEST_F(NameIndexTest, RecordBeyondTheOffsetANodeCanHold_FoundThroughTheStores) {
  const std::size_t limit = std::size_t{1} << 24;
  const std::vector<std::uint8_t> filler(NvarMaxSize - 64, 0xA5);
  StoreImageBuilder image(limit + 64 * 1024);
  const std::size_t near = image.Append(NvarRecord::Head(u"Near", kVendorA).Data({1}));
  while (image.Cursor() <= limit) image.Append(NvarRecord::Head(u"Filler", kVendorA).Data(filler).Deleted());
  const std::size_t far = image.Append(NvarRecord::Head(u"Far", kVendorA).Data({2}));
  const std::size_t nearMoved = image.Append(NvarRecord::Head(u"Near", kVendorA).Data({3}).Deleted());
  ASSERT_GT(far, limit);
  VariableStore* store = stores.Add(image, StoreNonVolatile);
  stores.EnableIndex(8);
  RebuildNameIndex();
  EXPECT_EQ(Index().NodePoolUsed / sizeof(IndexNode), 1u);
  ASSERT_NE(Lookup(u"Near"), nullptr);
  EXPECT_EQ(Lookup(u"Near")->Record, At(store, near));
  bool searchStores = false;
  EXPECT_EQ(Lookup(u"Far", &searchStores), nullptr);
  EXPECT_TRUE(searchStores);
  EXPECT_EQ(Visible(u"Far"), At(store, far));
  // The writer gives Near a new head record past the limit: its node is released.
  At(store, nearMoved)[NvarFlagsOffset] |= Live;
  DeleteInPlace(store, near);
  IndexUpdate(At(store, nearMoved), store);
  EXPECT_EQ(Index().FreeNodes.Count, 1u);
  searchStores = false;
  EXPECT_EQ(Lookup(u"Near", &searchStores), nullptr);
  EXPECT_TRUE(searchStores);
  EXPECT_EQ(Visible(u"Near"), At(store, nearMoved));
  // Deleting the record without a node takes it out of the counts too, so
  // the next miss of its name is final again.
  const UINT64 census = Index().Buckets[IndexBucketOf(u'F')].Count;
  DeleteInPlace(store, far);
  IndexOnDelete(u"Far", &kVendorA, store);
  EXPECT_EQ(Index().Buckets[IndexBucketOf(u'F')].Count, census - 1);
  searchStores = true;
  EXPECT_EQ(Lookup(u"Far", &searchStores), nullptr);
  EXPECT_FALSE(searchStores);
  EXPECT_EQ(Visible(u"Far"), nullptr);
}

}  // namespace

namespace {

// One name under many GUIDs (a vendor's "Setup" and the like): the GUID is
// part of the list key, so the records spread over the lists as distinct
// names do, and each is found under its own GUID only.
TEST_F(NameIndexTest, OneNameUnderManyGuids_SpreadOverTheListsAndEachFoundUnderItsGuid) {
  constexpr int kCount = 1000;
  auto guidOf = [](int i) {
    EFI_GUID g = kVendorA;
    // The multiplier is odd, so the product modulo 2^32 differs for each i and the GUIDs stay
    // distinct. The last byte alone would repeat after 256.
    g.Data1 ^= static_cast<UINT32>(i) * 2654435761u;
    g.Data4[7] = static_cast<UINT8>(i);
    return g;
  };
  StoreImageBuilder image(kCount * 48 + 4096);
  std::vector<std::size_t> offsets;
  for (int i = 0; i < kCount; ++i) offsets.push_back(image.Append(NvarRecord::Head(u"Setup", guidOf(i)).Data({1})));
  VariableStore* store = stores.Add(image, StoreNonVolatile);
  stores.EnableIndex(kCount);
  RebuildNameIndex();
  EXPECT_LE(LongestList(), 8u);  // one list would hold all 1000
  for (int i = 0; i < kCount; ++i) {
    const EFI_GUID guid = guidOf(i);
    bool searchStores = true;
    IndexNode* node = IndexLookup(u"Setup", &guid, nullptr, nullptr, &searchStores);
    ASSERT_NE(node, nullptr) << i;
    EXPECT_EQ(node->Record, At(store, offsets[i])) << i;
    EXPECT_FALSE(searchStores);
  }
  // The name is stored 1000 times, but not under this GUID. A match on the name alone would return
  // a node here.
  const EFI_GUID absent = guidOf(kCount);
  bool searchStores = true;
  EXPECT_EQ(IndexLookup(u"Setup", &absent, nullptr, nullptr, &searchStores), nullptr);
  EXPECT_FALSE(searchStores);
}

}  // namespace
