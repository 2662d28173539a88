// Matching records against queries, finding variables in one store and across
// StoreTable, and reading their data.
#include <gtest/gtest.h>

#include <cstring>

#include "services/get_variable.h"
#include "store/store_test_support.h"
#include "store/locate_variable.h"

namespace {

using sim::NvarRecord;
using sim::StoreImageBuilder;
using storetest::At;
using storetest::kDefaultsFlags;
using storetest::kVendorA;
using storetest::kVendorB;
using storetest::StoreTest;
using Bytes = std::vector<std::uint8_t>;

// --- MatchRecord --------------------------------------------------------------

struct MatchCase {
  const char* What;
  NvarRecord Record;
  // The builder picks the name form when a row names none: "Lang" is stored in one-byte
  // characters, while a name holding U+0141 has to go in as UCS-2.
  std::u16string Query;
  const EFI_GUID* Guid;
  bool Matches;
  // Size in bytes of the stored name with its terminator, in the record's own form: "Lang" takes 4
  // + 1 = 5 in one-byte form and (4 + 1) * 2 = 10 in UCS-2. Rows that don't match expect 0.
  UINTN NameSize;
};

// Each row puts one record at offset 0 and asks for it by name and GUID. The U+0141 row guards
// against narrowing the query: its low byte is 0x41, 'A', so a comparison cut to eight bits would
// take it for the stored "Ab". The characters 0xE9 and 0xFF must likewise widen without sign
// extension to equal the query's.
TEST(MatchRecord, Table_ComparesNameFormsTerminatorAndGuid) {
  const std::vector<MatchCase> cases = {
      {"one-byte name, UCS-2 query", NvarRecord::Head(u"Lang", 0).OneByte(), u"Lang", &kVendorA, true, 5},
      {"UCS-2 name", NvarRecord::Head(u"Lang", 0).Ucs2(), u"Lang", &kVendorA, true, 10},
      {"inline GUID", NvarRecord::Head(u"Lang", kVendorA), u"Lang", &kVendorA, true, 5},
      {"query shorter", NvarRecord::Head(u"Lang", 0), u"Lan", &kVendorA, false, 0},
      {"query longer", NvarRecord::Head(u"Lang", 0), u"LangX", &kVendorA, false, 0},
      {"case differs", NvarRecord::Head(u"Lang", 0), u"lang", &kVendorA, false, 0},
      {"one-byte characters 128..255", NvarRecord::Head(u"\u00E9t\u00FF", 0).OneByte(), u"\u00E9t\u00FF", &kVendorA,
       true, 4},
      {"query character above 255 vs its low byte", NvarRecord::Head(u"Ab", 0).OneByte(), u"\u0141b", &kVendorA,
       false, 0},
      {"UCS-2 character above 255", NvarRecord::Head(u"\u0141b", 0), u"\u0141b", &kVendorA, true, 6},
      {"other GUID", NvarRecord::Head(u"Lang", 0), u"Lang", &kVendorB, false, 0},
      {"GUID index of another slot", NvarRecord::Head(u"Lang", 1), u"Lang", &kVendorA, false, 0},
      {"terminator outside the record", NvarRecord::Head(u"", 0).RawName({'L', 'a', 'n', 'g'}), u"Lang", &kVendorA,
       false, 0},
      {"empty name", NvarRecord::Head(u"", 0), u"", &kVendorA, true, 1},
  };
  for (const MatchCase& c : cases) {
    // All rows share the assertions below, so the trace is what tells which row failed.
    SCOPED_TRACE(c.What);
    StoreImageBuilder image(512);
    // Slot 1 holds a different GUID from slot 0, so the row with index 1 fails on the GUID
    // although its name equals the query.
    image.PutGuid(0, kVendorA).PutGuid(1, kVendorB);
    image.Append(c.Record);
    // The used space ends right after the record. The row with a raw, unterminated name therefore
    // has no terminator to find before the end and must not match.
    VariableStore store = storetest::BareStore(image.Image(), image.Cursor());
    UINTN nameSize = 0;
    EXPECT_EQ(MatchRecord(image.Data(), c.Query.c_str(), c.Guid, &store, &nameSize), c.Matches);
    EXPECT_EQ(nameSize, c.NameSize);
  }
}

TEST(MatchRecord, UnalignedQuery_IsReadByteWise) {
  StoreImageBuilder image(256);
  image.Append(NvarRecord::Head(u"Lang", kVendorA));
  VariableStore store = storetest::BareStore(image.Image(), image.Cursor());
  alignas(2) std::uint8_t buffer[16] = {};
  const std::u16string query = u"Lang";
  // Copies 10 bytes, four characters and the terminator at two bytes each, to an odd address: the
  // buffer is aligned to 2 and the copy starts one byte in.
  std::memcpy(buffer + 1, query.c_str(), 10);
  // The null last argument also shows that the name size is an optional output.
  EXPECT_TRUE(MatchRecord(image.Data(), reinterpret_cast<const CHAR16*>(buffer + 1), &kVendorA, &store, nullptr));
}

// --- SameVariable -------------------------------------------------------------

struct SameCase {
  const char* What;
  NvarRecord First;
  // Rows pair 1 with 7 and expect a match, and 1 with 0 and expect none: the two stores must agree
  // on volatility, while their other flags may differ.
  UINT8 FirstStoreFlags;
  NvarRecord Second;
  UINT8 SecondStoreFlags;
  bool Same;
};

TEST(SameVariable, Table_NeedsVolatilityGuidAndNameInEitherForm) {
  const std::vector<SameCase> cases = {
      {"same record in two NV stores", NvarRecord::Head(u"Boot", 0), 1, NvarRecord::Head(u"Boot", 0), 7, true},
      {"GUID through different slots", NvarRecord::Head(u"Boot", 0), 1, NvarRecord::Head(u"Boot", 1), 1, true},
      {"inline vs indexed GUID", NvarRecord::Head(u"Boot", kVendorA), 1, NvarRecord::Head(u"Boot", 0), 1, true},
      {"forms differ", NvarRecord::Head(u"Boot", 0).OneByte(), 1, NvarRecord::Head(u"Boot", 0).Ucs2(), 1, true},
      {"forms differ, names too", NvarRecord::Head(u"Boot", 0).OneByte(), 1, NvarRecord::Head(u"Boox", 0).Ucs2(), 1,
       false},
      {"volatility differs", NvarRecord::Head(u"Boot", 0), 1, NvarRecord::Head(u"Boot", 0), 0, false},
      {"GUID differs", NvarRecord::Head(u"Boot", 0), 1, NvarRecord::Head(u"Boot", kVendorB), 1, false},
      {"prefix only", NvarRecord::Head(u"Boot", 0), 1, NvarRecord::Head(u"BootX", 0), 1, false},
      {"UCS-2 names equal", NvarRecord::Head(u"\u0141x", 0), 0, NvarRecord::Head(u"\u0141x", 0), 0, true},
  };
  for (const SameCase& c : cases) {
    SCOPED_TRACE(c.What);
    StoreImageBuilder first(256);
    first.PutGuid(0, kVendorA);
    first.Append(c.First);
    StoreImageBuilder second(512);
    // Both slots hold the same GUID, so index 1 here and index 0 in the first store name one
    // vendor. Comparing the index numbers instead of the GUIDs they lead to would fail that row.
    second.PutGuid(0, kVendorA).PutGuid(1, kVendorA);
    // The record sits at offset 100, and this image is twice as large as the first. Each record's
    // index has to be resolved through its own store's GUID table.
    second.SetCursor(100).Append(c.Second);
    VariableStore s1 = storetest::BareStore(first.Image(), first.Cursor(), c.FirstStoreFlags);
    VariableStore s2 = storetest::BareStore(second.Image(), second.Cursor(), c.SecondStoreFlags);
    EXPECT_EQ(SameVariable(first.Data(), &s1, second.Data() + 100, &s2), c.Same);
    // The relation must be symmetric, so the same pair is asked again with the sides exchanged.
    EXPECT_EQ(SameVariable(second.Data() + 100, &s2, first.Data(), &s1), c.Same);
  }
}

// --- FindInStore and LocateVariable -------------------------------------------

TEST(FindInStore, DeletedVersionsAndOtherGuids_ReturnsTheLiveRecord) {
  StoreImageBuilder image(512);
  // The deleted record has the name and GUID asked for and comes first, and the next one differs
  // in GUID alone. A search that ignored either point would stop before the third record.
  image.Append(NvarRecord::Head(u"Timeout", kVendorA).Data({1}).Deleted());
  image.Append(NvarRecord::Head(u"Timeout", kVendorB).Data({2}));
  std::size_t live = image.Append(NvarRecord::Head(u"Timeout", kVendorA).Data({3}));
  VariableStore store = storetest::BareStore(image.Image(), image.Cursor());
  UINTN nameSize = 0;
  EXPECT_EQ(FindInStore(u"Timeout", &kVendorA, &nameSize, &store), image.Data() + live);
  // Seven one-byte characters and the terminator.
  EXPECT_EQ(nameSize, 8u);
  EXPECT_EQ(FindInStore(u"Timeou", &kVendorA, nullptr, &store), nullptr);
}

// The parameter says whether the name index is in use. Each test runs both ways with the same
// expectations, so indexed lookup must give what lookup without the index gives.
class LocateVariableTest : public StoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Fills the table with a defaults, a main and a volatile store. "Shared" is in both defaults and
  // main, and the parameter decides which of the two comes first in StoreTable, hence which record
  // is visible. Add copies the images, so offsets are kept here and turned into addresses later by
  // At.
  void BuildTable(bool stdDefaultsFirst) {
    StoreImageBuilder defaults(1024);
    xDefaults = defaults.Append(NvarRecord::Head(u"Shared", kVendorA).Data({0xD0}));
    yDefaults = defaults.Append(NvarRecord::Head(u"OnlyDefault", kVendorA).Data({0xD1}));
    StoreImageBuilder main(1024);
    xMain = main.Append(NvarRecord::Head(u"Shared", kVendorA).Data({0xA0}));
    zMain = main.Append(NvarRecord::Head(u"OnlyMain", kVendorA).Data({0xA1}));
    // A second version of "Shared", chained to its head record. In main the chain end thus differs
    // from the record, which lets the tests tell the two outputs apart.
    xMainEnd = main.AppendLink(xMain, NvarRecord::Link().Data({0xA2}));
    StoreImageBuilder vol(1024);
    vVol = vol.Append(NvarRecord::Head(u"OnlyVolatile", kVendorA).Data({0xB0}));
    if (stdDefaultsFirst) defaultsStore = stores.Add(defaults, kDefaultsFlags);
    mainStore = stores.Add(main, StoreNonVolatile | StoreMayRepeat);
    if (!stdDefaultsFirst) defaultsStore = stores.Add(defaults, kDefaultsFlags);
    volatileStore = stores.Add(vol, 0);
    if (GetParam()) {
      // The stores go in first, so that the rebuild finds their records, and the pool must be set
      // before the rebuild. 64 nodes are ample for the five named records.
      stores.EnableIndex(64);
      RebuildNameIndex();
    }
  }
  struct Found {
    bool Result = false;
    UINTN NameSize = 0;
    UINT8* Record = nullptr;
    UINT8* ChainEnd = nullptr;
    VariableStore* Store = nullptr;
    UINT8* CurrentRecord = nullptr;
    UINT8* CurrentChainEnd = nullptr;
    VariableStore* CurrentStore = nullptr;
  };
  // Asks for kVendorA's variable. Without wantCurrent the three current outputs are passed as null
  // together, and those fields of the result keep their initial null.
  static Found Locate(const char16_t* name, bool wantCurrent = true) {
    Found f;
    if (wantCurrent)
      f.Result = LocateVariable(name, &kVendorA, &f.NameSize, &f.Record, &f.ChainEnd, &f.Store, &f.CurrentRecord,
                                &f.CurrentChainEnd, &f.CurrentStore);
    else
      f.Result = LocateVariable(name, &kVendorA, &f.NameSize, &f.Record, &f.ChainEnd, &f.Store, nullptr, nullptr,
                                nullptr);
    return f;
  }
  std::size_t xDefaults = 0, yDefaults = 0, xMain = 0, zMain = 0, xMainEnd = 0, vVol = 0;
  VariableStore* defaultsStore = nullptr;
  VariableStore* mainStore = nullptr;
  VariableStore* volatileStore = nullptr;
};

