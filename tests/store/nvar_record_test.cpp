// The record primitives on images composed byte by byte: validity, checksum,
// chains, data location, physical iteration and attributes.
#include <gtest/gtest.h>

#include <cstring>

#include <vector>

#include "store/nvar_record.h"
#include "store/store_test_support.h"
#include "uefi/attributes.h"

namespace {

using sim::NvarRecord;
using sim::StoreImageBuilder;
using sim::Tear;
using storetest::BareStore;
using storetest::kVendorA;
using Bytes = std::vector<std::uint8_t>;

// --- IsValidRecord ------------------------------------------------------------

struct ValidityCase {
  const char* What;
  NvarRecord Record;
  // Added to the record's end to place UsedEnd. A negative value cuts the record short, a positive
  // one leaves erased bytes of the image inside the used space behind it.
  long UsedEndBeyondRecord;  // UsedEnd = record end + this
  bool Valid;
};

// Builds the table behind the field rules. Cases start from a valid record and change one property
// of a copy, so a failing case points at one rule; plain itself stays unmodified because the
// setters work on NvarRecord(plain).
std::vector<ValidityCase> ValidityCases() {
  std::vector<ValidityCase> cases;
  auto add = [&](const char* what, NvarRecord r, long beyond, bool valid) {
    cases.push_back({what, std::move(r), beyond, valid});
  };
  const NvarRecord plain = NvarRecord::Head(u"Var", kVendorA).Data({1, 2});
  // The length is 32: header 10, inline GUID 16, "Var" with its terminator 4, data 2. The Next
  // cases below are placed relative to it.
  const std::uint32_t len = static_cast<std::uint32_t>(plain.Length());
  add("well-formed head", plain, 0, true);
  // 0xFF is what the byte reads in erased flash, so a record whose Flags were not programmed must
  // not count as complete.
  add("Flags 0xFF", NvarRecord(plain).RawFlags(0xFF), 0, false);
  add("signature one bit off", NvarRecord(plain).RawSignature(0x5241564F), 0, false);
  // A size of 10 is a bare header with nothing behind it. The next case, one data byte behind the
  // same header, is 11 and the smallest size accepted.
  add("Size 10", NvarRecord::Link().Data({1}).RawSize(10), 0, false);
  add("Size 11", NvarRecord::Link().Data({1}), 0, true);
  // The data length leaves room for the 10-byte header, so the total is exactly 0xFFFE, the
  // largest accepted size. One more gives 0xFFFF, which an erased Size field reads as well.
  add("Size 0xFFFE", NvarRecord::Link().Data(Bytes(0xFFFE - 10, 0x5A)), 0, true);
  add("Size 0xFFFF", NvarRecord::Link().Data(Bytes(0xFFFF - 10, 0x5A)), 0, false);
  // UsedEnd is 31 here while the record needs 32 bytes, so its last byte lies outside the used
  // space.
  add("Size one past UsedEnd", plain, -1, false);
  // Next is written after the signature and may be torn: it never makes a
  // complete record invalid (LastOfChain ends the chain there instead).
  add("Next smaller than Size", NvarRecord(plain).RawNext(len - 1), 64, true);
  add("Next equal to Size", NvarRecord(plain).RawNext(len), 64, true);
  // With UsedEnd 20 bytes behind the record, both are at 52. The case after this one uses 53,
  // which no record can start at, and the record still has to be valid.
  add("Next exactly at UsedEnd", NvarRecord(plain).RawNext(len + 20), 20, true);
  add("Next one past UsedEnd", NvarRecord(plain).RawNext(len + 21), 20, true);
  add("live, correct checksum", NvarRecord(plain).Checksum(true), 0, true);
  add("live, wrong checksum", NvarRecord(plain).Checksum(false), 0, false);
  // The same wrong checksum fails a live record in the case above and is ignored here, so the
  // checksum decides only while the record is live.
  add("deleted, wrong checksum", NvarRecord(plain).Checksum(false).Deleted(), 0, true);
  return cases;
}

TEST(IsValidRecord, Table_DecidesEachFieldRule) {
  for (const ValidityCase& c : ValidityCases()) {
    SCOPED_TRACE(c.What);
    // The 128 spare bytes keep UsedEnd inside the buffer for the largest distance in the table,
    // 64.
    StoreImageBuilder image(c.Record.Length() + 128);
    image.Append(c.Record);
    VariableStore store = BareStore(image.Image(), static_cast<std::size_t>(static_cast<long>(image.Cursor()) +
                                                                            c.UsedEndBeyondRecord));
    EXPECT_EQ(IsValidRecord(image.Data(), &store), c.Valid);
  }
}

// The second record is complete in the image, and UsedEnd is set to its first byte. Its position
// alone makes it invalid, so the test fails if the check looks only at the record's bytes.
TEST(IsValidRecord, RecordAtUsedEndOrMissing_IsNotValid) {
  StoreImageBuilder image(128);
  image.Append(NvarRecord::Head(u"A", kVendorA));
  std::size_t second = image.Append(NvarRecord::Head(u"B", kVendorA));
  VariableStore store = BareStore(image.Image(), second);
  EXPECT_TRUE(IsValidRecord(image.Data(), &store));
  EXPECT_FALSE(IsValidRecord(image.Data() + second, &store));
  EXPECT_FALSE(IsValidRecord(nullptr, &store));
  EXPECT_FALSE(IsValidRecord(image.Data(), nullptr));
}

// Zero covers three situations: no trailer, a trailer without a checksum, and a checksum that adds
// up. A caller can therefore treat nonzero as damage without asking first whether a checksum
// exists.
TEST(RecordChecksum, ZeroWhenCorrectOrNotApplicable) {
  // Bytes() returns a temporary whose storage lasts until the end of the full expression, so the
  // pointer may be used inside this call but must not be kept.
  EXPECT_EQ(RecordChecksum(NvarRecord::Head(u"A", 0).Data({7}).Bytes().data()), 0);
  EXPECT_EQ(RecordChecksum(NvarRecord::Head(u"A", 0).Data({7}).Trailer({}).Bytes().data()), 0);
  EXPECT_EQ(RecordChecksum(NvarRecord::Head(u"A", 0).Data({7}).Checksum().Bytes().data()), 0);
  EXPECT_NE(RecordChecksum(NvarRecord::Head(u"A", 0).Data({7}).Checksum(false).Bytes().data()), 0);
}

// --- Chains and data ----------------------------------------------------------

struct Chain {
  StoreImageBuilder Image{1024};
  // Offset of the chain's first record in Image. Tests keep offsets and turn them into addresses
  // with At().
  std::size_t Head = 0;
  std::vector<std::size_t> Links;
  VariableStore Store{};
  // Takes the builder's cursor as UsedEnd, so it has to run after the last append; a record
  // appended later would lie outside the used space.
  void Open() { Store = BareStore(Image.Image(), Image.Cursor()); }
  UINT8* At(std::size_t offset) { return Image.Data() + offset; }
};

// The unrelated record between head and first link shows that the chain is followed through Next
// and not by taking the neighbouring record. Data comes from the last link alone: the result is
// {3}, not a concatenation of the links.
TEST(LastOfChain, ThreeLinks_ReturnsLastAndLocateDataGivesItsData) {
  Chain c;
  c.Head = c.Image.Append(NvarRecord::Head(u"Boot", kVendorA).Data({1, 1}));
  c.Image.Append(NvarRecord::Head(u"Other", kVendorA).Data({9}));
  std::size_t l1 = c.Image.AppendLink(c.Head, NvarRecord::Link().Data({2, 2, 2}));
  std::size_t l2 = c.Image.AppendLink(l1, NvarRecord::Link().Data({3}));
  c.Open();
  EXPECT_EQ(LastOfChain(c.At(c.Head), &c.Store), c.At(l2));
  UINTN size = 0;
  // The name size counts the terminator: "Boot" takes 5 bytes. It matters when the data sits in
  // the head, where the name has to be skipped.
  UINT8* data = LocateData(c.At(c.Head), 5, &c.Store, &size);
  // A continuation has neither GUID nor name, so its data starts directly behind the 10-byte
  // header.
  EXPECT_EQ(data, c.At(l2) + 10);
  EXPECT_EQ(size, 1u);
}

// The torn link is reached through Next but has no signature, so it is not a valid record and the
// walk stops one link earlier. A cut during an update thus leaves the previous value readable.
TEST(LastOfChain, ChainWithTornLastLink_ReturnsPreviousLinkAndItsData) {
  Chain c;
  c.Head = c.Image.Append(NvarRecord::Head(u"Boot", kVendorA).Data({1, 1}));
  std::size_t l1 = c.Image.AppendLink(c.Head, NvarRecord::Link().Data({2, 2, 2}));
  c.Image.AppendLink(l1, NvarRecord::Link().Data({3}), Tear::SignatureErased());
  c.Open();
  EXPECT_EQ(LastOfChain(c.At(c.Head), &c.Store), c.At(l1));
  UINTN size = 0;
  ASSERT_EQ(LocateData(c.At(c.Head), 5, &c.Store, &size), c.At(l1) + 10);
  EXPECT_EQ(size, 3u);
}

// Here the chain falls back to the head itself, so the data has to be located behind GUID and name
// although a Next is set.
TEST(LastOfChain, SecondLinkTorn_LeavesHeadCurrent) {
  Chain c;
  c.Head = c.Image.Append(NvarRecord::Head(u"Boot", kVendorA).Data({1, 1}));
  c.Image.AppendLink(c.Head, NvarRecord::Link().Data({2}), Tear::SignatureErased());
  c.Open();
  EXPECT_EQ(LastOfChain(c.At(c.Head), &c.Store), c.At(c.Head));
  UINTN size = 0;
  UINT8* data = LocateData(c.At(c.Head), 5, &c.Store, &size);
  EXPECT_EQ(Bytes(data, data + size), (Bytes{1, 1}));
}

// Next equals the head's own length, 32, and the used space ends there too. The bound is
// exclusive: no record can start at UsedEnd, so the head is the end of its chain.
TEST(LastOfChain, NextExactlyAtUsedEnd_ReturnsThatRecord) {
  Chain c;
  NvarRecord head = NvarRecord::Head(u"Boot", kVendorA).Data({1});
  c.Head = c.Image.Append(head.RawNext(static_cast<std::uint32_t>(head.Length())));
  c.Open();
  ASSERT_TRUE(IsValidRecord(c.At(c.Head), &c.Store));
  EXPECT_EQ(LastOfChain(c.At(c.Head), &c.Store), c.At(c.Head));
}

TEST(LastOfChain, TornLinkBytes_EndTheChainAtTheRecordHoldingThem) {
  // A cut while the three link bytes of the last link were programmed leaves
  // them between erased and the new record's offset: out of range, inside
  // the new record, or onto a head record. The old data stays current and
  // the record stays valid.
  struct Case {
    const char* What;
    // The values of the last two cases are placeholders, replaced in the loop once the record
    // offsets are known.
    std::uint32_t Next;  // 0: point at the head record "Other"
  } cases[] = {{"below its own size", 5}, {"past UsedEnd", 0xFFF0FF}, {"inside the new link", 0}, {"onto a head", 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.What);
    Chain c;
    c.Head = c.Image.Append(NvarRecord::Head(u"Boot", kVendorA).Data({1, 1}));
    std::size_t l1 = c.Image.AppendLink(c.Head, NvarRecord::Link().Data({2, 2, 2}));
    std::size_t other = c.Image.Append(NvarRecord::Head(u"Other", kVendorA).Data({9}));
    // Appended without linking, so the record is complete while nothing points to it yet. Its data
    // must not appear in the result.
    std::size_t l2 = c.Image.Append(NvarRecord::Link().Data({3, 3, 3, 3}));
    std::uint32_t next = k.Next;
    // Next is relative to the record that holds it. The first link is 13 bytes and "Other" 33, so
    // the new link starts 46 behind and this value is 49, inside its header.
    if (std::strcmp(k.What, "inside the new link") == 0) next = static_cast<std::uint32_t>(l2 + 3 - l1);
    // This offset is 13 and lands on a valid record. It still has to end the chain, because a head
    // record belongs to another variable.
    if (std::strcmp(k.What, "onto a head") == 0) next = static_cast<std::uint32_t>(other - l1);
    c.Image.SetNext(l1, next);
    c.Open();
    EXPECT_TRUE(IsValidRecord(c.At(l1), &c.Store));
    EXPECT_EQ(LastOfChain(c.At(c.Head), &c.Store), c.At(l1));
    UINTN size = 0;
    UINT8* data = LocateData(c.At(c.Head), 5, &c.Store, &size);
    EXPECT_EQ(Bytes(data, data + size), (Bytes{2, 2, 2}));
  }
  // A torn link on the store's first record keeps the whole store readable.
  Chain first;
  first.Head = first.Image.Append(NvarRecord::Head(u"Boot", kVendorA).Data({1}));
  first.Image.Append(NvarRecord::Head(u"Kept", kVendorA).Data({4}));
  // The value reaches far past the 1024-byte image. Were it to invalidate the head, the walk over
  // the store would lose its live first record.
  first.Image.SetNext(first.Head, 0xF0F0F0);
  first.Open();
  EXPECT_EQ(FirstLiveRecord(&first.Store), first.At(first.Head));
  EXPECT_NE(NextLiveRecord(first.At(first.Head), &first.Store), nullptr);
}

// Without a valid head there is no older value to fall back to, so both functions return null. The
// size pointer may be null as well.
TEST(LastOfChain, InvalidHead_ReturnsNull) {
  Chain c;
  c.Head = c.Image.Append(NvarRecord::Head(u"Boot", kVendorA), Tear::SignatureErased());
  c.Open();
  EXPECT_EQ(LastOfChain(c.At(c.Head), &c.Store), nullptr);
  EXPECT_EQ(LocateData(c.At(c.Head), 5, &c.Store, nullptr), nullptr);
}

struct DataCase {
  const char* What;
  NvarRecord Record;
  // Counted from the start of the record. Data begins at 26 behind an inline GUID (10 + 16) or at
  // 11 behind an index byte, plus the stored name: "Ab" with terminator is 3 bytes, or 6 in UCS-2.
  std::size_t ExpectedOffset;
  std::size_t ExpectedSize;
};

TEST(LocateData, Table_FindsDataBehindNameAndBeforeTrailer) {
  std::array<std::uint8_t, 32> hash{};
  const std::vector<DataCase> cases = {
      {"inline GUID, UCS-2", NvarRecord::Head(u"Ab", kVendorA).Ucs2().Data({1, 2, 3}), 26 + 6, 3},
      {"inline GUID, one byte", NvarRecord::Head(u"Ab", kVendorA).Data({1, 2, 3}), 26 + 3, 3},
      {"GUID index, one byte", NvarRecord::Head(u"Ab", 0).Data({1, 2, 3}), 11 + 3, 3},
      {"UCS-2 forced, GUID index", NvarRecord::Head(u"Ab", 0).Ucs2().Data({1}), 11 + 6, 1},
      {"no data", NvarRecord::Head(u"Ab", 0), 14, 0},
      {"checksummed trailer", NvarRecord::Head(u"Ab", 0).Data({1, 2}).Checksum(), 14, 2},
      {"authenticated head trailer", NvarRecord::Head(u"Ab", 0).Data({1, 2}).AuthHeadTrailer(0x20, 1, hash), 14, 2},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.What);
    StoreImageBuilder image(256);
    image.Append(c.Record);
    VariableStore store = BareStore(image.Image(), image.Cursor());
    // Starts at a value that is no expected size, so the empty-data case fails if the function
    // returns without writing 0.
    UINTN size = 99;
    // For the record without data the result is still a pointer, to the byte behind the name at
    // offset 14, and not null.
    EXPECT_EQ(LocateData(image.Data(), c.Record.NameSize(), &store, &size), image.Data() + c.ExpectedOffset);
    EXPECT_EQ(size, c.ExpectedSize);
  }
}

