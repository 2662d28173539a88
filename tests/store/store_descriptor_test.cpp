// Opening store images: the descriptor's working fields, the end of the used
// space with a torn tail, and defaults images held as variable data.
#include <gtest/gtest.h>

#include "store/record_writer.h"
#include "store/store_test_support.h"

namespace {

using sim::NvarRecord;
using sim::StoreImageBuilder;
using sim::Tear;
using storetest::kVendorA;
using storetest::kVendorB;
using Bytes = std::vector<std::uint8_t>;

// Every stale value set before InitStoreDescriptor is one that opening has to overwrite, so a
// field left alone shows up as 9 or a non-null cursor. The descriptor points into the image's own
// bytes: the vector must outlive it and must not grow. Passing false for scan keeps the state as
// opening alone leaves it.
VariableStore Open(std::vector<std::uint8_t>& image, UINT32 headerSize = 0, bool scan = true) {
  VariableStore store{};
  store.Begin = image.data();
  store.Size = image.size();
  store.HeaderSize = headerSize;
  store.EnumCursor = image.data();  // stale on purpose: opening clears it
  store.GuidCount = 9;
  store.LastWriteSize = 9;
  InitStoreDescriptor(&store);
  if (scan) ScanStoreEnd(&store);
  return store;
}

TEST(InitStoreDescriptor, HeaderAndImage_DeriveFirstRecordGuidTableAndClearState) {
  StoreImageBuilder image(1024);
  image.Header(Bytes(72, 0)).Append(NvarRecord::Head(u"A", kVendorA));
  VariableStore store = Open(image.Image(), 72, false);
  // With a 72-byte header the first record starts at offset 72, and slot 0 of the GUID table fills
  // the last 16 bytes, from 1008. UsedEnd is still the image end, since only the scan narrows it.
  EXPECT_EQ(store.FirstRecord, image.Data() + 72);
  EXPECT_EQ(store.GuidTableTop, image.Data() + 1024 - 16);
  EXPECT_EQ(store.UsedEnd, image.Data() + 1024);
  EXPECT_EQ(store.EnumCursor, nullptr);
  EXPECT_EQ(store.GuidCount, 0);
  EXPECT_EQ(store.LastWriteSize, 0);
}

TEST(InitStoreDescriptor, LeadingDeletedAndContinuation_FirstRecordIsFirstLiveHead) {
  StoreImageBuilder image(1024);
  image.Append(NvarRecord::Head(u"Old", kVendorA).Deleted());
  // This link belongs to no chain and has no name, so it cannot serve as the first record any more
  // than the deleted head before it.
  image.Append(NvarRecord::Link().Data({1}));
  std::size_t live = image.Append(NvarRecord::Head(u"Live", kVendorA));
  VariableStore store = Open(image.Image(), 0, false);
  EXPECT_EQ(store.FirstRecord, image.Data() + live);
}

// Erased space, or a torn first record with nothing behind it, is an empty
// store; a torn first record with a valid one behind it costs only itself.
TEST(InitStoreDescriptor, ErasedOrTornFirstRecord_EmptyUnlessAValidRecordFollows) {
  StoreImageBuilder erased(1024);
  VariableStore empty = Open(erased.Image(), 16);
  EXPECT_EQ(empty.UsedEnd, erased.Data() + 16);
  EXPECT_EQ(empty.FirstRecord, erased.Data() + 16);

  StoreImageBuilder tornAlone(1024);
  tornAlone.Append(NvarRecord::Head(u"Torn", kVendorA), Tear::SignatureErased());
  VariableStore alone = Open(tornAlone.Image());
  EXPECT_EQ(alone.UsedEnd, tornAlone.Data());
  EXPECT_EQ(alone.GuidCount, 0);

  StoreImageBuilder torn(1024);
  torn.Append(NvarRecord::Head(u"Torn", kVendorA), Tear::SignatureErased());
  const std::size_t valid = torn.Append(NvarRecord::Head(u"Valid", kVendorA));
  VariableStore store = Open(torn.Image());
  EXPECT_EQ(store.FirstRecord, torn.Data() + valid);
  EXPECT_EQ(store.UsedEnd, torn.Data() + torn.Cursor());
}

TEST(InitStoreDescriptor, EveryRecordDeleted_KeepsFirstRecordAndScanSettlesUsedEnd) {
  StoreImageBuilder image(1024);
  image.Append(NvarRecord::Head(u"A", kVendorA).Deleted());
  image.Append(NvarRecord::Head(u"B", kVendorA).Deleted());
  VariableStore store = Open(image.Image(), 0, false);
  // Without a live head to move to, FirstRecord stays at the start. UsedEnd therefore needs the
  // scan, which steps over both deleted records to the append cursor.
  EXPECT_EQ(store.FirstRecord, image.Data());
  EXPECT_EQ(store.UsedEnd, image.Data() + 1024);
  ScanStoreEnd(&store);
  EXPECT_EQ(store.UsedEnd, image.Data() + image.Cursor());
}

TEST(ScanStoreEnd, ValidRecords_UsedEndBehindLastAndGuidCountFromLargestIndex) {
  StoreImageBuilder image(1024);
  image.Append(NvarRecord::Head(u"A", 1));
  image.Append(NvarRecord::Head(u"B", 4).Deleted());  // deleted records count
  image.Append(NvarRecord::Head(u"C", kVendorA));
  std::size_t last = image.Append(NvarRecord::Link().Data({1, 2, 3}));
  VariableStore store = Open(image.Image());
  EXPECT_EQ(store.UsedEnd, image.Data() + image.Cursor());
  // The count is the largest index plus one, so index 4 gives 5 although indexes 0, 2 and 3 are
  // not used. LastWriteSize covers just the last record: 10 header bytes and 3 data bytes make 13.
  EXPECT_EQ(store.GuidCount, 5);
  EXPECT_EQ(store.LastWriteSize, image.Cursor() - last);
}

TEST(ScanStoreEnd, OnlyInlineGuids_GuidCountIsOne) {
  StoreImageBuilder image(1024);
  image.Append(NvarRecord::Head(u"A", kVendorA));
  VariableStore store = Open(image.Image());
  // Inline GUIDs name no table slot, yet a store with records still counts one.
  EXPECT_EQ(store.GuidCount, 1);
}

// The last record is an update whose link a power cut tore: Next of the
// chain's end holds the true offset plus one more bit. No link reaches the
// record, and a later record may come to lie where the torn link points, so
// the record stays behind UsedEnd (the tail reads dirty, and the next write
// compacts), however often the store is scanned; the torn link, pointing
// past UsedEnd, is not followed. A link never programmed at all is harmless:
// the record is stepped over and the chain's end can still take a link.
TEST(ScanStoreEnd, LastRecordAContinuationOfATornLink_LeftBehindUsedEnd) {
  struct Case {
    const char* What;
    std::uint32_t ExtraBits;  // added to the true offset; the last-link mark when ~0
    bool LeftOut;
    std::uint8_t Data;  // the chain's current data
  } cases[] = {
      {"the link landed", 0, false, 3},
      {"one bit of the link left erased", 0x40, true, 1},
      {"the link never programmed", ~0u, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const NvarRecord x = NvarRecord::Head(u"X", kVendorA).Data({1});
    const NvarRecord y = NvarRecord::Head(u"Y", kVendorA).Data({2});
    const auto offset = static_cast<std::uint32_t>(x.Length() + y.Length());
    ASSERT_EQ(offset & 0x40, 0u);  // a bit the true offset leaves erased
    StoreImageBuilder image(1024);
    image.Append(NvarRecord(x).RawNext(c.ExtraBits == ~0u ? 0xFFFFFF : offset + c.ExtraBits));
    image.Append(y);
    const std::size_t link = image.Append(NvarRecord::Link().Data({3}));
    VariableStore store = Open(image.Image());
    for (int scan = 0; scan < 2; ++scan) {
      SCOPED_TRACE(scan == 0 ? "first scan" : "scanned again");
      EXPECT_EQ(store.UsedEnd, image.Data() + (c.LeftOut ? link : image.Cursor()));
      EXPECT_EQ(StoreTailIsClean(&store), !c.LeftOut);
      UINTN size = 0;
      const UINT8* data = LocateData(image.Data(), 2, &store, &size);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(*data, c.Data);
      ScanStoreEnd(&store);
    }
  }
}

struct TornTailCase {
  const char* What;
  Tear TailTear;
  // Tells whether the used end lies behind the torn record or in front of it. Skipping needs a
  // readable Size, which a tear after 4 bytes leaves erased.
  bool Skipped;
};

TEST(ScanStoreEnd, TornTail_OneTornRecordOfFittingSizeIsSkipped) {
  const std::vector<TornTailCase> cases = {
      {"write stopped after the Size field", Tear::AfterSize(), true},
      {"signature not yet written", Tear::SignatureErased(), true},
      {"only the erased signature reached flash", Tear::Prefix(4), false},
  };
  for (const TornTailCase& c : cases) {
    SCOPED_TRACE(c.What);
    StoreImageBuilder image(1024);
    image.Append(NvarRecord::Head(u"A", kVendorA).Data({1}));
    std::size_t lastSize = image.Cursor();
    NvarRecord torn = NvarRecord::Head(u"Torn", kVendorA).Data({1, 2, 3, 4});
    std::size_t tornAt = image.Append(torn, c.TailTear);
    image.Append(torn, Tear::AfterSize());  // a second torn record is not skipped
    VariableStore store = Open(image.Image());
    // Record A takes 10 + 16 + 2 + 1 = 29 bytes and the torn one 10 + 16 + 5 + 4 = 35. A skipped
    // tail thus ends at 64, otherwise at 29.
    const std::size_t expectedEnd = c.Skipped ? tornAt + torn.Length() : tornAt;
    EXPECT_EQ(store.UsedEnd, image.Data() + expectedEnd);
    // A skipped torn record is added to the size of the valid record before it, so the last write
    // spans both: 64 bytes instead of 29.
    EXPECT_EQ(store.LastWriteSize, c.Skipped ? lastSize + torn.Length() : lastSize);
  }
}

TEST(ScanStoreEnd, TornSizeReachingIntoGuidTable_IsNotSkipped) {
  StoreImageBuilder image(256);
  image.Append(NvarRecord::Head(u"A", 2));  // GuidCount 3: 48 bytes of table below the top slot
  std::size_t end = image.Cursor();
  // Record A is 13 bytes long, so the claimed size is 256 - 16 - 48 - 13 + 1 = 180 and would end
  // at 193, one byte inside the table that starts at 192. RawSize changes only the Size field, not
  // the bytes composed.
  image.Append(NvarRecord::Link().Data({1}).RawSize(static_cast<std::uint16_t>(256 - 16 - 48 - end + 1)),
               Tear::AfterSize());
  VariableStore store = Open(image.Image());
  EXPECT_EQ(store.UsedEnd, image.Data() + end);

  StoreImageBuilder fits(256);
  fits.Append(NvarRecord::Head(u"A", 2));
  // One byte less, 179, ends exactly at 192 and is accepted, which pins the limit from both sides.
  fits.Append(NvarRecord::Link().Data({1}).RawSize(static_cast<std::uint16_t>(256 - 16 - 48 - end)),
              Tear::AfterSize());
  VariableStore fitting = Open(fits.Image());
  EXPECT_EQ(fitting.UsedEnd, fits.Data() + 256 - 16 - 48);
}

// --- OpenDefaultsStore --------------------------------------------------------

StoreImageBuilder DefaultsImage(std::uint8_t value) {
  StoreImageBuilder image(256);
  // Setup names its GUID by index 0, so it can only be matched through this image's own table, not
  // through that of the store holding it.
  image.PutGuid(0, kVendorB);
  image.Append(NvarRecord::Head(u"Setup", 0).Data({value}).Checksum());
  return image;
}

TEST(OpenDefaultsStore, ImageInVariableData_DescribesTheDataAsReadOnlyStore) {
  StoreImageBuilder defaults = DefaultsImage(7);
  StoreImageBuilder main(2048);
  main.Append(NvarRecord::Head(u"Unrelated", kVendorA).Data({1}));
  std::size_t head = main.Append(NvarRecord::Head(u"StdDefaults", sim::kDefaultsVariableGuid).Data(defaults.Image()));
  VariableStore source = Open(main.Image());

  VariableStore out{};
  out.Interface = reinterpret_cast<FlashInterface*>(&out);  // must be cleared
  ASSERT_EQ(OpenDefaultsStore(StdDefaultsName, &source, &out), &out);
  // The embedded image starts 38 bytes into the record, behind the header, the inline GUID and the
  // name with its terminator. The descriptor refers to these bytes in place, so the outer image
  // must stay alive and unmoved.
  UINT8* data = main.Data() + head + 10 + 16 + 12;  // one-byte name of 11 characters
  EXPECT_EQ(out.Begin, data);
  EXPECT_EQ(out.Size, 256u);
  EXPECT_EQ(out.StoreFlags, 7);
  EXPECT_EQ(out.HeaderSize, 0u);
  EXPECT_EQ(out.Interface, nullptr);
  EXPECT_EQ(out.FirstRecord, data);
  EXPECT_EQ(out.GuidTableTop, data + 256 - 16);
  UINTN nameSize = 0;
  // The lookup resolves index 0 in the table at the end of the embedded data, and Setup is the
  // first record there, so the result equals the start of the data.
  EXPECT_EQ(FindInStore(u"Setup", &kVendorB, &nameSize, &out), data);
}

TEST(OpenDefaultsStore, UpdatedThroughChain_OpensTheLastLinkData) {
  StoreImageBuilder first = DefaultsImage(1);
  StoreImageBuilder second = DefaultsImage(2);
  StoreImageBuilder main(2048);
  std::size_t head = main.Append(NvarRecord::Head(u"MfgDefaults", sim::kDefaultsVariableGuid).Data(first.Image()));
  std::size_t link = main.AppendLink(head, NvarRecord::Link().Data(second.Image()));
  VariableStore source = Open(main.Image());
  VariableStore out{};
  ASSERT_NE(OpenDefaultsStore(MfgDefaultsName, &source, &out), nullptr);
  // A link has neither GUID nor name, so its data starts right behind the 10-byte header.
  EXPECT_EQ(out.Begin, main.Data() + link + 10);
}

TEST(OpenDefaultsStore, MissingWrongGuidOrDeleted_ReturnsNull) {
  StoreImageBuilder defaults = DefaultsImage(1);
  StoreImageBuilder main(2048);
  // Both records carry a well-formed defaults image, so the vendor GUID here and the deletion
  // below are the only grounds for rejecting them.
  main.Append(NvarRecord::Head(u"StdDefaults", kVendorA).Data(defaults.Image()));
  main.Append(NvarRecord::Head(u"MfgDefaults", sim::kDefaultsVariableGuid).Data(defaults.Image()).Deleted());
  VariableStore source = Open(main.Image());
  VariableStore out{};
  EXPECT_EQ(OpenDefaultsStore(StdDefaultsName, &source, &out), nullptr);
  EXPECT_EQ(OpenDefaultsStore(MfgDefaultsName, &source, &out), nullptr);
  EXPECT_EQ(OpenDefaultsStore(nullptr, &source, &out), nullptr);
}

}  // namespace