TEST_P(LocateVariableTest, StdDefaultsBeforeMain_VisibleIsDefaultCurrentIsMainRecord) {
  BuildTable(true);
  Found f = Locate(u"Shared");
  ASSERT_TRUE(f.Result);
  EXPECT_EQ(f.Store, defaultsStore);
  EXPECT_EQ(f.Record, At(defaultsStore, xDefaults));
  // The default has no link, so its chain ends at the record itself.
  EXPECT_EQ(f.ChainEnd, f.Record);
  EXPECT_EQ(f.NameSize, 7u);
  EXPECT_EQ(f.CurrentStore, mainStore);
  EXPECT_EQ(f.CurrentRecord, At(mainStore, xMain));
  EXPECT_EQ(f.CurrentChainEnd, At(mainStore, xMainEnd));
  // What GetVariable returns is the default.
  std::u16string name = u"Shared";
  EFI_GUID guid = kVendorA;
  std::uint8_t value = 0;
  UINTN size = 1;
  ASSERT_EQ(GetVariableCore(name.data(), &guid, nullptr, &size, &value), EFI_SUCCESS);
  // Main would have given 0xA0 from the head or 0xA2 from the chain's end.
  EXPECT_EQ(value, 0xD0);
}

TEST_P(LocateVariableTest, StdDefaultsAfterMain_MainIsVisibleAndCurrent) {
  BuildTable(false);
  Found f = Locate(u"Shared");
  ASSERT_TRUE(f.Result);
  EXPECT_EQ(f.Store, mainStore);
  EXPECT_EQ(f.Record, At(mainStore, xMain));
  EXPECT_EQ(f.ChainEnd, At(mainStore, xMainEnd));
  EXPECT_EQ(f.CurrentRecord, f.Record);
  EXPECT_EQ(f.CurrentChainEnd, f.ChainEnd);
  EXPECT_EQ(f.CurrentStore, mainStore);
}

