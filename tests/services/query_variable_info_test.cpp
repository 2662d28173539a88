// QueryVariableInfo: the attribute rules, the choice of store, the space of
// the compacted copy (deleted and superseded records do not count, the GUID
// table and one more slot do), the clamping of the largest variable size,
// and that the store is never written and the scratch buffers come back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "startup/driver_state.h"
#include "core/smm_environment.h"
#include "flash/flash_interface.h"
#include "flash/scratch_pool.h"
#include "services/query_variable_info.h"
#include "sim/platform.h"
#include "sim/flash/store_image_builder.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"
#include "support/memory_store.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::NvarRecord;
using sim::StoreImageBuilder;

constexpr EFI_GUID kVendor = MakeGuid("3C9F5A21-8E47-4B6D-A0C3-5D2E7F1B9A64");
// Entry builds the pool from three blocks of this size and the exhaustion test acquires blocks of
// the same size, so both depend on this value. At 0x20000 a block is twice as large as the 64 KiB
// images used here.
constexpr UINT32 kScratchEach = 0x20000;
// Placed in the outputs before a call, so a refusal that writes to one of them shows as a changed
// value.
constexpr UINT64 kUntouched = 0x5A5A5A5A5A5A5A5AULL;

EFI_STATUS EFIAPI Entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  EFI_STATUS status = InitSmmEnvironment(image, st);
  if (EFI_ERROR(status)) return status;
  MarkInSmm();
  // One compacted copy takes three buffers, so this pool has none to spare: holding a single one
  // elsewhere is enough to make the copy fail.
  UINT8* pool = AllocateSmramPages(3 * kScratchEach);
  if (pool == nullptr) return EFI_OUT_OF_RESOURCES;
  SetScratchPool(pool, 3 * kScratchEach);
  return EFI_SUCCESS;
}

// The defaults differ from what a successful query gives, so a status or size that was not set
// cannot pass for an answer.
struct Answer {
  EFI_STATUS Status = EFI_NOT_STARTED;
  UINT64 MaximumStorage = kUntouched;
  UINT64 Remaining = kUntouched;
  UINT64 MaximumVariableSize = kUntouched;
};

class QueryVariableInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(platform.Boot({Entry, ResetDriverState}), EFI_SUCCESS); }
  void TearDown() override {
    // Checked before the driver state is reset, so an access fault during the test body fails that
    // test.
    EXPECT_TRUE(platform.MemoryFaults().empty());
    ResetDriverState();
  }

  // The image as a store of the table, in SMRAM pages.
  VariableStore* Install(const Bytes& image, UINT8 flags) {
    VariableStore* store = store_model::InstallMemoryStore(image, flags);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a pointer.
    EXPECT_NE(store, nullptr);
    return store;
  }
  void InstallMain(const Bytes& image) { gStores.MainStore = Install(image, StoreNonVolatile); }
  void InstallVolatile(const Bytes& image) { gStores.VolatileStore = Install(image, 0); }

  // Hands the prefilled fields to the service as its three outputs; what a refused call leaves
  // alone still reads kUntouched afterwards.
  static Answer Query(UINT32 attributes) {
    Answer a;
    a.Status = QueryVariableInfoService(attributes, &a.MaximumStorage, &a.Remaining, &a.MaximumVariableSize);
    return a;
  }
  // Copies the whole store and not just the used part, so a stray write into the erased space
  // behind the records is seen too.
  static Bytes Snapshot(const VariableStore* store) { return Bytes(store->Begin, store->Begin + store->Size); }

  sim::Platform platform;
};

