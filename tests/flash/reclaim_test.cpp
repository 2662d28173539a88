// Store compaction: the compacted image of a store with deleted variables,
// chains, both name forms, both GUID forms and authenticated trailers; the
// selections and the boot-option copy; failures while the image is written;
// and the re-synchronisation of a store whose flash changed underneath it.
#include <deque>
#include <optional>
#include <set>

#include "reclaim_fixture.h"
#include "services/get_variable.h"
#include "store/record_writer.h"
#include "uefi/attributes.h"

namespace reclaim_test {
namespace {

using sim::NvarRecord;

// Composes store images with the image builder, keeps a model of the variables they should hold
// beside them, and runs the copy, compaction and re-synchronisation code over them. Tests that
// commit or resynchronise an area use a ReclaimMachine with areas in simulated flash; the copy and
// selection tests use MemoryStoreTest, whose stores are plain buffers behind MemoryInterface.
// Results are judged by reading the store back and comparing it with a Contents model. The flash
// tests also check area states and the shadow, and start the machine again so that the result is
// proved from flash and not just from memory.
std::array<UINT8, 32> Hash(UINT8 seed) {
  std::array<UINT8, 32> h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<UINT8>(seed + 3 * i);
  return h;
}
Bytes HashBytes(UINT8 seed) {
  std::array<UINT8, 32> h = Hash(seed);
  return Bytes(h.begin(), h.end());
}

// --- A store with every record form ---------------------------------------------------

const std::u16string kWideName = u"Wide\u0416\u4E2D";

// Pairs an image with what a reader must find in it. InlineGuid and Authenticated are keyed by
// name alone, so two live variables may not share a name under different GUIDs here.
struct MixedStore {
  Bytes Area;
  Contents Live;
  std::map<std::u16string, bool> InlineGuid;  // the GUID form of each live head
  std::set<std::u16string> Authenticated;
};

// The image and the model are written out separately, so a mistake in one shows as a mismatch in
// the test's first StoreHolds check. A record added to the image needs a matching put below unless
// it is deleted again.
MixedStore BuildMixedStore() {
  MixedStore s;
  sim::StoreImageBuilder b = AreaBuilder();
  b.PutGuid(0, kVendor);
  b.PutGuid(1, kOther);
  b.PutGuid(2, kImageSecurity);
  b.PutGuid(3, kGlobal);  // used only by a deleted variable

  // A number as second argument is a slot in the GUID table filled above, so 0 means kVendor;
  // passing a GUID instead stores it inline in the record.
  b.Append(NvarRecord::Head(u"Anchor", 0).Data({0xA0, 0xA1}).Runtime());
  const std::size_t gone = b.Append(NvarRecord::Head(u"Gone", 3).Data({0xDE, 0xAD}));
  b.Delete(gone);
  std::size_t link = b.Append(NvarRecord::Head(u"Chain", 1).Data({1}));
  // AppendLink returns the new link, so each one hangs off the one before. The variable's value is
  // that of the last link, {6, 6}, and the lengths go up and down on the way so that a leftover
  // from a longer value would be noticed.
  for (const Bytes& d : {Bytes{2, 2}, Bytes{3, 3, 3}, Bytes{4}, Bytes(40, 5), Bytes{6, 6}})
    link = b.AppendLink(link, NvarRecord::Link().Data(d));
  b.Append(NvarRecord::Head(kWideName, kOther).Data(Bytes(30, 0x77)).Runtime());
  // The name would fit one byte per character but is stored in two. Compaction is expected to
  // shorten it: nine characters and a terminator take 10 bytes instead of 20.
  b.Append(NvarRecord::Head(u"WideAscii", kVendor).Ucs2().Data({7}));
  // kVendor also sits in slot 0, yet this record carries it inline; compaction has to keep the
  // inline form and not move it to the table.
  b.Append(NvarRecord::Head(u"Inline", kVendor).Data({8, 8, 8}));
  // The head brings the key hash and time stamp 0x1111, the link new data and time stamp 0x2222.
  // The compacted record must join the head's hash with the link's stamp, as the model states
  // further down.
  const std::size_t db = b.Append(NvarRecord::Head(u"db", 2).Data({0xDB, 1}).Runtime().AuthHeadTrailer(
      0x20, 0x1111, Hash(0x10)));
  b.AppendLink(db, NvarRecord::Link().Data({0xDB, 2, 2}).AuthLinkTrailer(0x2222));
  // Deleted here and appended again below with {9, 9}; only the later record may survive.
  const std::size_t replaced = b.Append(NvarRecord::Head(u"Replaced", 0).Data({0x0D}));
  b.Delete(replaced);
  // Deleting the head takes its link out of use too, so a compaction that treated the link as a
  // variable of its own would give one record too many.
  const std::size_t dead = b.Append(NvarRecord::Head(u"DeadChain", 1).Data({1}));
  b.AppendLink(dead, NvarRecord::Link().Data({2}));
  b.Delete(dead);
  b.Append(NvarRecord::Head(u"Replaced", 0).Data({9, 9}));
  // No data at all: a live variable of length zero, which has to be kept and not taken for a
  // missing one.
  b.Append(NvarRecord::Head(u"Empty", 0));
  b.Append(NvarRecord::Head(u"HwErr", 1).Data({0xEE}).HardwareError().Runtime());
  b.Append(NvarRecord::Head(u"KeyInline", kImageSecurity).Data({0x4B}).AuthHeadTrailer(0x10, 0x3333, Hash(0x40)));
  s.Area = b.Image();

  // The model's attributes are 0x03 for a plain record, plus 0x04 for Runtime, 0x08 for
  // HardwareError and the value given to the authentication trailer: db has 0x07 + 0x20 = 0x27.
  // The time stamp and key hash start empty and are filled in afterwards for the two authenticated
  // variables.
  auto put = [&](const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, Bytes data, bool inlineGuid) {
    s.Live[Key(name, guid)] = {attributes, std::move(data), std::nullopt, std::nullopt};
    s.InlineGuid[name] = inlineGuid;
  };
  put(u"Anchor", kVendor, 0x07, {0xA0, 0xA1}, false);
  put(u"Chain", kOther, 0x03, {6, 6}, false);
  put(kWideName, kOther, 0x07, Bytes(30, 0x77), true);
  put(u"WideAscii", kVendor, 0x03, {7}, true);
  put(u"Inline", kVendor, 0x03, {8, 8, 8}, true);
  put(u"db", kImageSecurity, 0x27, {0xDB, 2, 2}, false);
  put(u"Replaced", kVendor, 0x03, {9, 9}, false);
  put(u"Empty", kVendor, 0x03, {}, false);
  put(u"HwErr", kOther, 0x0F, {0xEE}, false);
  put(u"KeyInline", kImageSecurity, 0x13, {0x4B}, true);
  s.Live[Key(u"db", kImageSecurity)].TimeStamp = 0x2222;
  s.Live[Key(u"db", kImageSecurity)].KeyHash = HashBytes(0x10);
  s.Live[Key(u"KeyInline", kImageSecurity)].TimeStamp = 0x3333;
  s.Live[Key(u"KeyInline", kImageSecurity)].KeyHash = HashBytes(0x40);
  s.Authenticated = {u"db", u"KeyInline"};
  return s;
}

// The parameter tells whether the store has a second area to switch to (true) or has to be
// rewritten where it is (false).
class ReclaimLayoutTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReclaimLayoutTest, CommitCompactedImage_DeletedChainsAndMixedForms_OneCurrentRecordPerLiveVariable) {
  const bool twoAreas = GetParam();
  const MixedStore s = BuildMixedStore();
  // The stale area holds a variable of its own that is not in s.Live, so the StoreHolds checks
  // would also catch a start that picked the superseded area.
  ReclaimMachine m(Flash(s.Area, StaleArea()), {twoAreas});
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(StoreHolds(m.Main(), s.Live));  // the reader sees the composed store as meant

