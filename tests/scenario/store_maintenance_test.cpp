// The store-maintenance protocol as the board's flash-update driver uses it:
// merging the variables that must survive into a new store image, and moving
// the store to new flash areas. Each boot starts from a flash composed byte
// by byte, so the store holds the Secure Boot keys a real board would.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "flash/scratch_pool.h"
#include "scenario/scenario_fixture.h"
#include "sim/peers/defaults_file.h"
#include "sim/peers/flash_update_peer.h"
#include "sim/flash/store_area_format.h"
#include "sim/flash/store_image_builder.h"
#include "store/store_table.h"

namespace {

using sim::NvarRecord;

constexpr EFI_GUID kSecurityDbGuid = MakeGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F");
constexpr std::uint64_t kAreaSize = sim::kDefaultAreaSize;
constexpr std::uint64_t kFlashSize = 0x200000;
constexpr std::uint64_t kBase = sim::kDefaultFlashBase;
// Where a new flash layout puts the store: larger areas in the upper half.
constexpr std::uint64_t kNewAreaSize = 0x60000;
constexpr std::uint64_t kNewMain = kBase + 0x100000;
constexpr std::uint64_t kNewBackup = kBase + 0x180000;

using Compose = std::function<void(sim::StoreImageBuilder&)>;

// An area image: the headers of the format, then the records.
Bytes ComposeArea(std::uint64_t size, const Compose& records, std::optional<std::uint32_t> ext = std::nullopt,
                  std::uint8_t state = sim::kAreaCurrent) {
  const sim::AreaFormat format{size, state, ext};
  sim::StoreImageBuilder b(size);
  const Bytes header = sim::FormatStoreArea(format);
  b.Header(Bytes(header.begin(), header.begin() + sim::StoreRecordsOffset(format)));
  records(b);
  return b.Image();
}

// An empty, complete area whose size is not a whole number of flash blocks,
// its headers consistent with that size (a firmware build never lays one
// out, so the formatter does not either): the block-sized area, cut short.
Bytes OffBlockArea(std::uint64_t size) {
  const std::uint64_t blocks = (size + 0xFFF) & ~std::uint64_t{0xFFF};
  Bytes area = ComposeArea(blocks, [](sim::StoreImageBuilder&) {}, std::nullopt, sim::kAreaComplete);
  area.resize(size);
  std::memcpy(area.data() + 0x20, &size, sizeof size);  // FvLength
  area[0x32] = area[0x33] = 0;                         // the header checksum, taken anew
  const std::uint16_t checksum = sim::VolumeHeaderChecksum(area.data(), 0x48);
  std::memcpy(area.data() + 0x32, &checksum, sizeof checksum);
  std::uint8_t* file = area.data() + 0x48;
  const std::uint64_t fileSize = size - 0x48;
  const std::uint8_t state = file[23];
  file[20] = static_cast<std::uint8_t>(fileSize);
  file[21] = static_cast<std::uint8_t>(fileSize >> 8);
  file[22] = static_cast<std::uint8_t>(fileSize >> 16);
  // The file header's checksum is taken with itself, the file checksum and State as 0.
  file[16] = 0;
  file[23] = 0;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 24; ++i)
    if (i != 17) sum = static_cast<std::uint8_t>(sum + file[i]);
  file[16] = static_cast<std::uint8_t>(0x100 - sum);
  file[23] = state;
  return area;
}

// Records of one GUID slot named F0, F1, ... until the next record would
// start at end (they end exactly there).
void FillTo(sim::StoreImageBuilder& b, std::size_t end) {
  b.PutGuid(0, kVendorGuid);
  for (int i = 0; b.Cursor() < end; ++i) {
    const std::u16string name = u"F" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    const std::size_t overhead = NvarRecord::Head(name, 0).Length();
    const std::size_t left = end - b.Cursor() - overhead;
    // Keep the last piece large enough for a record of its own.
    const std::size_t take = left > 0xF000 ? (left - 0xF000 < 0x100 ? 0xE000 : 0xF000) : left;
    b.Append(NvarRecord::Head(name, 0).Data(Bytes(take, 0xA5)));
  }
}