// A lookup can succeed with no current record: a defaults store supplies the visible one but
// doesn't count as current. Callers have to check the current record for null even after a true
// result.
TEST_P(LocateVariableTest, OnlyInDefaults_FoundWithoutCurrentRecord) {
  BuildTable(true);
  Found f = Locate(u"OnlyDefault");
  ASSERT_TRUE(f.Result);
  EXPECT_EQ(f.Record, At(defaultsStore, yDefaults));
  EXPECT_EQ(f.CurrentRecord, nullptr);
  EXPECT_EQ(f.CurrentChainEnd, nullptr);
  EXPECT_EQ(f.CurrentStore, nullptr);
}

TEST_P(LocateVariableTest, CurrentNotAsked_ReturnsVisibleOnly) {
  BuildTable(true);
  Found f = Locate(u"Shared", false);
  ASSERT_TRUE(f.Result);
  EXPECT_EQ(f.Store, defaultsStore);
  EXPECT_EQ(f.Record, At(defaultsStore, xDefaults));
  EXPECT_EQ(f.ChainEnd, f.Record);
}

TEST_P(LocateVariableTest, VolatileAndAbsent_LastStoreAndClearedOutputs) {
  BuildTable(false);
  Found v = Locate(u"OnlyVolatile");
  ASSERT_TRUE(v.Result);
  EXPECT_EQ(v.Store, volatileStore);
  // The current record may also be in a volatile store; what rules a store out is being a defaults
  // store.
  EXPECT_EQ(v.CurrentRecord, At(volatileStore, vVol));
  Found none = Locate(u"Nowhere");
  EXPECT_FALSE(none.Result);
  EXPECT_EQ(none.Record, nullptr);
  EXPECT_EQ(none.Store, nullptr);
  EXPECT_EQ(none.CurrentRecord, nullptr);
  EXPECT_EQ(none.NameSize, 0u);
}