  EXPECT_EQ(m.Reclaim(), EFI_SUCCESS);
  EXPECT_EQ(m.LastCommit, std::optional(twoAreas ? CommitOutcome::Switched : CommitOutcome::RewrittenInPlace));
  EXPECT_TRUE(m.Clean());
  EXPECT_TRUE(m.ShadowMatchesFlash());
  if (twoAreas) {
    EXPECT_EQ(gFlashStore.MainArea, m.AreaB());
    EXPECT_EQ(m.FlashState(m.AreaA()), sim::kAreaSuperseded);
    EXPECT_EQ(m.FlashState(m.AreaB()), sim::kAreaCurrent);
  } else {
    EXPECT_EQ(gFlashStore.MainArea, m.AreaA());
    EXPECT_EQ(m.FlashState(m.AreaA()), sim::kAreaCurrent);
  }

  // The first pass checks the store as the commit left it in memory; it ends with a new start, so
  // the second pass checks what is loaded from flash.
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot == 0 ? "after the reclaim" : "after a reboot");
    VariableStore* main = m.Main();
    EXPECT_TRUE(StoreHolds(main, s.Live));
    std::string problems;
    const std::vector<UINT8*> records = PackedRecords(main, &problems);
    EXPECT_EQ(problems, "");
    EXPECT_EQ(records.size(), s.Live.size());
    // The exact size is summed from the model, so a leftover link, a deleted record or an
    // unshortened name shows as extra bytes. Chain, for example, should take the header, 1 byte of
    // GUID index, 6 of name and 2 of data.
    std::size_t expectedBytes = 0;
    for (const auto& [key, value] : s.Live)
      expectedBytes += CompactedRecordSize(key.Name, s.InlineGuid.at(key.Name), value.Data.size(),
                                           s.Authenticated.count(key.Name) != 0);
    EXPECT_EQ(static_cast<std::size_t>(main->UsedEnd - main->FirstRecord), expectedBytes);
    EXPECT_EQ(main->FirstRecord, main->Begin + kRecordsOffset);
    for (UINT8* r : records) {
      const std::u16string name = DecodeName(r);
      SCOPED_TRACE(Printable(name));
      // Every chain must have collapsed into one live head with nothing following it.
      EXPECT_EQ(RecordFlags(r) & (Continuation | Live), Live);
      EXPECT_EQ(RecordNext(r), NvarLastLink);
      // Checked first because at() on the next line throws for a name the model does not know.
      ASSERT_EQ(s.InlineGuid.count(name), 1u);
      EXPECT_EQ((RecordFlags(r) & InlineGuid) != 0, s.InlineGuid.at(name));
    }
    // The table keeps only the GUIDs that live indexed records use.
    EXPECT_EQ(main->GuidCount, 3u);
    EXPECT_TRUE(StoreTailIsClean(main));
    EXPECT_TRUE(m.Clean());
    if (boot == 0) {
      ASSERT_TRUE(m.Start());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReclaimLayoutTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TwoAreas" : "SingleArea";
                         });

// --- Stores in memory -----------------------------------------------------------------

class MemoryStoreTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kStoreSize = 0x2000;

  void SetUp() override {
    ResetDriverState();
    // Allocated as UINT64 elements to give the pool 8-byte alignment; dividing by the element size
    // keeps the length at 3 * kArea bytes.
    pool_.assign(3 * kArea / sizeof(UINT64), 0);
    SetScratchPool(reinterpret_cast<UINT8*>(pool_.data()), static_cast<UINT32>(3 * kArea));
  }
  void TearDown() override {
    // A test, and each call it makes, must have returned its scratch buffers by now, including on
    // failure paths.
    EXPECT_EQ(gScratchPool.InUse, 0);
    ResetDriverState();
  }
  // A writable store in memory over a copy of the image (records from 0).
  VariableStore* Open(const Bytes& image) {
    // A deque leaves its elements where they are when more are appended, so the Begin pointers and
    // the returned store pointers stay valid while a test opens further stores.
    images_.push_back(image);
    stores_.emplace_back();
    VariableStore* s = &stores_.back();
    s->Begin = images_.back().data();
    s->Size = images_.back().size();
    s->StoreFlags = StoreNonVolatile;
    s->Interface = &MemoryInterface;
    // The fields above must be set first, since both calls get nothing but the store; the scan
    // then locates UsedEnd, where the next record will go.
    InitStoreDescriptor(s);
    ScanStoreEnd(s);
    return s;
  }
  VariableStore* Empty() { return Open(Bytes(kStoreSize, 0xFF)); }

  std::vector<UINT64> pool_;
  std::deque<Bytes> images_;
  std::deque<VariableStore> stores_;
};

// Turns down every variable, so whatever turns up in the destination was put there by the
// post-copy hooks.
bool SelectNothing(const VOID*, const CHAR16*, const EFI_GUID*) { return false; }

// Two bytes per option, low byte first: 0x001A becomes 1A 00.
Bytes BootOrderOf(const std::vector<UINT16>& options) {
  Bytes order;
  for (UINT16 o : options) {
    order.push_back(static_cast<UINT8>(o));
    order.push_back(static_cast<UINT8>(o >> 8));
  }
  return order;
}