NvarRecord TimeBased(const std::u16string& name, const EFI_GUID& guid, Bytes data) {
  return NvarRecord::Head(name, guid).Runtime().Data(std::move(data)).AuthHeadTrailer(0x20, 1, {});
}

// The keys, the boot options and two variables that no update keeps.
void BoardVariables(sim::StoreImageBuilder& b) {
  b.Append(TimeBased(u"PK", kGlobalGuid, {0x50, 0x4B}));
  b.Append(TimeBased(u"KEK", kGlobalGuid, {0x4B, 0x45, 0x4B}));
  b.Append(TimeBased(u"db", kSecurityDbGuid, {0xDB}));
  b.Append(TimeBased(u"dbx", kSecurityDbGuid, {0xDB, 0x58}));
  b.Append(NvarRecord::Head(u"BootOrder", kGlobalGuid).Runtime().Data({0x01, 0x00, 0x02, 0x00}));
  b.Append(NvarRecord::Head(u"Boot0001", kGlobalGuid).Runtime().Data({1, 1}));
  b.Append(NvarRecord::Head(u"Boot0002", kGlobalGuid).Runtime().Data({2, 2}));
  b.Append(NvarRecord::Head(u"Boot0003", kGlobalGuid).Runtime().Data({3, 3}));
  b.Append(NvarRecord::Head(u"Timeout", kGlobalGuid).Runtime().Data({5, 0}));
  b.Append(NvarRecord::Head(u"Other", kVendorGuid).Data({7}));
}

constexpr std::size_t BoardVariablesCount = 10;

const std::vector<std::pair<std::u16string, EFI_GUID>> kCarried = {
    {u"PK", kGlobalGuid},          {u"KEK", kGlobalGuid},      {u"db", kSecurityDbGuid},
    {u"dbx", kSecurityDbGuid},     {u"BootOrder", kGlobalGuid}, {u"Boot0001", kGlobalGuid},
    {u"Boot0002", kGlobalGuid}};

class StoreMaintenanceTest : public ScenarioTest {
 public:
  StoreMaintenanceTest() {
    platform.Config().FlashSize = kFlashSize;
    Bytes flash(kFlashSize, 0xFF);
    const Bytes area = ComposeArea(kAreaSize, BoardVariables);
    std::copy(area.begin(), area.end(), flash.begin());
    platform.ReplaceFlash(flash);
  }
  void PutFlash(std::uint64_t address, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), platform.Flash().MutableBytes().begin() + (address - kBase));
  }
  // The non-volatile variables in enumeration order (the board publishes
  // volatile mode variables of its own at each boot).
  std::vector<std::pair<std::u16string, EFI_GUID>> NonVolatile() {
    std::vector<std::pair<std::u16string, EFI_GUID>> out;
    for (const auto& [name, guid] : List())
      if ((Get(name, guid).Attributes & 0x1) != 0) out.emplace_back(name, guid);
    return out;
  }
  std::vector<std::pair<std::u16string, EFI_GUID>> Sorted(std::vector<std::pair<std::u16string, EFI_GUID>> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : std::memcmp(&a.second, &b.second, sizeof(EFI_GUID)) < 0;
    });
    return v;
  }
  sim::FlashUpdatePeer peer{platform};
};

TEST_F(StoreMaintenanceTest, Installed_AtStartUp) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_TRUE(peer.ProtocolPresent());
}

TEST_F(StoreMaintenanceTest, MergeWithCommit_CarriesKeysAndBootOptionsOnly) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  Bytes image = ComposeArea(kAreaSize, [](sim::StoreImageBuilder&) {});
  ASSERT_EQ(peer.MergeIntoImage(&image, true), EFI_SUCCESS);
  EXPECT_EQ(Sorted(NonVolatile()), Sorted(kCarried));
  EXPECT_EQ(Get(u"PK", kGlobalGuid).Data, (Bytes{0x50, 0x4B}));
  EXPECT_EQ(Get(u"PK", kGlobalGuid).Attributes, 0x27u);
  EXPECT_EQ(Get(u"dbx", kSecurityDbGuid).Data, (Bytes{0xDB, 0x58}));
  EXPECT_EQ(Get(u"Boot0002", kGlobalGuid).Data, (Bytes{2, 2}));
  // It reached the flash: a boot finds the same.
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  std::vector<std::pair<std::u16string, EFI_GUID>> expected = kCarried;
  expected.emplace_back(u"HwErrRecSupport", kGlobalGuid);  // written again at start-up
  EXPECT_EQ(Sorted(NonVolatile()), Sorted(expected));
}