// A trailer size of 512 exceeds the whole record. Validity does not depend on it, as the assertion
// shows, so LocateData has to check the trailer itself before subtracting it from the data.
TEST(LocateData, TrailerSizeReachingIntoHeader_ReturnsNull) {
  sim::NvarTrailerFields bad;
  bad.SizeField = 0x200;
  StoreImageBuilder image(256);
  image.Append(NvarRecord::Head(u"Ab", 0).Data({1, 2}).Trailer(bad));
  VariableStore store = BareStore(image.Image(), image.Cursor());
  ASSERT_TRUE(IsValidRecord(image.Data(), &store));
  EXPECT_EQ(LocateData(image.Data(), 3, &store, nullptr), nullptr);
}

// The trailer may take every byte behind the 10-byte header, and not one
// byte of the header: a TrailerSize one larger would read TrailerFlags (the
// auth bits among them) from the header's Flags byte.
TEST(RecordTrailer, TrailerSizeBand_UpToTheHeaderEndAndNotOneByteInto) {
  struct BandCase {
    const char* What;
    // Distance of the claimed trailer start from the end of the header: 0 starts it right behind
    // the header, 1 on the Flags byte, 10 on the first byte of the signature.
    int FromHeaderEnd;  // TrailerSize - (Size - 10)
    bool Locatable;
  } cases[] = {
      {"the whole record behind the header", 0, true},
      {"one byte into the header (its Flags)", 1, false},
      {"the whole record, header included", 10, false},
      {"past the record", 11, false},
  };
  for (const BandCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Built once only to learn the record's length, which the size field under test is computed
    // from. Changing the field's value must not change the length, which the assertion below
    // checks.
    NvarRecord shape = NvarRecord::Head(u"Ab", 0).Data({1, 2}).Trailer(sim::NvarTrailerFields{});
    const auto size = static_cast<int>(shape.Bytes().size());
    sim::NvarTrailerFields fields;
    fields.SizeField = static_cast<std::uint16_t>(size - static_cast<int>(NvarHeaderSize) + c.FromHeaderEnd);
    Bytes record = NvarRecord::Head(u"Ab", 0).Data({1, 2}).Trailer(fields).Bytes();
    ASSERT_EQ(static_cast<int>(record.size()), size);
    // A rejected trailer reports size 0 instead of the stored value, so callers subtracting it
    // treat the record as one without a trailer.
    EXPECT_EQ(RecordTrailerSize(record.data()), c.Locatable ? *fields.SizeField : 0);
    EXPECT_EQ(RecordTrailer(record.data()) != nullptr, c.Locatable);
  }
}