TEST_F(MemoryStoreTest, CopyBootOptions_ThroughAPostCopyRun_CopiesBootOrderAndTheOptionsItLists) {
  // BootOrder data filled with 0x01 reads as option 0x0101 repeated: 100 bytes give 50 entries and
  // 120 bytes give 60, all naming Boot0101, which must arrive once.
  struct Case {
    const char* what;
    std::optional<Bytes> bootOrder;
    std::vector<std::u16string> copied;  // besides BootOrder
  } cases[] = {
      {"listed options, one missing", BootOrderOf({0x0001, 0x001A, 0x0003}), {u"Boot0001", u"Boot001A"}},
      {"100 bytes", Bytes(100, 0x01), {u"Boot0101"}},
      // More than 50 options: every one of them is carried over.
      {"120 bytes", Bytes(120, 0x01), {u"Boot0101"}},
      {"300 options, the last two listed ones present", [] {
         std::vector<UINT16> options;
         // Runs from 0x0100 to 0x0229, of which only Boot0101 exists in the source. The two
         // options added after it are entries 299 and 300, so a copy that stops early would lose
         // them.
         for (UINT16 o = 0x0100; o < 0x0100 + 298; ++o) options.push_back(o);
         options.push_back(0x0002);
         options.push_back(0x001A);
         return BootOrderOf(options);
       }(), {u"Boot0101", u"Boot0002", u"Boot001A"}},
      {"no BootOrder", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::StoreImageBuilder b(kStoreSize);
    if (c.bootOrder) b.Append(NvarRecord::Head(u"BootOrder", kGlobal).Data(*c.bootOrder));
    b.Append(NvarRecord::Head(u"Boot0001", kGlobal).Data({0x01}));
    b.Append(NvarRecord::Head(u"Boot0002", kGlobal).Data({0x02}));
    b.Append(NvarRecord::Head(u"Boot001A", kGlobal).Data({0x1A}));
    // Differs from Boot001A only in the case of one digit. Option names are formed with upper-case
    // hex digits, so this one is not to be copied.
    b.Append(NvarRecord::Head(u"Boot001a", kGlobal).Data({0x1B}));
    b.Append(NvarRecord::Head(u"Boot0101", kGlobal).Data({0x11}));
    // The name of a listed option under a different GUID; the expected contents leave it out.
    b.Append(NvarRecord::Head(u"Boot0001", kVendor).Data({0x55}));
    VariableStore* source = Open(b.Image());
    VariableStore* destination = Empty();

    EXPECT_EQ(CopyVariables(source, destination, SelectNothing, nullptr, RunDefaultPostCopyHooks), EFI_SUCCESS);
    // The two store pointers in the shared gReclaim state must be cleared again, or they would
    // outlive the copy they belong to.
    EXPECT_EQ(gReclaim.CopySource, nullptr);
    EXPECT_EQ(gReclaim.CopyDestination, nullptr);
    std::string problems;
    Contents expected;
    // Expected values are taken from the source as the reader sees it, so attributes are compared
    // along with data.
    const Contents all = ReadContents(source, &problems);
    if (c.bootOrder)
      expected[Key(u"BootOrder", kGlobal)] = all.at(Key(u"BootOrder", kGlobal));
    for (const std::u16string& name : c.copied) expected[Key(name, kGlobal)] = all.at(Key(name, kGlobal));
    EXPECT_TRUE(StoreHolds(destination, expected));
  }
}

TEST_F(MemoryStoreTest, CopyBootOptions_DestinationHoldsBootOrder_OptionsStillCopiedOnlyWhereMissing) {
  sim::StoreImageBuilder from(kStoreSize);
  from.Append(NvarRecord::Head(u"BootOrder", kGlobal).Data(BootOrderOf({1, 2})));
  from.Append(NvarRecord::Head(u"Boot0001", kGlobal).Data({0x01}));
  from.Append(NvarRecord::Head(u"Boot0002", kGlobal).Data({0x02}));
  sim::StoreImageBuilder to(kStoreSize);
  to.Append(NvarRecord::Head(u"BootOrder", kGlobal).Data(BootOrderOf({2})));
  to.Append(NvarRecord::Head(u"Boot0002", kGlobal).Data({0x22}));
  VariableStore* source = Open(from.Image());
  VariableStore* destination = Open(to.Image());
  // The source's BootOrder {1, 2} decides what is copied, although the destination keeps its own
  // {2}: Boot0001 is added without being listed there, and Boot0002 keeps 0x22.
  EXPECT_EQ(CopyVariables(source, destination, SelectNothing, nullptr, RunDefaultPostCopyHooks), EFI_SUCCESS);
  EXPECT_TRUE(StoreHolds(destination, {
                                          {Key(u"BootOrder", kGlobal), {0x03, BootOrderOf({2})}},
                                          {Key(u"Boot0001", kGlobal), {0x03, {0x01}}},
                                          {Key(u"Boot0002", kGlobal), {0x03, {0x22}}},
                                      }));
}

TEST_F(MemoryStoreTest, CopyVariable_DestinationHoldsTheVariableWithoutData_NotWrittenAgain) {
  sim::StoreImageBuilder b(kStoreSize);
  b.Append(NvarRecord::Head(u"Empty", kVendor));
  b.Append(NvarRecord::Head(u"Full", kVendor).Data({1, 2}));
  VariableStore* source = Open(b.Image());
  VariableStore* destination = Empty();

  // What each copy did, in order; a copy that fails leaves no outcome.
  auto copy = [&](const CHAR16* name) {
    // A failed status gives an empty optional, which equals none of the outcomes compared below,
    // so an error cannot pass for a result.
    CopyOutcome outcome{};
    const EFI_STATUS status = CopyVariable(name, &kVendor, source, destination, &outcome);
    return status == EFI_SUCCESS ? std::optional(outcome) : std::nullopt;
  };
  EXPECT_EQ(copy(u"Empty"), CopyOutcome::Copied);
  UINT8* const used = destination->UsedEnd;
  // The variable has no data but still takes up a record. Whether it is already there must
  // therefore be judged by the record and not by a data length above zero.
  EXPECT_GT(used, destination->FirstRecord);
  EXPECT_EQ(copy(u"Empty"), CopyOutcome::AlreadyThere);
  EXPECT_EQ(copy(u"Full"), CopyOutcome::Copied);
  EXPECT_EQ(copy(u"Full"), CopyOutcome::AlreadyThere);
  EXPECT_EQ(copy(u"Absent"), CopyOutcome::Absent);
  // With no selection every variable is offered, and both are already present; the count of two
  // records below shows that nothing was appended a second time.
  EXPECT_EQ(CopyVariables(source, destination, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(StoreHolds(destination, {{Key(u"Empty", kVendor), {0x03, {}}}, {Key(u"Full", kVendor), {0x03, {1, 2}}}}));
  std::string problems;
  EXPECT_EQ(PackedRecords(destination, &problems).size(), 2u);
  EXPECT_EQ(problems, "");
}

TEST_F(MemoryStoreTest, CopyVariables_VariableWhoseDataCannotBeLocated_SkippedNotFatal) {
  // A live record whose trailer claims the bytes of its own name: valid, but
  // its data cannot be located. It must not stop every later compaction.
  sim::StoreImageBuilder b(kStoreSize);
  b.Append(NvarRecord::Head(u"Before", kVendor).Data({1}));
  const NvarRecord broken = NvarRecord::Head(u"Broken", kVendor).Data({2, 2, 2}).Trailer({});
  const std::size_t at = b.Append(broken);
  const std::size_t length = broken.Length();
  // Inline GUID (name at 26), one-byte name of 7 bytes: a trailer that starts
  // on the name's terminator leaves the data a size of -1.
  const UINT16 claimed = static_cast<UINT16>(length - (26 + 7) + 1);
  // The trailer's size is held in the last two bytes of the record, low byte first, so overwriting
  // them is enough to break it.
  b.PutBytes(at + length - 2, {static_cast<UINT8>(claimed), static_cast<UINT8>(claimed >> 8)});
  b.Append(NvarRecord::Head(u"After", kVendor).Data({3}));
  VariableStore* source = Open(b.Image());
  // Starts with a different outcome, so Unreadable below can only have been stored by the call.
  CopyOutcome outcome = CopyOutcome::Copied;
  VariableStore* untouched = Empty();
  UINT8* const emptyEnd = untouched->UsedEnd;
  // The copy reports success together with Unreadable and writes nothing; this is what lets
  // CopyVariables pass over the record and go on to After.
  ASSERT_EQ(CopyVariable(u"Broken", &kVendor, source, untouched, &outcome), EFI_SUCCESS);
  ASSERT_EQ(outcome, CopyOutcome::Unreadable);
  EXPECT_EQ(untouched->UsedEnd, emptyEnd);

  VariableStore* destination = Empty();
  EXPECT_EQ(CopyVariables(source, destination, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(StoreHolds(destination, {{Key(u"Before", kVendor), {0x03, {1}}}, {Key(u"After", kVendor), {0x03, {3}}}}));
}

TEST_F(MemoryStoreTest, CopyVariables_NoScratchBufferLeft_OutOfResourcesAndNothingCopied) {
  sim::StoreImageBuilder b(kStoreSize);
  b.Append(NvarRecord::Head(u"One", kVendor).Data({1}));
  VariableStore* source = Open(b.Image());
  VariableStore* destination = Empty();
  UINT8* held[2] = {AcquireScratch(1), AcquireScratch(1)};
  // One buffer left: the names take it, the data find none.
  EXPECT_EQ(CopyVariables(source, destination, nullptr, nullptr, nullptr), EFI_OUT_OF_RESOURCES);
  // Gets the last buffer only if the failed call gave it back. The second attempt then fails at
  // its first request for scratch instead of its second.
  UINT8* third = AcquireScratch(1);
  EXPECT_EQ(CopyVariables(source, destination, nullptr, nullptr, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(destination->UsedEnd, destination->FirstRecord);
  // TearDown expects no buffer in use.
  for (UINT8* p : {held[0], held[1], third}) ReleaseScratch(p);
}

// --- Selections -----------------------------------------------------------------------

TEST_F(MemoryStoreTest, ReclaimKeepHooks_PreservedVendorAndDefaultedKept_OthersDropped) {
  sim::StoreImageBuilder b(kStoreSize);
  // The image of defaults is itself a variable of the main store. It gives Lang under kGlobal a
  // default, which is the sole reason that case is kept by a reclaim.
  b.Append(DefaultsRecord(u"StdDefaults", {{u"Lang", kGlobal, 0x7, {'e', 'n', 'g', 0}}}));
  struct Case {
    const char16_t* name;
    EFI_GUID guid;
    bool reclaimKeeps;
    bool mergeKeeps;
  } cases[] = {
      {u"Anything", kLimitedPreserved, false, true},  // preserved, but not through a reclaim
      {u"VendorSetting", kVendorKept, true, false},
      {u"Lang", kGlobal, true, false},  // has a default
      {u"PK", kGlobal, true, true},
      {u"KEK", kGlobal, true, true},
      {u"db", kImageSecurity, true, true},
      {u"SecureBootSetup", kSecureBootSetup, true, true},
      {u"Timeout", kGlobal, false, false},  // no default in this image
      {u"pk", kGlobal, false, false},       // names match exactly
      {u"Lang", kVendor, false, false},     // the default is under another GUID
      {u"PK", kVendor, false, false},
  };
  Contents kept;
  for (const Case& c : cases) {
    b.Append(NvarRecord::Head(c.name, c.guid).Data({0x42}));
    if (c.reclaimKeeps) kept[Key(c.name, c.guid)] = {0x03, {0x42}};
  }
  VariableStore* main = Open(b.Image());
  BuildStoreTable(main);
  // The main store and the defaults found inside it; without the second, the Lang case would fail
  // for the wrong reason.
  ASSERT_EQ(gStores.StoreCount, 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.name));
    EXPECT_EQ(AnyHookAccepts(ReclaimKeepHooks, reinterpret_cast<const CHAR16*>(c.name), &c.guid), c.reclaimKeeps);
    EXPECT_EQ(AnyHookAccepts(MergeKeepHooks, reinterpret_cast<const CHAR16*>(c.name), &c.guid), c.mergeKeeps);
  }
  const EFI_GUID defaults = DefaultsGuid;
  EXPECT_TRUE(AnyHookAccepts(ReclaimKeepHooks, StdDefaultsName, &defaults));
  // Accepted by name and GUID alone, as this store has no MfgDefaults variable.
  EXPECT_TRUE(AnyHookAccepts(ReclaimKeepHooks, MfgDefaultsName, &defaults));
  // A null hook list accepts nothing, not everything.
  EXPECT_FALSE(AnyHookAccepts(nullptr, u"PK", &kGlobal));

  // The same selection drives a compaction.
  VariableStore temp{};
  // The hook list travels as the selection's argument and reaches AnyHookAccepts as its first
  // parameter, so the calls above and the compaction use the same code.
  ASSERT_EQ(BuildCompactedImage(gStores.MainStore, AnyHookAccepts, ReclaimKeepHooks, &temp, nullptr), EFI_SUCCESS);
  std::string problems;
  Contents all = ReadContents(main, &problems);
  // The defaults variable passes the selection too, and its data is a built image, so the expected
  // value is taken from the source.
  kept[Key(u"StdDefaults", sim::kDefaultsVariableGuid)] = all.at(Key(u"StdDefaults", sim::kDefaultsVariableGuid));
  EXPECT_TRUE(StoreHolds(&temp, kept));
  ReleaseTempStore(&temp);
}

// --- Failures while the image is written ------------------------------------------------

Bytes PlainArea(Contents* model) {
  sim::StoreImageBuilder b = AreaBuilder();
  b.PutGuid(0, kVendor);
  b.Append(NvarRecord::Head(u"One", 0).Data({1}));
  const std::size_t two = b.Append(NvarRecord::Head(u"Two", 0).Data({2}));
  b.AppendLink(two, NvarRecord::Link().Data({2, 2}));
  b.Delete(b.Append(NvarRecord::Head(u"Dropped", 0).Data({3})));
  // kOther is not in the GUID table, so this record carries its GUID inline and the compaction
  // sees both forms.
  b.Append(NvarRecord::Head(u"Three", kOther).Data(Bytes(50, 3)).Runtime());
  *model = {{Key(u"One", kVendor), {0x03, {1}}},
            {Key(u"Two", kVendor), {0x03, {2, 2}}},
            {Key(u"Three", kOther), {0x07, Bytes(50, 3)}}};
  return b.Image();
}

TEST(ReclaimFaultTest, CommitCompactedImage_FailureAtAnyFlashOperation_OldAreaStaysCurrentAndReadable) {
  Contents model;
  const Bytes flash = Flash(PlainArea(&model), StaleArea());

  // A clean run: the erase, the header and then its state byte, the
  // records, the GUID table, then the two state bytes.
  std::uint64_t mutations = 0, enables = 0;
  {
    ReclaimMachine m(flash);
    ASSERT_TRUE(m.Start());
    const std::uint64_t first = m.Flash().MutationCount();
    const std::uint64_t firstEnable = m.Flash().Counters().CallsOf(sim::FlashOp::EnableWrites);
    ASSERT_EQ(m.Reclaim(), EFI_SUCCESS);
    mutations = m.Flash().MutationCount() - first;
    enables = m.Flash().Counters().CallsOf(sim::FlashOp::EnableWrites) - firstEnable;
    EXPECT_EQ(mutations, 7u);
  }

  struct Fault {
    sim::FlashOpMask kinds;
    std::uint64_t count;
    sim::FaultPartial partial;
  } faults[] = {
      {sim::kMutatingOps, mutations, sim::FaultPartial::None},
      {sim::kMutatingOps, mutations, sim::FaultPartial::RandomBits},
      {sim::kMutatingOps, mutations, sim::FaultPartial::AllButOneBit},
      {sim::kMutatingOps, mutations, sim::FaultPartial::AllButLastByte},
      {sim::FlashOpBit(sim::FlashOp::EnableWrites), enables, sim::FaultPartial::None},
  };
  for (const Fault& f : faults) {
    for (std::uint64_t k = 1; k <= f.count; ++k) {
      SCOPED_TRACE(::testing::Message() << "fault at operation " << k << " of kinds 0x" << std::hex << f.kinds
                                        << ", partial " << static_cast<int>(f.partial));
      ReclaimMachine m(flash);
      ASSERT_TRUE(m.Start());
      VariableStore temp{};
      ASSERT_EQ(BuildCompactedImage(m.Main(), nullptr, nullptr, &temp, nullptr), EFI_SUCCESS);
      m.Flash().ArmFault({f.kinds, k, false, f.partial, 0, k});
      // The new area's state write (the last operation) is tried again once
      // the old area is superseded: a failure there costs nothing. Any other
      // failure leaves the old area current.
      const bool retried = k == f.count;
      EXPECT_EQ(CommitCompactedImage(m.Main(), &temp), retried ? EFI_SUCCESS : EFI_DEVICE_ERROR);
      ReleaseTempStore(&temp);
      m.Flash().ClearFault();
      const UINT64 current = retried ? m.AreaB() : m.AreaA();
      EXPECT_EQ(gFlashStore.MainArea, current);
      EXPECT_TRUE(StoreHolds(m.Main(), model));
      EXPECT_TRUE(m.ShadowMatchesFlash());
      EXPECT_TRUE(StoreTailIsClean(m.Main()));
      EXPECT_TRUE(m.Clean());
      // The store compacts again once the flash works, and both survive a start.
      ASSERT_TRUE(m.Start());
      EXPECT_EQ(gFlashStore.MainArea, current);
      EXPECT_TRUE(StoreHolds(m.Main(), model));
      EXPECT_EQ(m.Reclaim(), EFI_SUCCESS);
      EXPECT_TRUE(StoreHolds(m.Main(), model));
      ASSERT_TRUE(m.Start());
      EXPECT_EQ(gFlashStore.MainArea, current == m.AreaA() ? m.AreaB() : m.AreaA());
      EXPECT_TRUE(StoreHolds(m.Main(), model));
      EXPECT_TRUE(m.Clean());
    }
  }
}

// --- Re-synchronisation ---------------------------------------------------------------

// What a lookup through the store table gives for every variable of contents.
::testing::AssertionResult LookupsGive(const Contents& contents) {
  for (const auto& [key, value] : contents) {
    // Copied because GetVariableCore takes a pointer to non-const characters while the map's key
    // is const.
    std::u16string name = key.Name;
    EFI_GUID guid;
    std::memcpy(&guid, key.Guid.data(), sizeof guid);
    // Limits the data to 256 bytes; a larger variable in the model would be reported as a failed
    // lookup.
    UINT8 data[256];
    UINTN size = sizeof data;
    UINT32 attributes = 0;
    EFI_STATUS status = GetVariableCore(reinterpret_cast<CHAR16*>(name.data()), &guid, &attributes, &size, data);
    if (status != EFI_SUCCESS)
      return ::testing::AssertionFailure() << Printable(key.Name) << ": 0x" << std::hex << status;
    if (Bytes(data, data + size) != value.Data || attributes != value.Attributes)
      return ::testing::AssertionFailure() << Printable(key.Name) << ": other data or attributes";
  }
  return ::testing::AssertionSuccess();
}

// The store as it was before the flash changed, with a model of its live variables from which the
// tests take their expected values.
struct OldImage {
  Bytes Area;
  Contents Live;
};

// Each variable stands for a way a merge can treat it. BootOrder lists 1 and 3, so Boot0002 is
// present but unlisted; Plain and Shared are ordinary vendor variables; Anything is under a
// preserved GUID; Deleted is left out of the model and must not come back.
OldImage SecureBootImage() {
  sim::StoreImageBuilder b = AreaBuilder();
  Contents live;
  auto add = [&](const char16_t* name, const EFI_GUID& guid, Bytes data) {
    b.Append(NvarRecord::Head(name, guid).Data(data));
    live[Key(name, guid)] = {0x03, data};
  };
  add(u"PK", kGlobal, {0x01});
  add(u"KEK", kGlobal, {0x02});
  add(u"db", kImageSecurity, {0x03});
  add(u"dbx", kImageSecurity, {0x04});
  add(u"SecureBootSetup", kSecureBootSetup, {0x05});
  add(u"BootOrder", kGlobal, BootOrderOf({1, 3}));
  add(u"Boot0001", kGlobal, {0xB1});
  add(u"Boot0002", kGlobal, {0xB2});
  add(u"Boot0003", kGlobal, {0xB3});
  add(u"Plain", kVendor, {0x0A});
  add(u"Shared", kVendor, {0x5E, 0x01});
  add(u"Anything", kLimitedPreserved, {0x77});
  b.Delete(b.Append(NvarRecord::Head(u"Deleted", kVendor).Data({0xDD})));
  return {b.Image(), live};
}

// The volatile store has no header, so bytes of its first record that read
// like an area header ("_FVH" at 0x28, header length 0x48 at 0x30) must not
// be kept by its compaction: they would stay behind the compacted records,
// where the tail then never reads clean.
TEST(ReclaimTest, VolatileDataThatLooksLikeAnAreaHeader_NothingLeftBehindTheCompactedRecords) {
  Contents model;
  ReclaimMachine m(Flash(PlainArea(&model), StaleArea()));
  ASSERT_TRUE(m.Start());
  constexpr UINT64 kSize = 0x10000;
  sim::StoreImageBuilder b(kSize);
  Bytes data(30, 0x21);
  const char fvh[] = "_FVH";
  std::memcpy(data.data() + 12, fvh, 4);  // image offset 0x28
  data[20] = 0x48;                         // 0x30: header length
  data[21] = 0x00;
  data[24] = 0x00;  // 0x34: no extension header
  data[25] = 0x00;
  b.Append(NvarRecord::Head(u"A", kVendor).Data(data));
  b.Delete(b.Append(NvarRecord::Head(u"Gone", kVendor).Data(Bytes(40, 0x11))));
  UINT8* image = AllocateSmramPages(kSize);
  ASSERT_NE(image, nullptr);
  std::memcpy(image, b.Image().data(), kSize);
  VariableStore store{};
  store.Begin = image;
  store.Size = kSize;
  store.Interface = &MemoryInterface;
  InitStoreDescriptor(&store);
  ScanStoreEnd(&store);

  VariableStore temp{};
  ASSERT_EQ(BuildCompactedImage(&store, nullptr, nullptr, &temp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CommitCompactedImage(&store, &temp), EFI_SUCCESS);
  ReleaseTempStore(&temp);
  EXPECT_TRUE(StoreHolds(&store, {{Key(u"A", kVendor), {0x02, data}}}));
  EXPECT_TRUE(StoreTailIsClean(&store));
  for (UINT8* p = store.UsedEnd; p < image + 0x100; ++p) ASSERT_EQ(*p, 0xFF) << "offset " << (p - image);
  EXPECT_TRUE(m.Clean());
}

// Twenty variables nobody touches, behind a few dead records to compact away.
Bytes TwentyVariables(Contents* model, std::size_t deadSize = 40) {
  sim::StoreImageBuilder b = AreaBuilder();
  b.PutGuid(0, kVendor);
  for (int i = 0; i < 20; ++i) {
    std::u16string name = u"Keep";
    name += static_cast<char16_t>(u'A' + i);
    const Bytes data(static_cast<std::size_t>(12 + i), static_cast<UINT8>(i));
    b.Append(NvarRecord::Head(name, 0).Data(data));
    if (i % 5 == 0) b.Delete(b.Append(NvarRecord::Head(u"Dead", 0).Data(Bytes(deadSize, 0xDD))));
    (*model)[Key(name, kVendor)] = {0x03, data};
  }
  return b.Image();
}

// A program or erase that fails once while power holds must cost nothing: the
// compacted image is whole in SMRAM, so a single area is rewritten again from
// it, and the store serves every variable then and after a reboot.
TEST(ReclaimFaultTest, SingleAreaRewrite_OneFailedOperation_EveryVariableServedAndRebootedIntact) {
  Contents model;
  const Bytes flash = Flash(TwentyVariables(&model), StaleArea());
  std::uint64_t mutations = 0;
  {
    ReclaimMachine m(flash, {false});
    ASSERT_TRUE(m.Start());
    const std::uint64_t first = m.Flash().MutationCount();
    ASSERT_EQ(m.Reclaim(), EFI_SUCCESS);
    mutations = m.Flash().MutationCount() - first;
  }
  for (const sim::FaultPartial partial : {sim::FaultPartial::None, sim::FaultPartial::RandomBits}) {
    for (std::uint64_t k = 1; k <= mutations; ++k) {
      SCOPED_TRACE(::testing::Message() << "operation " << k << " of " << mutations << " fails, partial "
                                        << static_cast<int>(partial));
      ReclaimMachine m(flash, {false});
      ASSERT_TRUE(m.Start());
      m.Flash().ArmFault({sim::kMutatingOps, k, false, partial, 0, k});
      EXPECT_EQ(m.Reclaim(), EFI_SUCCESS);
      m.Flash().ClearFault();
      EXPECT_TRUE(StoreHolds(m.Main(), model));
      EXPECT_TRUE(m.ShadowMatchesFlash());
      EXPECT_TRUE(StoreTailIsClean(m.Main()));
      EXPECT_TRUE(m.Clean());
      ASSERT_TRUE(m.Start());
      EXPECT_TRUE(StoreHolds(m.Main(), model));
    }
  }

  // Every program fails: the store keeps serving the compacted image, and the
  // next re-check (before the next write) writes it once the flash works.
  ReclaimMachine m(flash, {false});
  ASSERT_TRUE(m.Start());
  m.Flash().ArmFault({sim::FlashOpBit(sim::FlashOp::Program), 1, true});
  EXPECT_EQ(m.Reclaim(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(StoreHolds(m.Main(), model));
  EXPECT_EQ(ResyncStore(m.Main()), EFI_DEVICE_ERROR);
  EXPECT_TRUE(StoreHolds(m.Main(), model));
  m.Flash().ClearFault();
  EXPECT_EQ(ResyncStore(m.Main()), EFI_SUCCESS);
  EXPECT_TRUE(StoreHolds(m.Main(), model));
  EXPECT_TRUE(m.ShadowMatchesFlash());
  EXPECT_TRUE(m.Clean());
  ASSERT_TRUE(m.Start());
  EXPECT_TRUE(StoreHolds(m.Main(), model));
}

// The flash part dies during a compaction into the spare area: every
// operation fails from some point on, reads included. The old area stays
// current in flash, so the image must keep showing it: nothing is lost while
// power holds, and a reboot over the working part reads the same.
TEST(ReclaimFaultTest, PartDiesDuringTwoAreaCompaction_OldImageKeptAndServed) {
  Contents model;
  const Bytes flash = Flash(TwentyVariables(&model), StaleArea());
  std::uint64_t operations = 0;
  {
    ReclaimMachine m(flash);
    ASSERT_TRUE(m.Start());
    const sim::FlashCounters before = m.Flash().Counters();
    ASSERT_EQ(m.Reclaim(), EFI_SUCCESS);
    for (std::size_t i = 0; i < sim::kFlashOpKinds; ++i) operations += m.Flash().Counters().Calls[i] - before.Calls[i];
  }
  for (std::uint64_t k = 1; k <= operations; ++k) {
    SCOPED_TRACE(::testing::Message() << "every operation fails from operation " << k << " of " << operations);
    ReclaimMachine m(flash);
    ASSERT_TRUE(m.Start());
    m.Flash().ArmFault({sim::kAllFlashOps, k, true});
    const EFI_STATUS status = m.Reclaim();
    m.Flash().ClearFault();
    if (status == EFI_SUCCESS) continue;  // it died after the commit
    EXPECT_EQ(gFlashStore.MainArea, m.AreaA());
    EXPECT_TRUE(StoreHolds(m.Main(), model));
    EXPECT_TRUE(m.Clean());
    // The image may show the old area's state byte from before the commit
    // superseded it; the next write's re-check settles that.
    EXPECT_EQ(ResyncStore(m.Main()), EFI_SUCCESS);
    EXPECT_TRUE(StoreHolds(m.Main(), model));
    EXPECT_TRUE(m.ShadowMatchesFlash());
    ASSERT_TRUE(m.Start());
    EXPECT_TRUE(StoreHolds(m.Main(), model));
  }
}

// --- Erases ---------------------------------------------------------------------------

// A compaction erases only the blocks of its target that hold a programmed
// byte: into a blank spare area it erases nothing, into a partly blank one
// just the blocks that are not blank, and a single area (its own target) just
// the blocks its records and GUID slots took. The part counts every erase per
// block.
TEST(ReclaimEraseTest, Compaction_ErasesOnlyTheBlocksOfTheTargetThatAreNotBlank) {
  constexpr std::size_t kBlock = sim::kNorBlockSize;
  constexpr std::size_t kBlocks = kArea / kBlock;
  Contents model;
  const Bytes store = TwentyVariables(&model);  // block 0 and the GUID slot in block 15
  Contents spreadModel;
  const Bytes spread = TwentyVariables(&spreadModel, 2500);  // blocks 0 to 2 and 15
  Bytes partly = StaleArea();                                // block 0
  partly[9 * kBlock + 100] = 0x00;
  partly[kArea - 1] = 0x7F;
  struct Case {
    const char* Name;
    Bytes Flash;
    bool TwoAreas;
    const Contents* Model;
    std::set<std::size_t> Erased;  // blocks of the part
  } cases[] = {
      {"blank spare area", Flash(store, Bytes(kArea, 0xFF)), true, &model, {}},
      {"partly blank spare area", Flash(store, partly), true, &model, {kBlocks + 0, kBlocks + 9, kBlocks + 15}},
      {"single area", spread, false, &spreadModel, {0, 1, 2, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ReclaimMachine m(c.Flash, {c.TwoAreas});
    ASSERT_TRUE(m.Start());
    m.Flash().ResetCounters();
    ASSERT_EQ(m.Reclaim(), EFI_SUCCESS);
    const std::vector<std::uint64_t>& perBlock = m.Flash().Counters().ErasesPerBlock;
    std::set<std::size_t> erased;
    for (std::size_t i = 0; i < perBlock.size(); ++i) {
      EXPECT_LE(perBlock[i], 1u) << "block " << i;
      if (perBlock[i] != 0) erased.insert(i);
    }
    EXPECT_EQ(erased, c.Erased);
    EXPECT_TRUE(StoreHolds(m.Main(), *c.Model));
    EXPECT_TRUE(m.ShadowMatchesFlash());
    EXPECT_TRUE(StoreTailIsClean(m.Main()));
    EXPECT_TRUE(m.Clean());
    ASSERT_TRUE(m.Start());
    EXPECT_TRUE(StoreHolds(m.Main(), *c.Model));
  }
}

// A single area is programmed in a few ranges, as the spare area is: its
// header (two programs), its GUID slots, and each run of about a block of
// records twice (signatures erased, then with them), not a record at a time.
// Every program in a run only clears bits the first left set.
TEST(ReclaimEraseTest, SingleAreaCompaction_ProgramsRunsOfRecordsNotRecords) {
  Contents model;
  sim::StoreImageBuilder b = AreaBuilder();
  b.PutGuid(0, kVendor);
  for (int i = 0; i < 40; ++i) {  // some 12 KiB of records, behind dead ones
    const std::u16string name = u"Wide" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    const Bytes data(300 + static_cast<std::size_t>(i), static_cast<UINT8>(i));
    b.Delete(b.Append(NvarRecord::Head(name, 0).Data(Bytes(100, 0xDD))));
    b.Append(NvarRecord::Head(name, 0).Data(data));
    model[Key(name, kVendor)] = {0x03, data};
  }
  ReclaimMachine m(b.Image(), {false});
  ASSERT_TRUE(m.Start());
  m.Flash().ResetCounters();
  ASSERT_EQ(m.Reclaim(), EFI_SUCCESS);
  const UINTN records = static_cast<UINTN>(m.Main()->UsedEnd - m.Main()->FirstRecord);
  const std::uint64_t runs = (records + sim::kNorBlockSize - 1) / sim::kNorBlockSize;
  ASSERT_GE(runs, 3u);
  EXPECT_LE(m.Flash().Counters().CallsOf(sim::FlashOp::Program), 2 + 1 + 2 * runs) << records << " bytes of records";
  EXPECT_TRUE(StoreHolds(m.Main(), model));
  EXPECT_TRUE(m.Clean());
  ASSERT_TRUE(m.Start());
  EXPECT_TRUE(StoreHolds(m.Main(), model));
}

TEST(ResyncStoreTest, ForeignCompleteAreaInTheSpare_AdoptedWithPreservedAndBootVariablesMergedWhereMissing) {
  const OldImage old = SecureBootImage();
  ReclaimMachine m(Flash(old.Area, StaleArea()));
  ASSERT_TRUE(m.Start());

  sim::StoreImageBuilder foreign = AreaBuilder(sim::kAreaComplete);
  Contents fresh;
  auto add = [&](const char16_t* name, const EFI_GUID& guid, Bytes data) {
    foreign.Append(NvarRecord::Head(name, guid).Data(data));
    fresh[Key(name, guid)] = {0x03, data};
  };
  // KEK, Boot0003 and Shared also exist in the old image with other data, and the new area's
  // values must win. NewOnly exists here alone.
  add(u"KEK", kGlobal, {0x22});
  add(u"Boot0003", kGlobal, {0x33});
  add(u"Shared", kVendor, {0x5E, 0x02});
  add(u"NewOnly", kOther, {0x4E});
  // Written straight into the array after the start, so the driver's shadow and index still
  // describe the old area until ResyncStore runs.
  m.PutFlash(m.AreaB(), foreign.Image());

  // Begins with the new area's own variables and adds from the old image only what it lacks and
  // the merge keeps. Boot0002 is left out because BootOrder does not list it, and Plain because no
  // keep rule covers it.
  Contents expected = fresh;
  for (const char16_t* name : {u"PK", u"BootOrder", u"Boot0001"}) expected[Key(name, kGlobal)] = old.Live.at(Key(name, kGlobal));
  for (const char16_t* name : {u"db", u"dbx"}) expected[Key(name, kImageSecurity)] = old.Live.at(Key(name, kImageSecurity));
  expected[Key(u"SecureBootSetup", kSecureBootSetup)] = old.Live.at(Key(u"SecureBootSetup", kSecureBootSetup));
  expected[Key(u"Anything", kLimitedPreserved)] = old.Live.at(Key(u"Anything", kLimitedPreserved));

  SyncOutcome synced = SyncOutcome::InSync;
  EXPECT_EQ(ResyncStore(m.Main(), &synced), EFI_SUCCESS);
  EXPECT_EQ(synced, SyncOutcome::Adopted);
  EXPECT_EQ(gFlashStore.MainArea, m.AreaB());
  EXPECT_EQ(m.FlashState(m.AreaB()), sim::kAreaCurrent);
  EXPECT_EQ(m.FlashState(m.AreaA()), sim::kAreaSuperseded);
  EXPECT_TRUE(StoreHolds(m.Main(), expected));
  // Lookups go through the store table and name index, which have to be rebuilt for the adopted
  // area; reading the store directly would not show a stale index.
  EXPECT_TRUE(LookupsGive(expected));
  EXPECT_TRUE(m.ShadowMatchesFlash());
  EXPECT_TRUE(m.Clean());
  // synced still holds Adopted from the first call, so InSync below proves that the second call
  // stored its own result.
  EXPECT_EQ(ResyncStore(m.Main(), &synced), EFI_SUCCESS);
  EXPECT_EQ(synced, SyncOutcome::InSync);  // in sync from now on

  ASSERT_TRUE(m.Start());
  EXPECT_EQ(gFlashStore.MainArea, m.AreaB());
  EXPECT_TRUE(StoreHolds(m.Main(), expected));
  EXPECT_TRUE(m.Clean());
}

TEST(ResyncStoreTest, MergeWriteFails_OldImageWrittenBackOrTheAreaAsLoaded_LookupsFollowTheImage) {
  const OldImage old = SecureBootImage();
  // What remains if no merge write gets through: the adopted area without anything from the old
  // image.
  const Contents foreignContents = {{Key(u"NewOnly", kOther), {0x03, {0x4E}}}};
  struct Case {
    const char* what;
    // Decides whether the fault goes on after the first failed merge write. Once it has passed,
    // the old image can be written back to area A; if it stays, nothing more can be written and
    // area B remains as adopted.
    bool persistent;
  } cases[] = {{"one failed write: the old image is written back", false},
               {"the flash keeps failing: the adopted area stays as loaded", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReclaimMachine m(Flash(old.Area, StaleArea()));
    ASSERT_TRUE(m.Start());
    sim::StoreImageBuilder foreign = AreaBuilder(sim::kAreaComplete);
    foreign.Append(NvarRecord::Head(u"NewOnly", kOther).Data({0x4E}));
    m.PutFlash(m.AreaB(), foreign.Image());

    // The adoption takes two programs (the old area superseded, the new one
    // current); the first record of the merge fails.
    m.Flash().ArmFault({sim::kMutatingOps, 3, c.persistent});
    EXPECT_EQ(ResyncStore(m.Main()), EFI_DEVICE_ERROR);
    m.Flash().ClearFault();
    const Contents& expected = c.persistent ? foreignContents : old.Live;
    const UINT64 current = c.persistent ? m.AreaB() : m.AreaA();
    EXPECT_EQ(gFlashStore.MainArea, current);
    EXPECT_EQ(m.FlashState(current), sim::kAreaCurrent);
    // Exactly one area may be current whichever way the failure ends, or the next start could
    // choose the wrong one.
    EXPECT_EQ(m.FlashState(current == m.AreaA() ? m.AreaB() : m.AreaA()), sim::kAreaSuperseded);
    EXPECT_TRUE(StoreHolds(m.Main(), expected));
    // The name index follows the image that is now in place.
    EXPECT_TRUE(LookupsGive(expected));
    UINTN size = 0;
    EFI_GUID global = kGlobal;
    EFI_GUID other = kOther;
    // Asked with size 0 and no buffer: a variable that exists answers EFI_BUFFER_TOO_SMALL and a
    // missing one EFI_NOT_FOUND, so presence is tested without reading data.
    EXPECT_EQ(GetVariableCore(const_cast<CHAR16*>(u"PK"), &global, nullptr, &size, nullptr),
              c.persistent ? EFI_NOT_FOUND : EFI_BUFFER_TOO_SMALL);
    // Reset because the call before may have stored the size it needed.
    size = 0;
    EXPECT_EQ(GetVariableCore(const_cast<CHAR16*>(u"NewOnly"), &other, nullptr, &size, nullptr),
              c.persistent ? EFI_BUFFER_TOO_SMALL : EFI_NOT_FOUND);
    EXPECT_TRUE(m.ShadowMatchesFlash());
    EXPECT_TRUE(m.Clean());

    ASSERT_TRUE(m.Start());
    EXPECT_EQ(gFlashStore.MainArea, current);
    EXPECT_TRUE(StoreHolds(m.Main(), expected));
  }
}

TEST(ResyncStoreTest, FlashStateDamaged_ReloadedAndEveryMissingVariableWrittenAgain) {
  const OldImage old = SecureBootImage();
  struct Case {
    const char* what;
    bool otherAreaCurrent;  // else both areas erased
  } cases[] = {{"the other area marked current, the image's one superseded", true}, {"both areas erased", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReclaimMachine m(Flash(old.Area, StaleArea()));
    ASSERT_TRUE(m.Start());
    // Unlike the adoption above, this path has to restore everything the flash lacks, so the model
    // starts from the whole old image, with Plain and the unlisted Boot0002 included.
    Contents expected = old.Live;
    if (c.otherAreaCurrent) {
      sim::StoreImageBuilder other = AreaBuilder(sim::kAreaCurrent);
      // Shared has another value here than in the old image; as it is not missing, the value found
      // in flash must stand.
      other.Append(NvarRecord::Head(u"Shared", kVendor).Data({0x5E, 0x00}));
      other.Append(NvarRecord::Head(u"OnlyInOther", kOther).Data({0x0B}));
      m.PutFlash(m.AreaB(), other.Image());
      // The state byte is the last one before the records, at offset 0x5F, and is stored inverted,
      // as FlashState reads it.
      m.PutFlash(m.AreaA() + kRecordsOffset - 1, {static_cast<UINT8>(~sim::kAreaSuperseded)});
      expected[Key(u"Shared", kVendor)] = {0x03, {0x5E, 0x00}};
      expected[Key(u"OnlyInOther", kOther)] = {0x03, {0x0B}};
    } else {
      // With both areas blank there is nothing to take from flash, so the expected contents remain
      // exactly the old variables, all of them written from memory.
      m.PutFlash(m.AreaA(), Bytes(2 * kArea, 0xFF));
    }

    SyncOutcome synced = SyncOutcome::InSync;
    EXPECT_EQ(ResyncStore(m.Main(), &synced), EFI_SUCCESS);
    EXPECT_EQ(synced, SyncOutcome::Reinitialised);
    // Both cases end in area B: in the first it was the one marked current, in the second the
    // store is set up again in the area that was spare.
    EXPECT_EQ(gFlashStore.MainArea, m.AreaB());
    EXPECT_EQ(m.FlashState(m.AreaB()), sim::kAreaCurrent);
    EXPECT_TRUE(StoreHolds(m.Main(), expected));
    EXPECT_TRUE(LookupsGive(expected));
    EXPECT_TRUE(m.ShadowMatchesFlash());
    EXPECT_TRUE(m.Clean());
    // The variables must also be found when the store is loaded anew from flash, not just in the
    // image that was repaired.
    ASSERT_TRUE(m.Start());
    EXPECT_TRUE(StoreHolds(m.Main(), expected));
  }
}

TEST(ResyncStoreTest, NoStoreOrNoInterface_Unsupported) {
  EXPECT_EQ(ResyncStore(nullptr), EFI_UNSUPPORTED);
  // Value-initialised, so its Interface is null and there is nothing to read the flash through.
  VariableStore bare{};
  EXPECT_EQ(ResyncStore(&bare), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace reclaim_test