// A merge that brings "StdDefaults" into a store that started without one:
// its defaults answer at once, not only after the next start.
TEST_F(StoreMaintenanceTest, MergeWithCommit_BringsStdDefaultsWhereThereWereNone_TheyAnswerAtOnce) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Get(u"Quiet", kVendorGuid).Status, EFI_NOT_FOUND);
  Bytes image = ComposeArea(kAreaSize, [](sim::StoreImageBuilder& b) {
    b.Append(NvarRecord::Head(sim::kStdDefaultsName, sim::kDefaultsVariableGuid)
                 .Data(sim::BuildDefaultsImage({{u"Quiet", kVendorGuid, 0x03, {1, 2, 3}}})));
  });
  ASSERT_EQ(peer.MergeIntoImage(&image, true), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Quiet", kVendorGuid).Data, (Bytes{1, 2, 3}));
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Quiet", kVendorGuid).Data, (Bytes{1, 2, 3}));
}

// A store of one area is rewritten in place; the caller learns of success
// like any other, not of how the area was rewritten.
TEST_F(StoreMaintenanceTest, MergeWithCommit_OneAreaStore_SucceedsAndReachesTheFlash) {
  platform.Config().Store.BackupAreaAddress = 0;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  Bytes image = ComposeArea(kAreaSize, [](sim::StoreImageBuilder&) {});
  EXPECT_EQ(peer.MergeIntoImage(&image, true), EFI_SUCCESS);
  EXPECT_EQ(Sorted(NonVolatile()), Sorted(kCarried));
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  std::vector<std::pair<std::u16string, EFI_GUID>> expected = kCarried;
  expected.emplace_back(u"HwErrRecSupport", kGlobalGuid);
  EXPECT_EQ(Sorted(NonVolatile()), Sorted(expected));
}

TEST_F(StoreMaintenanceTest, MergeWithoutCommit_ImageKeepsItsOwnPkAndTheStoreIsUntouched) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const Bytes flashBefore = platform.Flash().Snapshot();
  Bytes image = ComposeArea(kAreaSize, [](sim::StoreImageBuilder& b) { b.Append(TimeBased(u"PK", kGlobalGuid, {9})); });
  const Bytes untouched = image;
  ASSERT_EQ(peer.MergeIntoImage(&image, false), EFI_SUCCESS);
  EXPECT_NE(image, untouched);
  EXPECT_EQ(platform.Flash().Snapshot(), flashBefore);
  EXPECT_EQ(Get(u"Timeout", kGlobalGuid).Data, (Bytes{5, 0}));
  // Committed now, the image shows what the merge put in: its own PK stays.
  ASSERT_EQ(peer.MergeIntoImage(&image, true), EFI_SUCCESS);
  EXPECT_EQ(Get(u"PK", kGlobalGuid).Data, Bytes{9});
  EXPECT_EQ(Get(u"KEK", kGlobalGuid).Data, (Bytes{0x4B, 0x45, 0x4B}));
  EXPECT_EQ(Get(u"Timeout", kGlobalGuid).Status, EFI_NOT_FOUND);
}

// The boot-time half serves from its own image until the OS runs: a commit
// that changes the store must hand the new image back like every write.
TEST_F(StoreMaintenanceTest, MergeWithCommit_ImageCopiedBackToTheBootTimeHalf) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  Bytes image = ComposeArea(kAreaSize, [](sim::StoreImageBuilder&) {});
  ASSERT_EQ(peer.MergeIntoImage(&image, true), EFI_SUCCESS);
  const sim::BootTimeHalf& half = platform.BootHalf();
  ASSERT_EQ(half.NvImageSize(), kAreaSize);
  // The current area is the one the commit switched to.
  const std::uint64_t current = (platform.Flash().Bytes()[sim::StoreStateOffset({}) + kAreaSize] ==
                                 static_cast<std::uint8_t>(~sim::kAreaCurrent))
                                    ? kAreaSize
                                    : 0;
  EXPECT_TRUE(std::equal(half.NvImage(), half.NvImage() + kAreaSize, platform.Flash().Bytes().begin() + current));
}