// --- Iteration ----------------------------------------------------------------

TEST(NextRecord, TornRecordBetweenTwoValid_StepsOverIt) {
  StoreImageBuilder image(512);
  std::size_t first = image.Append(NvarRecord::Head(u"One", kVendorA).Data({1}));
  image.Append(NvarRecord::Head(u"Torn", kVendorA).Data({2, 2}), Tear::AfterSize());
  std::size_t third = image.Append(NvarRecord::Head(u"Three", kVendorA).Data({3}));
  VariableStore store = BareStore(image.Image(), image.Cursor());
  // The torn record still has a readable Size, and that is enough to step over it to the third
  // one.
  EXPECT_EQ(NextRecord(image.Data() + first, &store), image.Data() + third);
  EXPECT_EQ(NextRecord(image.Data() + third, &store), nullptr);
}

// The walk may also start on an invalid record: its Size is used to step on although the signature
// is erased.
TEST(NextRecord, InvalidStartOfSaneSize_IsSteppedOver) {
  StoreImageBuilder image(512);
  image.Append(NvarRecord::Head(u"Torn", kVendorA), Tear::SignatureErased());
  std::size_t second = image.Append(NvarRecord::Head(u"Two", kVendorA));
  VariableStore store = BareStore(image.Image(), image.Cursor());
  EXPECT_EQ(NextRecord(image.Data(), &store), image.Data() + second);
}