// Two defaults stores precede main. Taking simply the next match after the visible record would
// give the second store's; the search has to go on to the third.
TEST_P(LocateVariableTest, MfgAndStdBeforeMain_CurrentSkipsLaterDefaults) {
  StoreImageBuilder mfg(512), stdDefaults(512), main(512);
  std::size_t inMfg = mfg.Append(NvarRecord::Head(u"Shared", kVendorA).Data({1}));
  stdDefaults.Append(NvarRecord::Head(u"Shared", kVendorA).Data({2}));
  std::size_t inMain = main.Append(NvarRecord::Head(u"Shared", kVendorA).Data({3}));
  VariableStore* m = stores.Add(mfg, kDefaultsFlags);
  stores.Add(stdDefaults, kDefaultsFlags);
  VariableStore* n = stores.Add(main, StoreNonVolatile | StoreMayRepeat);
  if (GetParam()) {
    stores.EnableIndex(8);
    RebuildNameIndex();
  }
  Found f = Locate(u"Shared");
  EXPECT_EQ(f.Record, At(m, inMfg));
  EXPECT_EQ(f.CurrentRecord, At(n, inMain));
  EXPECT_EQ(f.CurrentStore, n);
}

// Bool() yields false and then true, and the lambda turns them into readable test name suffixes.
INSTANTIATE_TEST_SUITE_P(IndexOffAndOn, LocateVariableTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "IndexOn" : "IndexOff"; });

// --- ReadRecordData and GetFromStore ------------------------------------------

class ReadTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base class resets the driver state, so it has to run before the store is added, or the
    // new entry would be lost.
    StoreTest::SetUp();
    StoreImageBuilder image(1024);
    image.PutGuid(0, kVendorA);
    head = image.Append(NvarRecord::Head(u"Data", 0).Data({1, 2, 3}).Runtime());
    empty = image.Append(NvarRecord::Head(u"Empty", 0));
    sim::NvarTrailerFields bad;
    // 0x1000 is 4096, more than the whole 1024-byte image. The record can still be found by name,
    // but its data cannot be located.
    bad.SizeField = 0x1000;
    image.Append(NvarRecord::Head(u"BadTrailer", 0).Data({1}).Trailer(bad));
    store = stores.Add(image, StoreNonVolatile);
  }
  std::size_t head = 0, empty = 0;
  VariableStore* store = nullptr;
};

TEST_F(ReadTest, GetFromStore_ExactBuffer_CopiesDataAndAttributes) {
  std::uint8_t buffer[3] = {};
  UINTN size = sizeof buffer;
  UINT32 attributes = 0;
  UINT8* record = nullptr;
  ASSERT_EQ(GetFromStore(u"Data", &kVendorA, &attributes, &size, buffer, store, &record), EFI_SUCCESS);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(size, 3u);
  // Non-volatile (1), boot service (2) and runtime (4) access together.
  EXPECT_EQ(attributes, 0x7u);
  EXPECT_EQ(record, At(store, head));
}

TEST_F(ReadTest, GetFromStore_SmallBuffer_GivesSizeAndLeavesBufferAlone) {
  std::uint8_t buffer[2] = {0xEE, 0xEE};
  UINTN size = sizeof buffer;
  EXPECT_EQ(GetFromStore(u"Data", &kVendorA, nullptr, &size, buffer, store, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  // The two bytes that would have fitted are not copied either.
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0xEE, 0xEE}));
}

// A null buffer is accepted here because there is nothing to copy. The next test passes null for a
// variable with data and a size of 4, and gets EFI_INVALID_PARAMETER.
TEST_F(ReadTest, GetFromStore_EmptyDataWithoutBuffer_Succeeds) {
  UINTN size = 0;
  EXPECT_EQ(GetFromStore(u"Empty", &kVendorA, nullptr, &size, nullptr, store, nullptr), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
}

TEST_F(ReadTest, GetFromStore_MissingArgumentsAbsentAndUnlocatable) {
  std::uint8_t buffer[4];
  UINTN size = 4;
  // Starts out non-null, so that the null expected after the failed search proves the output was
  // cleared.
  UINT8* record = At(store, 0);
  EXPECT_EQ(GetFromStore(u"Data", nullptr, nullptr, &size, buffer, store, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetFromStore(u"Data", &kVendorA, nullptr, nullptr, buffer, store, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetFromStore(u"Data", &kVendorA, nullptr, &size, nullptr, store, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetFromStore(u"Nothing", &kVendorA, nullptr, &size, buffer, store, &record), EFI_NOT_FOUND);
  EXPECT_EQ(record, nullptr);
  // Set afresh so that the check after the aborted read shows the size left as it was, whatever
  // the calls above did to it.
  size = 4;
  EXPECT_EQ(GetFromStore(u"BadTrailer", &kVendorA, nullptr, &size, buffer, store, nullptr), EFI_ABORTED);
  EXPECT_EQ(size, 4u);
}

TEST_F(ReadTest, ReadRecordData_InvalidRecordOrAttributesOfLink) {
  UINTN size = 0;
  EXPECT_EQ(ReadRecordData(nullptr, 5, nullptr, &size, nullptr, store), EFI_NOT_FOUND);
  // Offset 1 lies inside the first record, so no record starts there.
  EXPECT_EQ(ReadRecordData(At(store, 1), 5, nullptr, &size, nullptr, store), EFI_NOT_FOUND);

  StoreImageBuilder image(256);
  std::size_t h = image.Append(NvarRecord::Head(u"Chain", kVendorA).Data({1}));
  std::size_t link = image.AppendLink(h, NvarRecord::Link().Data({2, 2}));
  VariableStore chain = storetest::BareStore(image.Image(), image.Cursor());
  UINT32 attributes = 0;
  std::uint8_t buffer[2] = {};
  size = 2;
  // A link can't supply attributes, so asking for them fails. The same size variable serves the
  // next call, which needs it to be still at least 2.
  EXPECT_EQ(ReadRecordData(image.Data() + link, 6, &attributes, &size, buffer, &chain), EFI_INVALID_PARAMETER);
  // Without attributes the link's own two bytes are read, not the head's single byte. The 6 is the
  // size of the head's name, "Chain" with its terminator.
  EXPECT_EQ(ReadRecordData(image.Data() + link, 6, nullptr, &size, buffer, &chain), EFI_SUCCESS);
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{2, 2}));
}

}  // namespace