// A commit that fails part-way has rewritten the image all the same (a new
// area started, then the old one read back): the boot-time half follows it
// whatever the answer.
TEST_F(StoreMaintenanceTest, MergeWithCommit_FailsAtEachFlashOperation_TheBootTimeHalfKeepsUp) {
  const Bytes flash = platform.Flash().Snapshot();
  const Bytes merged = ComposeArea(kAreaSize, [](sim::StoreImageBuilder&) {});
  std::uint64_t mutations = 0;
  {
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    Bytes image = merged;
    const std::uint64_t first = platform.Flash().MutationCount();
    ASSERT_EQ(peer.MergeIntoImage(&image, true), EFI_SUCCESS);
    mutations = platform.Flash().MutationCount() - first;
  }
  ASSERT_GT(mutations, 2u);
  std::size_t failed = 0;
  for (std::uint64_t k = 1; k <= mutations; ++k) {
    SCOPED_TRACE("mutation " + std::to_string(k));
    platform.ReplaceFlash(flash);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    Bytes image = merged;
    platform.Flash().ArmFault({sim::kMutatingOps, k});
    if (EFI_ERROR(peer.MergeIntoImage(&image, true))) ++failed;
    platform.Flash().ClearFault();
    ExpectCopiesCurrent();
  }
  EXPECT_GT(failed, 0u);
}