TEST(NextRecord, GarbageSizeOrErasedSpace_EndsTheWalk) {
  StoreImageBuilder image(512);
  std::size_t first = image.Append(NvarRecord::Head(u"One", kVendorA));
  image.Skip(16);  // erased: Size reads 0xFFFF
  image.Append(NvarRecord::Head(u"Beyond", kVendorA));
  VariableStore store = BareStore(image.Image(), image.Cursor());
  // The walk does not search for the next signature, so the valid record behind the gap is not
  // reached.
  EXPECT_EQ(NextRecord(image.Data() + first, &store), nullptr);

  StoreImageBuilder sized(512);
  first = sized.Append(NvarRecord::Head(u"One", kVendorA));
  // From offset 30 this size leads to 430, which is still inside the 512-byte buffer. It is the
  // used space that bounds the step, not the image.
  sized.Append(NvarRecord::Head(u"Big", kVendorA).RawSize(400), Tear::SignatureErased());  // past UsedEnd
  sized.Append(NvarRecord::Head(u"Beyond", kVendorA));
  VariableStore sizedStore = BareStore(sized.Image(), sized.Cursor());
  EXPECT_EQ(NextRecord(sized.Data() + first, &sizedStore), nullptr);
}

// An invalid first record costs only itself: it is stepped over by its Size as
// a torn record anywhere else is; only one whose Size cannot be stepped over
// (or nothing live behind it) leaves the store empty.
TEST(FirstLiveRecord, InvalidFirstRecord_SteppedOverToTheValidRecordBehind) {
  StoreImageBuilder image(512);
  image.Append(NvarRecord::Head(u"Torn", kVendorA), Tear::SignatureErased());
  const std::size_t valid = image.Append(NvarRecord::Head(u"Valid", kVendorA));
  VariableStore store = BareStore(image.Image(), image.Cursor());
  EXPECT_EQ(FirstLiveRecord(&store), image.Data() + valid);

  StoreImageBuilder unsteppable(512);
  // 0xFFFF is no usable step, so the valid record behind cannot be reached and the store reads as
  // empty.
  unsteppable.Append(NvarRecord::Head(u"Torn", kVendorA).RawSize(0xFFFF), Tear::SignatureErased());
  unsteppable.Append(NvarRecord::Head(u"Valid", kVendorA));
  VariableStore lost = BareStore(unsteppable.Image(), unsteppable.Cursor());
  EXPECT_EQ(FirstLiveRecord(&lost), nullptr);
}