// The two stores differ in size, so MaximumStorage tells which one answered. The rows show the
// rule: bit 0x02 is required, a bit from 0x80 up is refused, and bit 0x01 then chooses the main
// store over the volatile one. The remaining bits do not affect the choice, as 0x7F and 0x1A show.
TEST_F(QueryVariableInfoTest, Attributes_RefusedOrAnsweredFromTheStoreTheySelect) {
  InstallMain(Bytes(0x8000, 0xFF));
  InstallVolatile(Bytes(0x10000, 0xFF));
  enum Store { None, Main, Volatile };
  struct Row {
    UINT32 Attributes;
    Store Answers;
  };
  const Row rows[] = {
      {0x0, None},      {0x1, None},      {0x3, Main},      {0x7, Main},  {0x2, Volatile},
      {0x6, Volatile},  {0x4, None},      {0x5, None},      {0x80, None}, {0x83, None},
      {0xFFFFFFFF, None}, {0xB, Main},    {0x23, Main},     {0x7F, Main}, {0x42, Volatile},
      {0x1A, Volatile},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("attributes 0x" + std::to_string(row.Attributes));
    const Answer a = Query(row.Attributes);
    switch (row.Answers) {
      case None:
        EXPECT_EQ(a.Status, EFI_INVALID_PARAMETER);
        // A refusal must leave the three outputs as the caller had them.
        EXPECT_EQ(a.MaximumStorage, kUntouched);
        EXPECT_EQ(a.Remaining, kUntouched);
        EXPECT_EQ(a.MaximumVariableSize, kUntouched);
        break;
      case Main:
        EXPECT_EQ(a.Status, EFI_SUCCESS);
        EXPECT_EQ(a.MaximumStorage, 0x8000u);
        // An empty store still gives up 16 bytes for one GUID slot: 32768 - 16 = 32752 here, 65536
        // - 16 = 65520 for the volatile store.
        EXPECT_EQ(a.Remaining, 0x8000u - 16);
        break;
      case Volatile:
        EXPECT_EQ(a.Status, EFI_SUCCESS);
        EXPECT_EQ(a.MaximumStorage, 0x10000u);
        EXPECT_EQ(a.Remaining, 0x10000u - 16);
        break;
    }
  }
}