TEST_F(StoreMaintenanceTest, MergeRefusals_NothingChanges) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const Bytes flashBefore = platform.Flash().Snapshot();
  Bytes blank = ComposeArea(kAreaSize, [](sim::StoreImageBuilder&) {});
  Bytes wrongLength = blank;
  wrongLength[0x20] ^= 0x10;  // FvLength
  // Smaller than the header probe reads, with an extension header at the far
  // end of its range.
  Bytes tiny(0x60, 0xFF);
  std::copy(blank.begin(), blank.begin() + 0x48, tiny.begin());
  tiny[0x20] = 0x60, tiny[0x21] = 0, tiny[0x22] = 0;
  tiny[0x34] = 0xD4;
  // Exactly the headers: no room for a record, the GUID table below them.
  Bytes headersOnly(0x60, 0xFF);
  std::copy(blank.begin(), blank.begin() + 0x60, headersOnly.begin());
  headersOnly[0x20] = 0x60, headersOnly[0x21] = 0, headersOnly[0x22] = 0;
  Bytes larger = ComposeArea(2 * kAreaSize, [](sim::StoreImageBuilder&) {});
  // The main store's records start at 0x60; these at 0x78.
  Bytes otherOffset = ComposeArea(kAreaSize, [](sim::StoreImageBuilder&) {}, 20);
  // A record running into the GUID slot it uses.
  // The last record ends 8 bytes below the image's top, inside slot 0.
  Bytes overGuidTable = ComposeArea(kAreaSize, [](sim::StoreImageBuilder& b) { FillTo(b, kAreaSize - 8); });
  struct Case {
    const char* what;
    Bytes* image;
    bool commit;
    bool exactBuffer;  // handed over where it lies, a buffer of exactly its size
    EFI_STATUS expected;
  } cases[] = {
      {"FvLength differs from the size", &wrongLength, false, false, EFI_VOLUME_CORRUPTED},
      {"smaller than the header probe", &tiny, false, true, EFI_VOLUME_CORRUPTED},
      {"headers only", &headersOnly, false, false, EFI_VOLUME_CORRUPTED},
      {"headers only, exact buffer", &headersOnly, false, true, EFI_VOLUME_CORRUPTED},
      {"commit, larger than the store", &larger, true, false, EFI_BAD_BUFFER_SIZE},
      {"commit, records at another offset", &otherOffset, true, false, EFI_BAD_BUFFER_SIZE},
      {"a record over the GUID table", &overGuidTable, false, false, EFI_VOLUME_CORRUPTED},
      {"the same, with commit", &overGuidTable, true, false, EFI_VOLUME_CORRUPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes before = *c.image;
    if (c.exactBuffer) {
      EXPECT_EQ(peer.MergeIntoImageAt(c.image->data(), c.image->size(), c.commit), c.expected);
    } else {
      EXPECT_EQ(peer.MergeIntoImage(c.image, c.commit), c.expected);
    }
    EXPECT_EQ(*c.image, before);
    ExpectCopiesCurrent();
  }
  EXPECT_EQ(peer.MergeIntoImageAt(nullptr, kAreaSize, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(peer.MergeIntoImageAt(blank.data(), 0, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.Flash().Snapshot(), flashBefore);
  EXPECT_EQ(Get(u"Timeout", kGlobalGuid).Data, (Bytes{5, 0}));
}

// A careless update driver may hand over memory the store works in: the
// main store's own image (it looks like an area image of the right size), or
// one of the scratch buffers a merge borrows (it may still hold the last
// compacted image), or a range that wraps. Such a merge would copy the
// store onto itself and, committed, start the new area from an image that
// starting it has just erased.
TEST_F(StoreMaintenanceTest, MergeIntoTheStoresOwnMemory_RefusedAndNothingLost) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const auto variablesBefore = NonVolatile();
  ASSERT_GE(variablesBefore.size(), BoardVariablesCount);
  const Bytes flashBefore = platform.Flash().Snapshot();
  VariableStore* main = gStores.MainStore;
  const Bytes imageBefore(main->Begin, main->Begin + main->Size);
  struct Case {
    const char* what;
    UINT8* image;
    UINTN size;
  } cases[] = {
      {"the main store's image", main->Begin, static_cast<UINTN>(main->Size)},
      {"a scratch buffer", gScratchPool.PoolBase, gScratchPool.PoolSize / 3},
      // Sized so that it only reaches into the image's first bytes.
      {"ending inside the main store's image", main->Begin - main->Size + 1, static_cast<UINTN>(main->Size)},
      // Never read: the end of such an image lies below its start.
      {"wrapping the address space", reinterpret_cast<UINT8*>(~std::uintptr_t{0xFFF}), 0x2000},
  };
  for (const Case& c : cases) {
    for (bool commit : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.what << (commit ? ", commit" : ""));
      EXPECT_EQ(peer.MergeIntoImageAt(c.image, c.size, commit), EFI_INVALID_PARAMETER);
      EXPECT_EQ(Bytes(main->Begin, main->Begin + main->Size), imageBefore);
      EXPECT_EQ(platform.Flash().Snapshot(), flashBefore);
    }
  }
  EXPECT_EQ(NonVolatile(), variablesBefore);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(NonVolatile(), variablesBefore);
  EXPECT_EQ(Get(u"Other", kVendorGuid).Data, Bytes{7});
  EXPECT_EQ(Get(u"PK", kGlobalGuid).Data, (Bytes{0x50, 0x4B}));
}

// A store whose areas carry an extension header has its records at 0x78; an
// image without one holds 0x18 bytes more of them than the store has room
// for. Committed, the tail would be written over the GUID table.
TEST_F(StoreMaintenanceTest, MergeWithCommit_SmallerHeaderNearlyFull_Refused) {
  Bytes flash(kFlashSize, 0xFF);
  const Bytes area = ComposeArea(kAreaSize, BoardVariables, 20);
  std::copy(area.begin(), area.end(), flash.begin());
  platform.ReplaceFlash(flash);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // Room left for the keys and boot options, and 0x10 bytes more.
  Bytes image = ComposeArea(kAreaSize, [](sim::StoreImageBuilder& b) { FillTo(b, kAreaSize - 16 - 0x180); });
  const Bytes flashBefore = platform.Flash().Snapshot();
  EXPECT_EQ(peer.MergeIntoImage(&image, true), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(platform.Flash().Snapshot(), flashBefore);
  EXPECT_EQ(Get(u"Other", kVendorGuid).Data, Bytes{7});
  EXPECT_EQ(Get(u"F0", kVendorGuid).Status, EFI_NOT_FOUND);
}

// --- MoveStore -------------------------------------------------------------------------

class MoveStoreTest : public StoreMaintenanceTest {
 public:
  // The new layout as a flash update leaves it: a main area holding the store
  // file (complete, not yet adopted), an erased backup area.
  void WriteNewLayout(std::uint64_t size = kNewAreaSize, const Compose& records = [](sim::StoreImageBuilder&) {}) {
    PutFlash(kNewMain, ComposeArea(size, records, std::nullopt, sim::kAreaComplete));
  }
  // After a refusal: the flash is as it was, and the store still writes to
  // its old areas, which a boot reads back.
  void ExpectStillInOldAreas(const Bytes& flashBefore) {
    EXPECT_EQ(platform.Flash().Snapshot(), flashBefore);
    ASSERT_EQ(Set(u"After", kVendorGuid, 0x07, {4, 2}), EFI_SUCCESS);
    const auto flash = platform.Flash().Bytes();
    EXPECT_TRUE(std::equal(flash.begin() + 2 * kAreaSize, flash.end(), flashBefore.begin() + 2 * kAreaSize));
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_EQ(Get(u"After", kVendorGuid).Data, (Bytes{4, 2}));
    EXPECT_EQ(Get(u"Timeout", kGlobalGuid).Data, (Bytes{5, 0}));
  }
};

TEST_F(MoveStoreTest, ToLargerAreas_CarriesPreservedVariablesAndTheDefaultsStillAnswer) {
  platform.Config().FirmwareVolumes.push_back(sim::DefaultsVolume(sim::BuildDefaultsFile(
      {{u"Lang", kGlobalGuid, 0x07, {'e', 'n', 'g'}}, {u"Quiet", kVendorGuid, 0x03, {1, 2, 3}}}, {})));
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Get(u"Quiet", kVendorGuid).Data, (Bytes{1, 2, 3}));  // answered by "StdDefaults"
  WriteNewLayout();
  EXPECT_EQ(peer.MoveStore(kNewMain, kNewBackup, kNewAreaSize), EFI_SUCCESS);

  EXPECT_EQ(Get(u"PK", kGlobalGuid).Data, (Bytes{0x50, 0x4B}));
  EXPECT_EQ(Get(u"Boot0001", kGlobalGuid).Data, (Bytes{1, 1}));
  EXPECT_EQ(Get(u"Timeout", kGlobalGuid).Status, EFI_NOT_FOUND);  // not preserved
  // The defaults images were not carried (the new area has none): nothing
  // may still answer from the old image's freed pages.
  EXPECT_EQ(Get(u"Quiet", kVendorGuid).Status, EFI_NOT_FOUND);
  UINT64 max = 0, remaining = 0, maxVar = 0;
  ASSERT_EQ(client.QueryVariableInfo(0x07, &max, &remaining, &maxVar).Status, EFI_SUCCESS);
  EXPECT_EQ(max, kNewAreaSize);
  ASSERT_EQ(Set(u"New", kVendorGuid, 0x07, {1}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"New", kVendorGuid).Data, Bytes{1});

  // A boot over the new layout finds all of it there.
  platform.Config().Store = {kNewMain, kNewBackup, static_cast<std::uint32_t>(kNewAreaSize), 0};
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"KEK", kGlobalGuid).Data, (Bytes{0x4B, 0x45, 0x4B}));
  EXPECT_EQ(Get(u"New", kVendorGuid).Data, Bytes{1});
}