// Deleted heads and continuations are both valid records, so they are passed because of their
// flags. The same pair stands before each live head, which covers the first lookup and the step to
// the next one.
TEST(FirstLiveRecord, LeadingDeletedAndContinuation_ReturnsFirstLiveHead) {
  StoreImageBuilder image(512);
  image.Append(NvarRecord::Head(u"Old", kVendorA).Deleted());
  image.Append(NvarRecord::Link().Data({1}));
  std::size_t live = image.Append(NvarRecord::Head(u"Live", kVendorA));
  image.Append(NvarRecord::Head(u"Gone", kVendorA).Deleted());
  image.Append(NvarRecord::Link().Data({2}));
  std::size_t last = image.Append(NvarRecord::Head(u"Last", kVendorA));
  VariableStore store = BareStore(image.Image(), image.Cursor());
  EXPECT_EQ(FirstLiveRecord(&store), image.Data() + live);
  EXPECT_EQ(NextLiveRecord(image.Data() + live, &store), image.Data() + last);
  EXPECT_EQ(NextLiveRecord(image.Data() + last, &store), nullptr);
}

// --- Attributes and trailer fields --------------------------------------------

struct AttributeCase {
  const char* What;
  NvarRecord Record;
  // Non-volatility is a property of the store and is not kept in the record, so the table supplies
  // it separately.
  UINT8 StoreFlags;
  UINT32 Expected;
};