// The main store is not installed, so 0x3 with complete outputs would give EFI_UNSUPPORTED.
// EFI_INVALID_PARAMETER therefore also shows that the pointers are checked before the store is
// looked at.
TEST_F(QueryVariableInfoTest, AnOutputMissing_InvalidParameter) {
  InstallVolatile(Bytes(0x10000, 0xFF));
  UINT64 a = 0, b = 0, c = 0;
  EXPECT_EQ(QueryVariableInfoService(0x3, nullptr, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfoService(0x3, &a, nullptr, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfoService(0x3, &a, &b, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gScratchPool.InUse, 0u);
}

// A missing main store must not be replaced by the volatile one, and must not keep the volatile
// one from answering.
TEST_F(QueryVariableInfoTest, SelectedStoreNotOpen_Unsupported) {
  InstallVolatile(Bytes(0x10000, 0xFF));
  EXPECT_EQ(Query(0x3).Status, EFI_UNSUPPORTED);
  EXPECT_EQ(Query(0x2).Status, EFI_SUCCESS);
}

// Remaining is 65536 - 16 = 65520. The largest variable loses a further 39 bytes: 13 for the
// smallest record around the data, 16 for a GUID slot and 10 for the header at the tail, which
// gives 65481.
TEST_F(QueryVariableInfoTest, EmptyVolatileStoreOf64KiB_WholeSizeLessOneGuidSlot) {
  InstallVolatile(Bytes(0x10000, 0xFF));
  const Answer a = Query(0x2);
  ASSERT_EQ(a.Status, EFI_SUCCESS);
  EXPECT_EQ(a.MaximumStorage, 65536u);
  EXPECT_EQ(a.Remaining, 65520u);
  EXPECT_EQ(a.MaximumVariableSize, 65481u);  // 10 + 1 + 2 record bytes, a slot, the tail header
}

// One record takes 10 + 16 + 4 + 200 = 230 bytes. Although they nearly fill the store, the answers
// must equal those of the empty store above.
TEST_F(QueryVariableInfoTest, StoreFullOfDeletedRecords_ReportsTheSpaceOfAnEmptyStore) {
  StoreImageBuilder b(0x10000);
  const NvarRecord old = NvarRecord::Head(u"Old", kVendor).Data(Bytes(200, 0x33)).Deleted();
  while (b.Cursor() + old.Length() <= 0x10000 - 64) b.Append(old);
  InstallVolatile(b.Image());
  // Proves that the scan counted the deleted records as used. The loop ends with the cursor above
  // 65472 - 230 = 65242, which is more than the 65236 required here.
  ASSERT_GT(gStores.VolatileStore->UsedEnd - gStores.VolatileStore->Begin, 0x10000 - 300);

  const Answer a = Query(0x2);
  ASSERT_EQ(a.Status, EFI_SUCCESS);
  EXPECT_EQ(a.MaximumStorage, 65536u);
  EXPECT_EQ(a.Remaining, 65520u);
  EXPECT_EQ(a.MaximumVariableSize, 65481u);  // 10 + 1 + 2 record bytes, a slot, the tail header
}

// The stale image holds a deleted version of 500 bytes and a chain whose data goes from 300 to 400
// to 10 bytes. After compaction it must cost the same as the fresh image, whose one record takes
// 10 + 16 + 4 + 10 = 40 bytes.
TEST_F(QueryVariableInfoTest, SupersededDataAndDeletedVersions_CountOnlyTheCurrentData) {
  StoreImageBuilder stale(0x10000);
  stale.Append(NvarRecord::Head(u"Var", kVendor).Data(Bytes(500, 1)).Deleted());
  const std::size_t head = stale.Append(NvarRecord::Head(u"Var", kVendor).Data(Bytes(300, 2)));
  const std::size_t link = stale.AppendLink(head, NvarRecord::Link().Data(Bytes(400, 3)));
  stale.AppendLink(link, NvarRecord::Link().Data(Bytes(10, 4)));
  StoreImageBuilder fresh(0x10000);
  fresh.Append(NvarRecord::Head(u"Var", kVendor).Data(Bytes(10, 4)));

  InstallVolatile(stale.Image());
  const Answer fromStale = Query(0x2);
  // Replaces the stale store in the table, so the second query sees only the fresh image.
  InstallVolatile(fresh.Image());
  const Answer fromFresh = Query(0x2);
  ASSERT_EQ(fromStale.Status, EFI_SUCCESS);
  ASSERT_EQ(fromFresh.Status, EFI_SUCCESS);
  EXPECT_EQ(fromStale.Remaining, fromFresh.Remaining);
  EXPECT_EQ(fromStale.MaximumVariableSize, fromFresh.MaximumVariableSize);
}

// With the GUID inline the record costs 40 bytes and only the spare slot is held back: 65536 - 40
// - 16 = 65480. With the GUID in the table the record costs 25 bytes, but a slot in use and the
// spare one are both held back: 65536 - 25 - 32 = 65479.
TEST_F(QueryVariableInfoTest, OneVariable_RecordAndEveryGuidSlotPlusOneAreNotRemaining) {
  struct Row {
    const char* What;
    bool InlineGuid;
    UINT64 Remaining;
  };
  // "Var" is stored one byte per character: 4 name bytes; 10 data bytes.
  const Row rows[] = {
      {"GUID inline: 10 + 16 + 4 + 10 bytes, no table slot", true, 65536 - 40 - 16},
      {"GUID in the table: 10 + 1 + 4 + 10 bytes, one slot", false, 65536 - 25 - 2 * 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    StoreImageBuilder b(0x10000);
    if (row.InlineGuid) {
      b.Append(NvarRecord::Head(u"Var", kVendor).Data(Bytes(10, 7)));
    } else {
      // The record below refers to its GUID by index 0, so that slot has to be filled for the
      // record to have a namespace.
      b.PutGuid(0, kVendor);
      b.Append(NvarRecord::Head(u"Var", 0).Data(Bytes(10, 7)));
    }
    InstallVolatile(b.Image());
    const Answer a = Query(0x2);
    ASSERT_EQ(a.Status, EFI_SUCCESS);
    EXPECT_EQ(a.Remaining, row.Remaining);
    // The same 39 bytes as in an empty store come off, giving 65441 and 65440.
    EXPECT_EQ(a.MaximumVariableSize, row.Remaining - 39);
  }
}

// Either authentication bit, 0x10 or 0x20, takes 43 bytes from the largest variable, 65481 - 43 =
// 65438. Remaining stays the same because the trailer belongs to the new record, not to the space
// in use.
TEST_F(QueryVariableInfoTest, AuthenticationBits_LeaveRoomForTheTrailer) {
  InstallVolatile(Bytes(0x10000, 0xFF));
  for (UINT32 attributes : {0x12u, 0x22u, 0x32u, 0x62u}) {
    const Answer a = Query(attributes);
    ASSERT_EQ(a.Status, EFI_SUCCESS);
    EXPECT_EQ(a.Remaining, 65520u);
    EXPECT_EQ(a.MaximumVariableSize, 65481u - 43u) << attributes;
  }
  EXPECT_EQ(Query(0x4A).MaximumVariableSize, 65481u);  // hardware error record and append: no trailer
}

// The upper limit is 65534 - 10 - 16 - 2 = 65506 data bytes. Remaining less 39 reaches it exactly
// at 65545 and falls one short at 65544. At the lower end 40 - 39 leaves 1 and 39 - 39 leaves 0,
// while 24 - 39 must give 0 instead of wrapping round in the unsigned type.
TEST_F(QueryVariableInfoTest, MaximumVariableSize_ClampedToTheLargestRecordAndToZero) {
  struct Row {
    std::size_t StoreSize;
    UINT64 Remaining;
    UINT64 MaximumVariableSize;
  };
  const Row rows[] = {
      {100016, 100000, 65506},  // a large store: an inline-GUID record of 0xFFFE bytes
      {65561, 65545, 65506},
      {65560, 65544, 65505},
      {56, 40, 1},
      {55, 39, 0},
      {40, 24, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("store of " + std::to_string(row.StoreSize) + " bytes");
    // Clears the store of the previous row before one of another size takes its place.
    ResetStoreTable();
    InstallMain(Bytes(row.StoreSize, 0xFF));
    const Answer a = Query(0x7);
    ASSERT_EQ(a.Status, EFI_SUCCESS);
    EXPECT_EQ(a.MaximumStorage, row.StoreSize);
    EXPECT_EQ(a.Remaining, row.Remaining);
    EXPECT_EQ(a.MaximumVariableSize, row.MaximumVariableSize);
  }
}

// Mixes what a compaction has to tell apart: a deleted record, a chain with superseded data, a
// GUID taken from the table and a GUID stored inline.
Bytes BusyImage() {
  StoreImageBuilder b(0x10000);
  b.PutGuid(0, kVendor);
  b.Append(NvarRecord::Head(u"Gone", kVendor).Data(Bytes(40, 1)).Deleted());
  const std::size_t head = b.Append(NvarRecord::Head(u"Chain", 0).Data(Bytes(30, 2)).Runtime());
  b.AppendLink(head, NvarRecord::Link().Data(Bytes(20, 3)));
  b.Append(NvarRecord::Head(u"Plain", kVendor).Data(Bytes(5, 4)));
  return b.Image();
}

TEST_F(QueryVariableInfoTest, Success_StoreUnwrittenAndScratchBuffersReturned) {
  InstallMain(BusyImage());
  const Bytes before = Snapshot(gStores.MainStore);
  // The descriptor is copied as well as the bytes, since a compaction that worked on the live
  // store could move its end of used space without touching the records.
  const VariableStore descriptor = *gStores.MainStore;
  const Answer a = Query(0x3);
  ASSERT_EQ(a.Status, EFI_SUCCESS);
  // Below the figure for an empty store, so the live records were really counted.
  EXPECT_LT(a.Remaining, 0x10000u - 16);
  EXPECT_EQ(Snapshot(gStores.MainStore), before);
  EXPECT_EQ(std::memcmp(&descriptor, gStores.MainStore, sizeof descriptor), 0);
  EXPECT_EQ(gScratchPool.InUse, 0u);
}

// Holding one, two or three buffers makes the copy fail at its third, second or first acquisition.
// In each case it must give back what it had already taken.
TEST_F(QueryVariableInfoTest, NoScratchForTheCopy_OutOfResourcesStoreUnwrittenBuffersReturned) {
  InstallMain(BusyImage());
  const Bytes before = Snapshot(gStores.MainStore);
  // The copy needs three buffers: the image, the names, one variable's data.
  for (int held = 1; held <= 3; ++held) {
    SCOPED_TRACE(std::to_string(held) + " buffers held elsewhere");
    std::vector<UINT8*> taken;
    for (int i = 0; i < held; ++i) taken.push_back(AcquireScratch(kScratchEach));
    // Taken after the test's own acquisitions, so the comparison below covers only what the query
    // took and returned.
    const UINT8 inUse = gScratchPool.InUse;
    const Answer a = Query(0x3);
    EXPECT_EQ(a.Status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(a.MaximumStorage, kUntouched);
    EXPECT_EQ(a.Remaining, kUntouched);
    EXPECT_EQ(a.MaximumVariableSize, kUntouched);
    EXPECT_EQ(gScratchPool.InUse, inUse);
    EXPECT_EQ(Snapshot(gStores.MainStore), before);
    for (UINT8* p : taken) ReleaseScratch(p);
  }
  // With the three buffers free again the same query succeeds, so the failures came from the pool
  // and left nothing behind.
  EXPECT_EQ(Query(0x3).Status, EFI_SUCCESS);
  EXPECT_EQ(gScratchPool.InUse, 0u);
}

}  // namespace