// The new area brings its own defaults image; after the move to larger
// pages, lookups of defaulted variables answer from it, not from the old
// image's freed pages.
TEST_F(MoveStoreTest, ToLargerAreas_DefaultsImagesReopenedFromTheNewImage) {
  platform.Config().FirmwareVolumes.push_back(
      sim::DefaultsVolume(sim::BuildDefaultsFile({{u"Quiet", kVendorGuid, 0x03, {1, 2, 3}}}, {})));
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const Bytes stdImage = sim::BuildDefaultsImage({{u"Quiet", kVendorGuid, 0x03, {4, 5, 6}}});
  WriteNewLayout(kNewAreaSize, [&](sim::StoreImageBuilder& b) {
    b.Append(NvarRecord::Head(u"StdDefaults", sim::kDefaultsVariableGuid).Data(stdImage));
  });
  ASSERT_EQ(peer.MoveStore(kNewMain, kNewBackup, kNewAreaSize), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Quiet", kVendorGuid).Data, (Bytes{4, 5, 6}));
}

TEST_F(MoveStoreTest, ToLargerAreas_ScratchPoolGrowsToThreeTimesTheSize) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  WriteNewLayout();
  ASSERT_EQ(peer.MoveStore(kNewMain, kNewBackup, kNewAreaSize), EFI_SUCCESS);
  // A write that needs a compaction works: the pool holds three buffers of
  // the new size.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(Set(u"Big", kVendorGuid, 0x07, Bytes(0xF00, static_cast<UINT8>(i))), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Big", kVendorGuid).Data, Bytes(0xF00, 119));
  EXPECT_EQ(Get(u"PK", kGlobalGuid).Data, (Bytes{0x50, 0x4B}));
}