// The expected values add up the UEFI attribute bits: boot service access 0x2 is present in each
// case, the store adds 0x1, the record flags 0x4 and 0x8, the trailer 0x10 or 0x20. The
// authenticated case gives 0x1 + 0x2 + 0x4 + 0x20 = 0x27. The last case shows that trailer bits
// count only when the record is flagged Authenticated.
TEST(RecordAttributes, Table_ComposesFromFlagsStoreAndTrailer) {
  std::array<std::uint8_t, 32> hash{};
  const std::vector<AttributeCase> cases = {
      {"plain volatile", NvarRecord::Head(u"A", 0), 0, 0x2},
      {"runtime", NvarRecord::Head(u"A", 0).Runtime(), 0, 0x6},
      {"non-volatile store", NvarRecord::Head(u"A", 0).Runtime(), StoreNonVolatile, 0x7},
      {"hardware error record", NvarRecord::Head(u"A", 0).HardwareError(), StoreNonVolatile, 0xB},
      {"time-based authenticated", NvarRecord::Head(u"A", 0).Runtime().AuthHeadTrailer(0x20, 5, hash),
       StoreNonVolatile, 0x27},
      {"trailer bits without Authenticated flag",
       NvarRecord::Head(u"A", 0).Trailer(sim::NvarTrailerFields{.AuthBits = 0x10}), 0, 0x2},
  };
  for (const AttributeCase& c : cases) {
    SCOPED_TRACE(c.What);
    Bytes bytes = c.Record.Bytes();
    VariableStore store = BareStore(bytes, bytes.size(), c.StoreFlags);
    UINT32 attributes = 0;
    ASSERT_EQ(RecordAttributes(bytes.data(), &store, &attributes), EFI_SUCCESS);
    EXPECT_EQ(attributes, c.Expected);
  }
}

