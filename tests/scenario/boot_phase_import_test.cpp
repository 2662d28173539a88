// The import of what the boot phase left in HOBs: its records gathered into
// "QelPeiVarStr", and a boot-phase variable store replayed as writes. The
// HOBs are composed here byte by byte, malformed ones included: every size in
// them is the boot phase's word, and none may lead the import outside them.
#include <optional>

#include "scenario/scenario_fixture.h"
#include "uefi/unaligned.h"

namespace {

constexpr EFI_GUID kRecordHob = MakeGuid("9F7D5E81-252A-40E3-9106-D345255008BC");
constexpr EFI_GUID kAuthStore = MakeGuid("AAF32C78-947B-439A-A180-2E144EC37792");
constexpr EFI_GUID kPlainStore = MakeGuid("DDCF3616-3275-4164-98B6-FE85707FFE7D");
constexpr EFI_GUID kGatherGuid = MakeGuid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B");
constexpr EFI_GUID kOtherVendor = MakeGuid("0B5D7C3E-9A21-4F68-8E4D-1C2B3A495867");
constexpr char16_t kGathered[] = u"QelPeiVarStr";

void Put(Bytes& b, const void* p, std::size_t n) {
  const auto* c = static_cast<const std::uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}
void PutU16(Bytes& b, std::uint16_t v) { Put(b, &v, 2); }
void PutU32(Bytes& b, std::uint32_t v) { Put(b, &v, 4); }
Bytes NameBytes(const std::u16string& name) {
  Bytes b;
  Put(b, name.c_str(), (name.size() + 1) * 2);
  return b;
}

// A gathered record: L, the GUID, the name, then payload; L counts from the name.
Bytes GatherRecord(const std::u16string& name, const EFI_GUID& guid, const Bytes& payload,
                   std::optional<std::uint16_t> lengthField = std::nullopt) {
  const Bytes n = NameBytes(name);
  Bytes r;
  PutU16(r, lengthField.value_or(static_cast<std::uint16_t>(n.size() + payload.size())));
  Put(r, &guid, sizeof guid);
  r.insert(r.end(), n.begin(), n.end());
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

// One record of a boot-phase store, in either format; the raw fields replace
// what would be composed.
struct StoreRecord {
  std::u16string Name;
  EFI_GUID Guid{};
  std::uint32_t Attributes = 0x7;
  Bytes Data;
  std::uint8_t State = 0x3F;
  std::uint16_t StartMark = 0x55AA;
  std::optional<std::uint32_t> NameSize;
  std::optional<std::uint32_t> DataSize;
  std::optional<Bytes> RawName;
};

Bytes Compose(const StoreRecord& r, bool authenticated) {
  const Bytes name = r.RawName.value_or(NameBytes(r.Name));
  Bytes b;
  PutU16(b, r.StartMark);
  b.push_back(r.State);
  b.push_back(0);
  PutU32(b, r.Attributes);
  if (authenticated) {
    Bytes counterTimeKey(8 + 16 + 4, 0);
    counterTimeKey[0] = 1;
    b.insert(b.end(), counterTimeKey.begin(), counterTimeKey.end());
  }
  PutU32(b, r.NameSize.value_or(static_cast<std::uint32_t>(name.size())));
  PutU32(b, r.DataSize.value_or(static_cast<std::uint32_t>(r.Data.size())));
  Put(b, &r.Guid, sizeof r.Guid);
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), r.Data.begin(), r.Data.end());
  return b;
}

struct StoreOptions {
  bool Authenticated = true;
  std::uint8_t Format = 0x5A;
  std::uint8_t State = 0xFE;
  std::optional<std::uint32_t> SizeField;  // instead of the composed size
  std::size_t Slack = 0;                   // erased bytes behind the last record
};