TEST_F(MoveStoreTest, Refusals_BeforeAnythingChanges) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  struct Case {
    const char* what;
    std::uint64_t main, backup, size;
    std::function<void(MoveStoreTest&)> prepare;
    EFI_STATUS expected;
  } cases[] = {
      {"size 0", kNewMain, kNewBackup, 0, nullptr, EFI_INVALID_PARAMETER},
      {"main one byte beyond the window", kBase + kFlashSize - kNewAreaSize + 1, 0, kNewAreaSize, nullptr,
       EFI_SECURITY_VIOLATION},
      {"backup one byte beyond the window", kNewMain, kBase + kFlashSize - kNewAreaSize + 1, kNewAreaSize, nullptr,
       EFI_SECURITY_VIOLATION},
      {"main below the window", kBase - 0x1000, 0, kNewAreaSize, nullptr, EFI_SECURITY_VIOLATION},
      {"main wraps", ~0ull - 0x1000, 0, kNewAreaSize, nullptr, EFI_SECURITY_VIOLATION},
      // The erased upper half of the new main area: the next compaction would
      // erase the live records below it.
      {"backup overlaps main", kNewMain, kNewMain + kNewAreaSize / 2, kNewAreaSize,
       [](MoveStoreTest& t) { t.WriteNewLayout(); }, EFI_SECURITY_VIOLATION},
      {"backup has a programmed byte", kNewMain, kNewBackup, kNewAreaSize,
       [](MoveStoreTest& t) {
         t.WriteNewLayout();
         t.PutFlash(kNewBackup + 0x5FFFF, {0xFE});
       },
       EFI_SECURITY_VIOLATION},
      {"main without the store file", kNewMain, kNewBackup, kNewAreaSize, nullptr, EFI_SECURITY_VIOLATION},
      {"main's FvLength is not the size", kNewMain, kNewBackup, kNewAreaSize,
       [](MoveStoreTest& t) { t.PutFlash(kNewMain, ComposeArea(kNewAreaSize - 0x1000, [](sim::StoreImageBuilder&) {})); },
       EFI_SECURITY_VIOLATION},
      {"main's file of another name", kNewMain, kNewBackup, kNewAreaSize,
       [](MoveStoreTest& t) {
         t.WriteNewLayout();
         t.PutFlash(kNewMain + 0x48, {0x00});
       },
       EFI_SECURITY_VIOLATION},
      {"main's file of another size", kNewMain, kNewBackup, kNewAreaSize,
       [](MoveStoreTest& t) {
         t.WriteNewLayout();
         t.PutFlash(kNewMain + 0x48 + 20, {0x00});
       },
       EFI_SECURITY_VIOLATION},
      // A compaction erases the backup area block by block; the bytes of a
      // block it shares with the main area, or with whatever lies beside it,
      // survive only if power does not fail before they are written back.
      {"areas off the block boundaries", kNewMain + 0x800, kNewBackup + 0x800, kNewAreaSize,
       [](MoveStoreTest& t) {
         t.PutFlash(kNewMain + 0x800, ComposeArea(kNewAreaSize, [](sim::StoreImageBuilder&) {}, std::nullopt,
                                                 sim::kAreaComplete));
       },
       EFI_SECURITY_VIOLATION},
      {"a size that ends inside a block the backup area shares", kNewMain, kNewMain + kNewAreaSize - 0x800,
       kNewAreaSize - 0x800, [](MoveStoreTest& t) { t.PutFlash(kNewMain, OffBlockArea(kNewAreaSize - 0x800)); },
       EFI_SECURITY_VIOLATION},
      {"main's area still being built", kNewMain, kNewBackup, kNewAreaSize,
       [](MoveStoreTest& t) {
         t.PutFlash(kNewMain, ComposeArea(kNewAreaSize, [](sim::StoreImageBuilder&) {}, std::nullopt, sim::kAreaBuilding));
       },
       EFI_SECURITY_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from the old layout alone.
    Bytes clean = platform.Flash().Snapshot();
    std::fill(clean.begin() + 2 * kAreaSize, clean.end(), 0xFF);
    platform.ReplaceFlash(clean);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    if (c.prepare) c.prepare(*this);
    const Bytes before = platform.Flash().Snapshot();
    EXPECT_EQ(peer.MoveStore(c.main, c.backup, c.size), c.expected);
    ExpectStillInOldAreas(before);
    ExpectCopiesCurrent();
  }
}

