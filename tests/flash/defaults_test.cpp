// Defaults: the layout of StoreTable around the main store, restoring
// defaults at start (from the store's own images or from the firmware file),
// and the defaults entries following their images when a reclaim moves them.
#include <deque>

#include "reclaim_fixture.h"
#include "services/get_variable.h"
#include "uefi/attributes.h"

namespace reclaim_test {
namespace {

using sim::NvarRecord;

// --- Default sets ----------------------------------------------------------------------

std::vector<sim::DefaultVariable> StdSet() {
  // Adds two boot options to the built-in set. BootOrder is a list of 16-bit little-endian
  // numbers, here 1 and 2. The bytes 0xD1 and 0xD2 differ from the 0xB1 and 0xB2 that the tests
  // store, so a lookup shows whether a default or the store answered.
  std::vector<sim::DefaultVariable> set = sim::BuiltInStdDefaults();
  set.push_back({u"BootOrder", kGlobal, 0x7, {0x01, 0x00, 0x02, 0x00}});
  set.push_back({u"Boot0001", kGlobal, 0x7, {0xD1}});
  set.push_back({u"Boot0002", kGlobal, 0x7, {0xD2}});
  return set;
}
std::vector<sim::DefaultVariable> MfgSet() { return sim::BuiltInMfgDefaults(); }

Bytes Ascii(const char* text) { return Bytes(text, text + std::strlen(text) + 1); }

// The value a lookup through StoreTable gives; nullopt when none.
std::optional<Bytes> Lookup(const char16_t* name, const EFI_GUID& guid) {
  std::u16string n = name;
  EFI_GUID g = guid;
  UINT8 data[1024];
  UINTN size = sizeof data;
  // size goes in as the room in data and comes back as the length of the value. Any status but
  // EFI_SUCCESS becomes nullopt, so a failure of another kind looks like a missing variable.
  if (GetVariableCore(reinterpret_cast<CHAR16*>(n.data()), &g, nullptr, &size, data) != EFI_SUCCESS) return std::nullopt;
  return Bytes(data, data + size);
}

// --- BuildStoreTable ------------------------------------------------------------------

TEST(BuildStoreTableTest, EveryConfigurationOfBothImages_EntriesInTheirOrderWithTheirFlags) {
  enum Entry : char { Mfg = 'M', Std = 'S', Main = 'N' };
  struct Config {
    UINT32 flags;
    std::string order;  // with both images present
    bool mainMayRepeat;
  } configs[] = {
      {0x0, "NS", false},
      {0x1, "MNS", true},
      {0x4, "SN", true},
      {0x5, "MSN", true},
  };
  struct Presence {
    const char* what;
    bool std, mfg;
  } presences[] = {{"both images", true, true}, {"no MfgDefaults", true, false}, {"no StdDefaults", false, true}};

  for (const Presence& p : presences) {
    sim::StoreImageBuilder b(0x4000);
    b.Append(NvarRecord::Head(u"Lang", kGlobal).Data(Ascii("fra")));
    const std::size_t mfgAt = p.mfg ? b.Append(DefaultsRecord(u"MfgDefaults", MfgSet())) : 0;
    const std::size_t stdAt = p.std ? b.Append(DefaultsRecord(u"StdDefaults", StdSet())) : 0;
    const std::size_t end = b.Cursor();
    const Bytes mfgImage = sim::BuildDefaultsImage(MfgSet());
    const Bytes stdImage = sim::BuildDefaultsImage(StdSet());
    for (const Config& c : configs) {
      SCOPED_TRACE(::testing::Message() << p.what << ", flags 0x" << std::hex << c.flags);
      ResetDriverState();
      Bytes image = b.Image();
      VariableStore main{};
      main.Begin = image.data();
      main.Size = image.size();
      main.StoreFlags = StoreNonVolatile;
      main.Interface = &MemoryInterface;
      InitStoreDescriptor(&main);
      gStores.StoreConfigFlags = c.flags;
      BuildStoreTable(&main);

      // An image the store does not hold keeps its place, empty, so that one
      // brought in later answers without moving an entry.
      const std::string expected = c.order;
      ASSERT_EQ(gStores.StoreCount, expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const VariableStore& entry = gStores.StoreTable[i];
        SCOPED_TRACE(::testing::Message() << "entry " << i << " (" << expected[i] << ")");
        if (expected[i] == Main) {
          EXPECT_EQ(gStores.MainStore, &gStores.StoreTable[i]);
          EXPECT_EQ(entry.Begin, image.data());
          EXPECT_EQ(entry.StoreFlags, StoreNonVolatile | (c.mainMayRepeat ? StoreMayRepeat : 0));
          EXPECT_EQ(entry.Interface, &MemoryInterface);
          EXPECT_EQ(entry.UsedEnd, image.data() + end);  // the end was scanned
          continue;
        }
        const bool isMfg = expected[i] == Mfg;
        const Bytes& want = isMfg ? mfgImage : stdImage;
        EXPECT_EQ(entry.StoreFlags, StoreNonVolatile | StoreDefaults | StoreMayRepeat);
        if (!(isMfg ? p.mfg : p.std)) {
          EXPECT_EQ(entry.Size, 0u);
          EXPECT_EQ(FirstLiveRecord(&entry), nullptr);
          continue;
        }
        // Past the record's header, GUID and name: the variable's data.
        const std::size_t nameBytes = 12;
        EXPECT_EQ(entry.Begin, image.data() + (isMfg ? mfgAt : stdAt) + NvarHeaderSize + 16 + nameBytes);
        EXPECT_EQ(Bytes(entry.Begin, entry.Begin + entry.Size), want);
        EXPECT_EQ(entry.HeaderSize, 0u);
        EXPECT_EQ(entry.Interface, nullptr);
      }
      // The first store holding a variable answers for it.
      const bool mfgFirst = (c.flags & 0x1) != 0 && p.mfg;
      const bool stdAhead = (c.flags & 0x4) != 0 && p.std;
      const std::optional<Bytes> timeout = mfgFirst ? Bytes({0, 0}) : p.std ? Bytes({5, 0}) : std::optional<Bytes>();
      EXPECT_EQ(Lookup(u"Timeout", kGlobal), timeout);
      EXPECT_EQ(Lookup(u"Lang", kGlobal), stdAhead ? Ascii("eng") : Ascii("fra"));
    }
  }
  ResetDriverState();
}

// --- RestoreDefaults at start ------------------------------------------------------------

TEST(RestoreDefaultsTest, RequestedWhileStdDefaultsPresent_StoreRewrittenOnlyWhenSomethingIsDropped) {
  // Each case adds at most one thing to a store that otherwise needs no change, so a rewrite can
  // be traced to it.
  struct Case {
    const char* what;
    bool deletedRecord;
    bool defaultedVariable;  // "Timeout" with a default, not preserved
    bool rewritten;
  } cases[] = {
      {"nothing to drop", false, false, false},
      {"a deleted record", true, false, true},
      {"a variable that has a default", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::StoreImageBuilder b = AreaBuilder();
    b.Append(DefaultsRecord(u"StdDefaults", StdSet()));
    b.Append(DefaultsRecord(u"MfgDefaults", MfgSet()));
    b.Append(NvarRecord::Head(u"Custom", kVendor).Data({0xC1}));
    if (c.deletedRecord) b.Delete(b.Append(NvarRecord::Head(u"Old", kVendor).Data({0x01})));
    b.Append(NvarRecord::Head(u"ConOut", kGlobal).Data({0xC0, 0x07}).Runtime());  // preserved, has a default
    if (c.defaultedVariable) b.Append(NvarRecord::Head(u"Timeout", kGlobal).Data({0x0A, 0x00}).Runtime());
    b.Append(NvarRecord::Head(u"PK", kGlobal).Data({0x9C}));
    b.Append(NvarRecord::Head(u"BootOrder", kGlobal).Data({0x01, 0x00}));  // has a default; boot options follow
    b.Append(NvarRecord::Head(u"Boot0001", kGlobal).Data({0xB1}));

    ReclaimMachine m(Flash(b.Image(), StaleArea()), {true, ConfigRestoreDefaults});
    const std::uint64_t before = m.DeviceWrites();
    ASSERT_TRUE(m.Start());
    // Only the writes made during Start count, and there must be some exactly when the case has
    // something to drop.
    EXPECT_EQ(m.DeviceWrites() - before == 0, !c.rewritten);
    EXPECT_EQ(m.Platform().Codes().Count(1, 0x03108002), 1u);
    // The request is used up by one start: it goes from the driver's flags and from the
    // descriptor.
    EXPECT_EQ(gStores.StoreConfigFlags & ConfigRestoreDefaults, 0u);
    EXPECT_EQ(m.Descriptor().ConfigFlags & ConfigRestoreDefaults, 0u);
    // A rewrite goes into the other area and makes that the main one; without a rewrite area A
    // stays in use.
    EXPECT_EQ(gFlashStore.MainArea, c.rewritten ? m.AreaB() : m.AreaA());

    std::string problems;
    Contents expected = ReadContents(m.Main(), &problems);
    EXPECT_EQ(expected.count(Key(u"Old", kVendor)), 0u);
    EXPECT_EQ(expected.count(Key(u"Timeout", kGlobal)), 0u);
    for (const char16_t* name : {u"ConOut", u"PK", u"BootOrder", u"Boot0001"})
      EXPECT_EQ(expected.count(Key(name, kGlobal)), 1u) << Printable(name);
    EXPECT_EQ(expected.count(Key(u"Custom", kVendor)), 1u);
    // The two images, Custom, ConOut, PK, BootOrder and Boot0001.
    EXPECT_EQ(expected.size(), 7u);
    EXPECT_EQ(Lookup(u"Timeout", kGlobal), Bytes({0x05, 0x00}));
    EXPECT_EQ(Lookup(u"ConOut", kGlobal), Bytes({0xC0, 0x07}));
    EXPECT_TRUE(m.Clean());

    // A start without the request leaves the store alone.
    const std::uint64_t second = m.DeviceWrites();
    // The request is taken out of the platform's configuration first, so that this start has no
    // reason to restore.
    m.Platform().Config().Store.ConfigFlags = 0;
    ASSERT_TRUE(m.Start());
    EXPECT_EQ(m.DeviceWrites(), second);
    EXPECT_TRUE(StoreHolds(m.Main(), expected));
  }
}

// A start over a store without "StdDefaults" takes the defaults from the
// firmware's defaults file, in whichever volume holds it; the variables that
// are not preserved fall back to them.
class DefaultsFromFileTest : public ::testing::Test {
 protected:
  struct Volumes {
    const char* What;
    std::vector<sim::FirmwareVolumeConfig> List;
    bool Found;
  };
  // The file in the only volume, in the second one, and in none.
  static std::vector<Volumes> Placements() {
    const Bytes file = sim::BuildDefaultsFile(StdSet(), MfgSet());
    sim::FirmwareVolumeConfig withoutFile;
    withoutFile.Files.push_back({MakeGuid("0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9"), {{EFI_SECTION_RAW, {1, 2, 3}}}});
    return {{"the file in the only volume", {sim::DefaultsVolume(file)}, true},
            {"the file in the second volume", {withoutFile, sim::DefaultsVolume(file)}, true},
            {"no volume holds it", {withoutFile}, false}};
  }
  static std::vector<Volumes> FoundPlacements() {
    std::vector<Volumes> found = Placements();
    found.pop_back();
    return found;
  }

  // Eight variables, one of them deleted, and no defaults images.
  static Bytes Area() {
    sim::StoreImageBuilder b = AreaBuilder();
    b.PutGuid(0, kGlobal);
    b.Append(NvarRecord::Head(u"Timeout", 0).Data({0x0A, 0x00}).Runtime());             // falls back
    b.Append(NvarRecord::Head(u"Setup", sim::kBuiltInSetupGuid).Data(Bytes(400, 0x11)));  // falls back
    b.Append(NvarRecord::Head(u"ConOut", 0).Data({0xC0, 0x07}).Runtime());              // preserved
    b.Append(NvarRecord::Head(u"PK", 0).Data({0x9C}));                                  // no default
    b.Append(NvarRecord::Head(u"Custom", kVendor).Data({0xC1}));                        // no default
    b.Append(NvarRecord::Head(u"BootOrder", 0).Data({0x01, 0x00}).Runtime());           // boot options follow
    b.Append(NvarRecord::Head(u"Boot0001", 0).Data({0xB1}).Runtime());
    b.Append(NvarRecord::Head(u"Boot0002", 0).Data({0xB2}).Runtime());                  // not listed: falls back
    b.Delete(b.Append(NvarRecord::Head(u"Lang", 0).Data(Ascii("fra"))));
    return b.Image();
  }

  // What the store holds after a start that found the file.
  static Contents Rewritten() {
    return {
        {Key(u"StdDefaults", sim::kDefaultsVariableGuid), {0x03, sim::BuildDefaultsImage(StdSet())}},
        {Key(u"MfgDefaults", sim::kDefaultsVariableGuid), {0x03, sim::BuildDefaultsImage(MfgSet())}},
        {Key(u"ConOut", kGlobal), {0x07, {0xC0, 0x07}}},
        {Key(u"PK", kGlobal), {0x03, {0x9C}}},
        {Key(u"Custom", kVendor), {0x03, {0xC1}}},
        {Key(u"BootOrder", kGlobal), {0x07, {0x01, 0x00}}},
        {Key(u"Boot0001", kGlobal), {0x07, {0xB1}}},
    };
  }

  // The StoreTable entry behind the main store: "StdDefaults" as it is held.
  static Bytes StdDefaultsEntry() {
    EXPECT_EQ(gStores.StoreCount, 2u);  // main, then "StdDefaults"
    if (gStores.StoreCount < 2) return {};
    const VariableStore& entry = gStores.StoreTable[1];
    return Bytes(entry.Begin, entry.Begin + entry.Size);
  }
};

TEST_F(DefaultsFromFileTest, StartWithoutStdDefaults_FileAskedOfEveryVolumeAsARawSection_BuffersReturned) {
  for (const Volumes& v : Placements()) {
    SCOPED_TRACE(v.What);
    ReclaimMachine m(Flash(Area(), StaleArea()), {true, 0, v.List});
    ASSERT_TRUE(m.Start());
    EXPECT_EQ(m.Platform().Codes().Count(1, 0x03108002), 1u);
    EXPECT_EQ(gStores.StoreConfigFlags & ConfigRestoreDefaults, 0u);
    const std::vector<sim::ReadSectionCall>& calls = m.Platform().Volumes().ReadSectionCalls();
    ASSERT_EQ(calls.size(), v.List.size());
    for (const sim::ReadSectionCall& call : calls) {
      EXPECT_TRUE(call.Name == sim::kDefaultsFileGuid);
      EXPECT_EQ(call.SectionType, EFI_SECTION_RAW);
      EXPECT_EQ(call.SectionInstance, 0u);
      EXPECT_TRUE(call.Allocating);
    }
    // The file's buffer and the handle buffer went back to boot-services pool.
    EXPECT_EQ(m.Platform().BootMemory().LiveCount(sim::AllocationKind::Pool), 0u);
  }
}

TEST_F(DefaultsFromFileTest, StartWithoutStdDefaults_FileFound_StoreRewrittenWithTheImagesAndThePreservedVariables) {
  for (const Volumes& v : FoundPlacements()) {
    SCOPED_TRACE(v.What);
    ReclaimMachine m(Flash(Area(), StaleArea()), {true, 0, v.List});
    ASSERT_TRUE(m.Start());
    std::string problems;
    ReadContents(m.Main(), &problems);
    EXPECT_EQ(problems, "");
    EXPECT_TRUE(StoreHolds(m.Main(), Rewritten()));
    EXPECT_EQ(gFlashStore.MainArea, m.AreaB());
    EXPECT_EQ(StdDefaultsEntry(), sim::BuildDefaultsImage(StdSet()));
    EXPECT_TRUE(m.Clean());
  }
}

TEST_F(DefaultsFromFileTest, StartWithoutStdDefaults_FileFound_VariablesNotPreservedReadTheirDefaults) {
  for (const Volumes& v : FoundPlacements()) {
    SCOPED_TRACE(v.What);
    ReclaimMachine m(Flash(Area(), StaleArea()), {true, 0, v.List});
    ASSERT_TRUE(m.Start());
    EXPECT_EQ(Lookup(u"Timeout", kGlobal), Bytes({0x05, 0x00}));
    EXPECT_EQ(Lookup(u"Setup", sim::kBuiltInSetupGuid), sim::BuiltInSetupData());
    EXPECT_EQ(Lookup(u"Boot0002", kGlobal), Bytes({0xD2}));
    EXPECT_EQ(Lookup(u"Lang", kGlobal), Ascii("eng"));
    EXPECT_EQ(Lookup(u"ConOut", kGlobal), Bytes({0xC0, 0x07}));
    EXPECT_EQ(Lookup(u"Boot0001", kGlobal), Bytes({0xB1}));
  }
}

TEST_F(DefaultsFromFileTest, StartWithoutStdDefaults_FileFound_NextStartNeitherReadsTheFileNorWrites) {
  for (const Volumes& v : FoundPlacements()) {
    SCOPED_TRACE(v.What);
    ReclaimMachine m(Flash(Area(), StaleArea()), {true, 0, v.List});
    ASSERT_TRUE(m.Start());
    const std::uint64_t writes = m.DeviceWrites();
    ASSERT_TRUE(m.Start());
    EXPECT_EQ(m.DeviceWrites(), writes);
    EXPECT_TRUE(m.Platform().Volumes().ReadSectionCalls().empty());
    EXPECT_TRUE(StoreHolds(m.Main(), Rewritten()));
  }
}

TEST_F(DefaultsFromFileTest, StartWithoutStdDefaults_NoVolumeHoldsTheFile_StoreKeptAndStdDefaultsHeldOpenEmpty) {
  const Volumes none = Placements().back();
  ASSERT_FALSE(none.Found);
  ReclaimMachine m(Flash(Area(), StaleArea()), {true, 0, none.List});
  ASSERT_TRUE(m.Start());
  std::string problems;
  EXPECT_EQ(ReadContents(m.Main(), &problems).size(), 8u);
  EXPECT_EQ(problems, "");
  EXPECT_EQ(gFlashStore.MainArea, m.AreaA());
  EXPECT_EQ(StdDefaultsEntry(), Bytes());
  EXPECT_EQ(Lookup(u"Timeout", kGlobal), Bytes({0x0A, 0x00}));
}

// --- The defaults entries follow their images -------------------------------------------

bool DropMfgDefaults(const VOID*, const CHAR16* name, const EFI_GUID* guid) {
  // Filter for Reclaim: false drops the record, here just MfgDefaults under DefaultsGuid.
  return !(*guid == DefaultsGuid && std::u16string(reinterpret_cast<const char16_t*>(name)) == u"MfgDefaults");
}

TEST(ReopenDefaultsStoresTest, ReclaimMovesBothImages_LookupsOfDefaultedVariablesUnchanged) {
  sim::StoreImageBuilder b = AreaBuilder();
  // Deleted records in front of both images, and one more between them, make the reclaim move each
  // image by a different distance.
  b.Delete(b.Append(NvarRecord::Head(u"Junk", kVendor).Data(Bytes(300, 0x11))));
  // A deleted StdDefaults with another Timeout: its {9, 9} must not show up in a lookup, nor may
  // this record be taken for the live image.
  b.Delete(b.Append(DefaultsRecord(u"StdDefaults", {{u"Timeout", kGlobal, 0x7, {9, 9}}})));
  b.Append(DefaultsRecord(u"MfgDefaults", MfgSet()));
  b.Delete(b.Append(NvarRecord::Head(u"More", kVendor).Data(Bytes(200, 0x22))));
  b.Append(DefaultsRecord(u"StdDefaults", StdSet()));
  b.Append(NvarRecord::Head(u"Lang", kGlobal).Data(Ascii("fra")));
  const Bytes area = b.Image();
  const Bytes stdImage = sim::BuildDefaultsImage(StdSet());
  const Bytes mfgImage = sim::BuildDefaultsImage(MfgSet());

  struct Probe {
    const char16_t* name;
    EFI_GUID guid;
  } probes[] = {{u"Timeout", kGlobal},      {u"Setup", sim::kBuiltInSetupGuid}, {u"Lang", kGlobal},
                {u"PlatformLang", kGlobal}, {u"ConIn", kGlobal},                {u"Boot0002", kGlobal}};

  for (UINT32 flags : {0x1u, 0x5u}) {
    SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << flags);
    ReclaimMachine m(Flash(area, StaleArea()), {true, flags});
    ASSERT_TRUE(m.Start());
    ASSERT_EQ(gStores.StoreCount, 3u);
    // The main store is in the middle for 0x1 and last for 0x5, the orders that
    // BuildStoreTableTest expects.
    const UINT32 mfgEntry = 0, stdEntry = flags == 0x5 ? 1 : 2;
    std::vector<std::optional<Bytes>> before;
    // Taken before the reclaim as the values to compare with. before[0] and before[2] below rely
    // on Timeout and Lang being first and third in probes.
    for (const Probe& p : probes) before.push_back(Lookup(p.name, p.guid));
    EXPECT_EQ(before[0], Bytes({0, 0}));  // the manufacturing default comes first
    EXPECT_EQ(before[2], flags == 0x5 ? Ascii("eng") : Ascii("fra"));
    // Saved now, since the reclaim changes the entries in place.
    UINT8* const stdBefore = gStores.StoreTable[stdEntry].Begin;
    UINT8* const mfgBefore = gStores.StoreTable[mfgEntry].Begin;

    ASSERT_EQ(m.Reclaim(), EFI_SUCCESS);
    const VariableStore& stdStore = gStores.StoreTable[stdEntry];
    const VariableStore& mfgStore = gStores.StoreTable[mfgEntry];
    EXPECT_LT(stdStore.Begin, stdBefore);
    EXPECT_LT(mfgStore.Begin, mfgBefore);
    EXPECT_EQ(Bytes(stdStore.Begin, stdStore.Begin + stdStore.Size), stdImage);
    EXPECT_EQ(Bytes(mfgStore.Begin, mfgStore.Begin + mfgStore.Size), mfgImage);
    for (std::size_t i = 0; i < std::size(probes); ++i)
      EXPECT_EQ(Lookup(probes[i].name, probes[i].guid), before[i]) << Printable(probes[i].name);

    // An image that a rebuild drops leaves an empty entry: its defaults are gone.
    ASSERT_EQ(m.Reclaim(DropMfgDefaults), EFI_SUCCESS);
    // The entry stays in its slot, empty and pointing at the start of the main store, so the other
    // entries keep their indexes.
    EXPECT_EQ(mfgStore.Size, 0u);
    EXPECT_EQ(mfgStore.Begin, m.Main()->Begin);
    EXPECT_EQ(Bytes(stdStore.Begin, stdStore.Begin + stdStore.Size), stdImage);
    // With the manufacturing value gone, the lookup passes the empty entry and reaches
    // StdDefaults.
    EXPECT_EQ(Lookup(u"Timeout", kGlobal), Bytes({5, 0}));
    EXPECT_EQ(Lookup(u"Setup", sim::kBuiltInSetupGuid), sim::BuiltInSetupData());
    EXPECT_TRUE(m.Clean());
  }
}

}  // namespace
}  // namespace reclaim_test