// A store: the 28-byte header, then the records at offsets that are
// multiples of 4 (the HOB data starts 8-aligned).
Bytes ComposeStore(const std::vector<StoreRecord>& records, const StoreOptions& o = {}) {
  Bytes b;
  const EFI_GUID format = o.Authenticated ? kAuthStore : kPlainStore;
  Put(b, &format, sizeof format);
  PutU32(b, 0);
  b.push_back(o.Format);
  b.push_back(o.State);
  b.resize(28, 0);
  for (const StoreRecord& r : records) {
    while (b.size() % 4 != 0) b.push_back(0xFF);
    const Bytes bytes = Compose(r, o.Authenticated);
    b.insert(b.end(), bytes.begin(), bytes.end());
  }
  b.resize(b.size() + o.Slack, 0xFF);
  WriteU32(&b[16], o.SizeField.value_or(static_cast<std::uint32_t>(b.size())));
  return b;
}

// A whole GUID extension HOB whose length is exactly the data's (rounded up
// to 8 as the list requires).
Bytes RawGuidHob(const EFI_GUID& name, Bytes data) {
  while ((24 + data.size()) % 8 != 0) data.push_back(0);
  Bytes h;
  PutU16(h, 0x0004);
  PutU16(h, static_cast<std::uint16_t>(24 + data.size()));
  PutU32(h, 0);
  Put(h, &name, sizeof name);
  h.insert(h.end(), data.begin(), data.end());
  return h;
}
// A HOB of the unused type: bytes that lie right behind the previous HOB.
Bytes UnusedHob(const Bytes& body) {
  Bytes data = body;
  while ((8 + data.size()) % 8 != 0) data.push_back(0);
  Bytes h;
  PutU16(h, 0xFFFE);
  PutU16(h, static_cast<std::uint16_t>(8 + data.size()));
  PutU32(h, 0);
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

class BootPhaseImportTest : public ScenarioTest {
 protected:
  void AddHob(const EFI_GUID& name, const Bytes& data) { platform.Config().ExtraHobs.push_back({name, data}); }
  // The records of "QelPeiVarStr" after its count, which must match.
  Bytes GatheredRecords(std::uint16_t count) {
    Read r = Get(kGathered, kGatherGuid);
    EXPECT_EQ(r.Status, EFI_SUCCESS);
    EXPECT_EQ(r.Attributes, 0x3u);
    if (r.Data.size() < 2) return {};
    EXPECT_EQ(ReadU16(r.Data.data()), count);
    return Bytes(r.Data.begin() + 2, r.Data.end());
  }
};

TEST_F(BootPhaseImportTest, Gather_DuplicateNameAndGuidGiveOneRecord) {
  const Bytes a = GatherRecord(u"Mem", kVendorGuid, {1, 2, 3});
  const Bytes again = GatherRecord(u"Mem", kVendorGuid, {9});
  const Bytes otherGuid = GatherRecord(u"Mem", kOtherVendor, {4});
  const Bytes b = GatherRecord(u"Cpu", kVendorGuid, {});
  for (const Bytes* r : {&a, &again, &otherGuid, &b}) AddHob(kRecordHob, *r);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  Bytes expected = a;
  expected.insert(expected.end(), otherGuid.begin(), otherGuid.end());
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(GatheredRecords(3), expected);
}

TEST_F(BootPhaseImportTest, Gather_MoreThanTheLimit_NothingWrittenEarlierValueStays) {
  AddHob(kRecordHob, GatherRecord(u"First", kVendorGuid, {1}));
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const Bytes before = GatheredRecords(1);

  // Records of 49150 bytes in all fit; one byte more does not.
  struct Case {
    std::size_t total;
    bool written;
  } cases[] = {{49150, true}, {49151, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    platform.Config().ExtraHobs.clear();
    std::size_t left = c.total;
    for (int i = 0; left > 0; ++i) {
      const std::size_t size = left < 0x4000 ? left : 0x4000;
      const std::u16string name = u"R" + std::u16string(1, static_cast<char16_t>(u'a' + i));
      const std::size_t fixed = 18 + (name.size() + 1) * 2;
      AddHob(kRecordHob, GatherRecord(name, kVendorGuid, Bytes(size - fixed, 0x11)));
      left -= size;
    }
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    Read r = Get(kGathered, kGatherGuid);
    if (c.written) {
      EXPECT_EQ(r.Status, EFI_BUFFER_TOO_SMALL);  // the fixture reads 4 KiB at most
    } else {
      EXPECT_EQ(GatheredRecords(1), before);
    }
    // Start again from the first value.
    platform.Config().ExtraHobs = {{kRecordHob, GatherRecord(u"First", kVendorGuid, {1})}};
    ASSERT_EQ(Boot(), EFI_SUCCESS);
  }
}

// Each boot's records replace the last boot's; a boot without records keeps
// them. (A probe that deleted an existing variable and gathered nothing would
// lose every second boot's records.)
TEST_F(BootPhaseImportTest, Gather_EachBootReplacesTheLastOnesRecords) {
  const Bytes first = GatherRecord(u"Boot1", kVendorGuid, {1});
  const Bytes second = GatherRecord(u"Boot2", kVendorGuid, {2});
  AddHob(kRecordHob, first);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(GatheredRecords(1), first);
  platform.Config().ExtraHobs = {{kRecordHob, second}};
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(GatheredRecords(1), second);
  platform.Config().ExtraHobs.clear();
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(GatheredRecords(1), second);
}

// A record whose L reaches past its HOB is not taken: its bytes would come
// from whatever follows the HOB.
TEST_F(BootPhaseImportTest, Gather_RecordLongerThanItsHob_NotTaken) {
  const Bytes good = GatherRecord(u"Good", kVendorGuid, {1, 2});
  AddHob(kRecordHob, good);
  platform.Config().RawHobs.push_back(RawGuidHob(kRecordHob, GatherRecord(u"Long", kVendorGuid, {3}, 200)));
  platform.Config().RawHobs.push_back(UnusedHob(Bytes(240, 0x77)));
  // L + 18 exactly the HOB's data: taken.
  Bytes exact = GatherRecord(u"Exact", kVendorGuid, {4, 4});
  exact.resize((24 + exact.size() + 7) / 8 * 8 - 24, 0);
  WriteU16(exact.data(), static_cast<std::uint16_t>(exact.size() - 18));
  platform.Config().RawHobs.push_back(RawGuidHob(kRecordHob, exact));
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  Bytes expected = good;
  expected.insert(expected.end(), exact.begin(), exact.end());
  EXPECT_EQ(GatheredRecords(2), expected);
}

TEST_F(BootPhaseImportTest, Replay_AuthenticatedStore_AddedRecordsOnlyStopsAtTheFirstMarkThatIsNot55AA) {
  AddHob(kAuthStore,
         ComposeStore({{u"Kept", kVendorGuid, 0x7, {1, 2, 3, 4, 5}},
                       {u"Deleted", kVendorGuid, 0x7, {7}, 0xFD},
                       {u"Lang", kGlobalGuid, 0x7, {'e', 'n', 'g'}},
                       {u"Stop", kVendorGuid, 0x7, {8}, 0x3F, 0x55AB},
                       {u"Behind", kVendorGuid, 0x7, {9}}},
                      {.Slack = 64}));
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Kept", kVendorGuid).Data, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(Get(u"Kept", kVendorGuid).Attributes, 0x7u);
  EXPECT_EQ(Get(u"Lang", kGlobalGuid).Data, (Bytes{'e', 'n', 'g'}));
  for (const char16_t* name : {u"Deleted", u"Stop", u"Behind"})
    EXPECT_EQ(Get(name, kVendorGuid).Status, EFI_NOT_FOUND) << std::string(name, name + 1);
}

// An update in the boot-phase store marks the old record in transition to
// deletion (0x3E), adds the new one (0x3F), then deletes the old one. A cut
// before the new record was added leaves the 0x3E record the variable's only
// copy: it is replayed. Once an added copy exists, that one is the value.
TEST_F(BootPhaseImportTest, Replay_RecordInTransitionToDeletion_ReplayedUnlessAnAddedCopyExists) {
  constexpr EFI_GUID kOtherVendor = MakeGuid("5D2E8B40-71C3-4A9F-B6E2-0C3F9A1D8E47");
  AddHob(kPlainStore, ComposeStore({{u"Transit", kVendorGuid, 0x7, {6}, 0x3E},
                                    {u"Updated", kVendorGuid, 0x7, {10}, 0x3E},
                                    {u"Updated", kVendorGuid, 0x7, {11}},
                                    {u"Later", kVendorGuid, 0x7, {12}},
                                    {u"Later", kVendorGuid, 0x7, {13}, 0x3E},
                                    {u"Transit", kOtherVendor, 0x7, {14}}},
                                   {.Authenticated = false}));
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Transit", kVendorGuid).Data, Bytes{6});
  EXPECT_EQ(Get(u"Updated", kVendorGuid).Data, Bytes{11});
  EXPECT_EQ(Get(u"Later", kVendorGuid).Data, Bytes{12});
  EXPECT_EQ(Get(u"Transit", kOtherVendor).Data, Bytes{14});
}

TEST_F(BootPhaseImportTest, Replay_PlainStore_AndTheAuthenticatedOneWinsWhenBothAreThere) {
  AddHob(kPlainStore, ComposeStore({{u"Plain", kVendorGuid, 0x3, {0x10, 0x20}}}, {.Authenticated = false}));
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Plain", kVendorGuid).Data, (Bytes{0x10, 0x20}));
  EXPECT_EQ(Get(u"Plain", kVendorGuid).Attributes, 0x3u);

  AddHob(kAuthStore, ComposeStore({{u"Auth", kVendorGuid, 0x3, {0x30}}}));
  ASSERT_EQ(Set(u"Plain", kVendorGuid, 0, {}), EFI_SUCCESS);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Auth", kVendorGuid).Data, Bytes{0x30});
  EXPECT_EQ(Get(u"Plain", kVendorGuid).Status, EFI_NOT_FOUND);
}

TEST_F(BootPhaseImportTest, Replay_StoreHeaderNotHealthy_NothingReplayed) {
  struct Case {
    const char* what;
    StoreOptions options;
  } cases[] = {
      {"erased format and state", {.Format = 0xFF, .State = 0xFF}},
      {"not formatted", {.Format = 0x00}},
      {"state other than healthy", {.State = 0xFC}},
      {"size smaller than the header", {.SizeField = 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform.Config().ExtraHobs = {{kAuthStore, ComposeStore({{u"Never", kVendorGuid, 0x7, {1}}}, c.options)}};
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_EQ(Get(u"Never", kVendorGuid).Status, EFI_NOT_FOUND);
  }
}

// A HOB that the list walks over by its length, whose header bytes read as
// the start of a record (start mark 0x55AA, state 0x3F): the rest of the
// record follows in its body. Its length is that of the whole record.
Bytes RecordShapedHob(const StoreRecord& r) {
  Bytes bytes = Compose(r, true);
  WriteU16(&bytes[2], static_cast<std::uint16_t>(bytes.size()));
  EXPECT_EQ(bytes[2], 0x3F) << "the record's size must give the length byte 0x3F";
  return bytes;
}

// Records that do not lie wholly within the store, or a store that does not
// lie within its HOB: the walk stops there. A walk past the store's end would
// replay "Smuggled", which lies behind it.
TEST_F(BootPhaseImportTest, Replay_WalkStaysWithinTheStoreAndTheHob) {
  // Sizes chosen so that the store below ends where its HOB ends.
  const StoreRecord before{u"Before", kVendorGuid, 0x7, {1, 1}};
  // 60 + 18 + 0xE1 bytes: the length 0x013F, whose low byte is the state.
  const StoreRecord smuggled{u"Smuggled", kVendorGuid, 0x7, Bytes(0x13F - 60 - 18, 0x66)};
  StoreRecord oddName{u"Odd", kVendorGuid, 0x7, {2}};
  oddName.NameSize = 7;
  StoreRecord emptyName{u"", kVendorGuid, 0x7, {2}};
  emptyName.NameSize = 0;
  emptyName.RawName = Bytes{};
  StoreRecord unterminated{u"", kVendorGuid, 0x7, {2}};
  unterminated.RawName = Bytes{'N', 0, 'o', 0, 'E', 0, 'n', 0};
  struct Case {
    const char* what;
    std::vector<StoreRecord> records;
    std::optional<std::uint32_t> storeSize;
    bool smuggledBehindTheHob;
    bool beforeReplayed = true;
  } cases[] = {
      // A store that does not fit its HOB is not replayed at all.
      {"store size beyond the HOB", {before}, 0x400, true, false},
      // The whole record lies in the HOB, but the store ends inside it.
      {"record header cut by the store's end", {before, smuggled}, 28 + 104 - 28 + 40, false},
      {"name cut by the store's end", {before, smuggled}, 28 + 104 - 28 + 64, false},
      {"data cut by the store's end", {before, smuggled}, 28 + 104 - 28 + 60 + 18 + 1, false},
      {"odd name size", {before, oddName, smuggled}, std::nullopt, false},
      {"empty name", {before, emptyName, smuggled}, std::nullopt, false},
      {"name without its terminator", {before, unterminated, smuggled}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes store = ComposeStore(c.records, {.SizeField = c.storeSize});
    platform.Config().ExtraHobs.clear();
    platform.Config().RawHobs = {RawGuidHob(kAuthStore, store)};
    if (c.smuggledBehindTheHob) {
      ASSERT_EQ((24 + store.size()) % 8, 0u);
      platform.Config().RawHobs.push_back(RecordShapedHob(smuggled));
    }
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    for (const char16_t* name : {u"Smuggled", u"Odd", u"NoEn"})
      EXPECT_EQ(Get(name, kVendorGuid).Status, EFI_NOT_FOUND) << std::u16string(name).size();
    if (c.beforeReplayed) {
      EXPECT_EQ(Get(u"Before", kVendorGuid).Data, (Bytes{1, 1}));
      ASSERT_EQ(Set(u"Before", kVendorGuid, 0, {}), EFI_SUCCESS);
    } else {
      EXPECT_EQ(Get(u"Before", kVendorGuid).Status, EFI_NOT_FOUND);
    }
  }
}

// A data size that reaches past the HOB must not hand the write path bytes
// from behind it.
TEST_F(BootPhaseImportTest, Replay_DataSizeBeyondTheHob_NotWritten) {
  for (std::uint32_t dataSize : {0x40u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(dataSize);
    StoreRecord big{u"Big", kVendorGuid, 0x7, {1, 2}};
    big.DataSize = dataSize;
    platform.Config().ExtraHobs.clear();
    platform.Config().RawHobs = {RawGuidHob(kAuthStore, ComposeStore({big})), UnusedHob(Bytes(0x80, 0x42))};
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_EQ(Get(u"Big", kVendorGuid).Status, EFI_NOT_FOUND);
  }
}

TEST_F(BootPhaseImportTest, Replay_RefusedWrite_OthersStillImported) {
  // A time-based authenticated variable without its descriptor is refused.
  AddHob(kAuthStore, ComposeStore({{u"Signed", kVendorGuid, 0x27, {1}}, {u"After", kVendorGuid, 0x7, {2}}}));
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Signed", kVendorGuid).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"After", kVendorGuid).Data, Bytes{2});
}

}  // namespace