// The flash fails while the new areas are loaded: each flash operation of a
// move, once. A move that fails goes back to the old areas and the old
// content (the image moved to larger pages is given back): the store keeps
// serving and writing there, and a boot over the old layout reads it all.
TEST_F(MoveStoreTest, FlashFailsWhileTheNewAreasLoad_RolledBackToTheOldAreas) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const Bytes start = platform.Flash().Snapshot();
  std::uint64_t operations = 0;
  {
    WriteNewLayout();
    platform.Flash().ResetCounters();
    ASSERT_EQ(peer.MoveStore(kNewMain, kNewBackup, kNewAreaSize), EFI_SUCCESS);
    for (std::uint64_t c : platform.Flash().Counters().Calls) operations += c;
  }
  ASSERT_GT(operations, 2u);
  std::size_t rolledBack = 0;
  for (std::uint64_t k = 1; k <= operations; ++k) {
    SCOPED_TRACE("flash operation " + std::to_string(k) + " of the move fails");
    platform.ReplaceFlash(start);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    WriteNewLayout();
    platform.Flash().ArmFault({sim::kAllFlashOps, k, false});
    const EFI_STATUS moved = peer.MoveStore(kNewMain, kNewBackup, kNewAreaSize);
    platform.Flash().ClearFault();
    if (moved == EFI_SUCCESS) continue;
    ++rolledBack;
    EXPECT_EQ(Get(u"Timeout", kGlobalGuid).Data, (Bytes{5, 0}));
    EXPECT_EQ(Get(u"PK", kGlobalGuid).Data, (Bytes{0x50, 0x4B}));
    ASSERT_EQ(Set(u"After", kVendorGuid, 0x07, {4, 2}), EFI_SUCCESS);
    ExpectCopiesCurrent();
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_EQ(Get(u"After", kVendorGuid).Data, (Bytes{4, 2}));
    EXPECT_EQ(Get(u"Timeout", kGlobalGuid).Data, (Bytes{5, 0}));
  }
  EXPECT_GT(rolledBack, 0u);
}

TEST_F(MoveStoreTest, MemoryOnlyStore_Unsupported) {
  platform.Config().PublishNvStoreHob = false;
  platform.Config().BootTimeHalf.NvImageSize = 0x30000;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  WriteNewLayout();
  EXPECT_EQ(peer.MoveStore(kNewMain, kNewBackup, kNewAreaSize), EFI_UNSUPPORTED);
}

}  // namespace