// A continuation does not carry the variable's attributes; they have to be asked of the head, so a
// link is refused rather than answered with partial bits.
TEST(RecordAttributes, ContinuationOrMissingArgument_IsInvalidParameter) {
  Bytes link = NvarRecord::Link().Data({1}).Bytes();
  Bytes head = NvarRecord::Head(u"A", 0).Bytes();
  VariableStore store = BareStore(link);
  UINT32 attributes = 0;
  EXPECT_EQ(RecordAttributes(link.data(), &store, &attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RecordAttributes(head.data(), &store, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RecordAttributes(head.data(), nullptr, &attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RecordAttributes(nullptr, &store, &attributes), EFI_INVALID_PARAMETER);
}

// A head trailer holds both time stamp and key hash, a continuation's only the time stamp. Asking
// a link for the hash must give null, since the shorter trailer has no room for it.
TEST(RecordTrailer, AuthForms_ExposeTimeStampAndKeyHashWhereTheyFit) {
  std::array<std::uint8_t, 32> hash{};
  hash[0] = 0xAB;
  Bytes head = NvarRecord::Head(u"PK", 0).Data({1}).AuthHeadTrailer(0x20, 0x1122, hash).Bytes();
  Bytes link = NvarRecord::Link().Data({2}).AuthLinkTrailer(0x3344).Bytes();
  ASSERT_NE(RecordTimeStamp(head.data()), nullptr);
  EXPECT_EQ(ReadU64(RecordTimeStamp(head.data())), 0x1122u);
  ASSERT_NE(RecordKeyHash(head.data()), nullptr);
  EXPECT_EQ(RecordKeyHash(head.data())[0], 0xAB);
  EXPECT_EQ(RecordTrailerSize(head.data()), NvarAuthHeadTrailerSize);
  EXPECT_EQ(ReadU64(RecordTimeStamp(link.data())), 0x3344u);
  EXPECT_EQ(RecordKeyHash(link.data()), nullptr);
  EXPECT_EQ(RecordTrailerSize(link.data()), NvarAuthContinuationTrailerSize);
  EXPECT_EQ(RecordTrailer(NvarRecord::Head(u"A", 0).Bytes().data()), nullptr);
}

// The size includes the terminator, so 0 is free to mean that there is no usable name: either no
// terminator was found in the record, or the record is a continuation, whose data must not be
// taken for a name even if it is a zero byte.
TEST(StoredNameSize, FormsAndMissingTerminator) {
  EXPECT_EQ(StoredNameSize(NvarRecord::Head(u"Abc", 0).Data({1}).Bytes().data()), 4u);
  EXPECT_EQ(StoredNameSize(NvarRecord::Head(u"Abc", kVendorA).Ucs2().Bytes().data()), 8u);
  EXPECT_EQ(StoredNameSize(NvarRecord::Head(u"", 0).RawName({'A', 'b'}).Bytes().data()), 0u);
  EXPECT_EQ(StoredNameSize(NvarRecord::Link().Data({0}).Bytes().data()), 0u);
}

}  // namespace
