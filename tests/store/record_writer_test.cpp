// The record writer on memory stores: the bytes of the records it composes,
// the GUID table, the space rule and the size limit, chain updates and
// appends, authenticated trailers, the recovery after a failed write and the
// tail test. Starting stores are composed by the independent image builder;
// what the writer wrote is read back through the store's read primitives.
#include "store/record_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "flash/flash_interface.h"
#include "sim/flash/store_image_builder.h"
#include "store/name_index.h"
#include "store/nvar_record.h"
#include "store/store_descriptor.h"
#include "store/locate_variable.h"
#include "store/store_table.h"
#include "uefi/attributes.h"

namespace {

using sim::NvarRecord;
using sim::StoreImageBuilder;
using Bytes = std::vector<UINT8>;

constexpr EFI_GUID kVendor = MakeGuid("5A1E0C3B-7D24-4F19-9B6E-2C8D4A7F1E03");
constexpr EFI_GUID kOther = MakeGuid("C4B2E9A1-3F5D-4E8C-A716-0B9D2E4F6A85");

// UEFI attribute bits: 0x01 non-volatile, 0x02 boot service access, 0x04 runtime access.
constexpr UINT32 kNvBs = 0x03;
constexpr UINT32 kNvBsRt = 0x07;

// Counts the calls the writer makes and behaves as the memory interface.
struct InterfaceCalls {
  // Refusal tests read Begin == 0 as the sign that the writer gave up before it opened a write.
  int Begin = 0;
  int End = 0;
  int Write = 0;
};
// Global because the interface functions are plain function pointers and cannot reach the fixture.
// Open() sets it back to zero.
InterfaceCalls gCalls;

// Counts first and then forwards, so a call is counted even when the memory interface fails it.
BOOLEAN EFIAPI CountingBegin(FlashInterface* self, UINT8* address, UINTN size) {
  ++gCalls.Begin;
  return MemoryInterface.BeginWrite(self, address, size);
}
BOOLEAN EFIAPI CountingEnd(FlashInterface* self, UINT8* address, UINTN size) {
  ++gCalls.End;
  return MemoryInterface.EndWrite(self, address, size);
}
BOOLEAN EFIAPI CountingWrite(FlashInterface* self, UINT8* destination, UINTN size, const UINT8* source) {
  ++gCalls.Write;
  return MemoryInterface.WriteRange(self, destination, size, source);
}
// Only begin, end and range write are provided; the remaining entries stay null.
FlashInterface CountingInterface = {CountingBegin, CountingEnd, nullptr, CountingWrite, nullptr,
                                    nullptr,       nullptr,     nullptr, nullptr};

// Only Data1 differs, which is enough to make the GUIDs distinct: 3 gives 0x10000003. Tests use
// this to fill the GUID table with as many entries as they need.
EFI_GUID NumberedGuid(UINT32 n) {
  EFI_GUID g = kOther;
  g.Data1 = 0x10000000u + n;
  return g;
}

// Consecutive bytes from the seed, so 0x40 gives 0x40 to 0x5F. A hash copied to a shifted
// position, or one taken from another seed, does not compare equal.
std::array<UINT8, 32> Hash(UINT8 seed) {
  std::array<UINT8, 32> h{};
  for (UINTN i = 0; i < h.size(); ++i) h[i] = static_cast<UINT8>(seed + i);
  return h;
}

// Sets time stamp and key hash and leaves Flags at its default.
AuthState MakeAuth(UINT64 timeStamp, UINT8 hashSeed) {
  AuthState a;
  a.TimeStamp = timeStamp;
  std::array<UINT8, 32> h = Hash(hashSeed);
  std::memcpy(a.KeyHash, h.data(), h.size());
  return a;
}

// Keeps one store over a buffer owned by the fixture. Tests compose or erase an image, open it,
// write through New() and Update(), and read back through the lookups. Comparing image_ with a
// copy taken earlier shows whether a refused call changed a byte.
class RecordWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetStoreTable();
    ResetNameIndex();  // lookups walk the stores
  }
  // The table entry points into image_, which is destroyed with the fixture, so the entry is
  // dropped first.
  void TearDown() override { ResetStoreTable(); }

  // The store is StoreTable entry 0, so the table lookups see it.
  VariableStore* Open(Bytes bytes, UINT8 storeFlags = StoreNonVolatile) {
    // The bytes move into the member because the store keeps a pointer to them; a local buffer
    // would be gone when Open returns. A later Open replaces them, so record pointers taken before
    // it must not be used any more.
    image_ = std::move(bytes);
    VariableStore& s = gStores.StoreTable[0];
    s = VariableStore{};
    s.Begin = image_.data();
    s.Size = image_.size();
    s.StoreFlags = storeFlags;
    s.Interface = &CountingInterface;
    // The descriptor is set up from Begin and Size before the scan runs, and the scan then finds
    // UsedEnd, GuidCount and LastWriteSize from the image's contents.
    InitStoreDescriptor(&s);
    ScanStoreEnd(&s);
    gStores.StoreCount = 1;
    // Cleared last, so the counts cover only what the test does afterwards.
    gCalls = {};
    return &s;
  }
  // An erased store is filled with 0xFF.
  VariableStore* OpenEmpty(UINTN size = 0x4000, UINT8 storeFlags = StoreNonVolatile) {
    return Open(Bytes(size, 0xFF), storeFlags);
  }
  VariableStore* S() { return &gStores.StoreTable[0]; }
  // Used bytes as an offset, which can be compared before and after a write.
  UINTN Used() { return static_cast<UINTN>(S()->UsedEnd - S()->Begin); }

  // Writes a first record without prefix into the fixture's store. The prefix parameters are
  // tested by calling WriteNewRecord directly.
  EFI_STATUS New(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data,
                 const UINT8* templateRecord = nullptr, const AuthState* auth = nullptr) {
    return WriteNewRecord(name.c_str(), &guid, attributes, data.size(), data.data(), S(), templateRecord, auth,
                          nullptr, 0);
  }
  // An update of the variable's current chain, as the SetVariable core makes it.
  EFI_STATUS Update(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data,
                    const AuthState* auth = nullptr, UINTN dataSize = SIZE_MAX) {
    // The chain is located again for each update, because the previous one may have added a link
    // and the new record has to be linked from the current end.
    UINT8* head = nullptr;
    UINT8* last = nullptr;
    VariableStore* holder = nullptr;
    if (!LocateVariable(name.c_str(), &guid, nullptr, nullptr, nullptr, nullptr, &head, &last, &holder)) {
      ADD_FAILURE() << "no variable to update";
      return EFI_NOT_FOUND;
    }
    // SIZE_MAX stands for the size of the given data. Another value lets a test claim a size that
    // the buffer does not have, for cases that must be refused before the data is read.
    return WriteUpdateRecord(head, StoredNameSize(head), attributes, dataSize == SIZE_MAX ? data.size() : dataSize,
                             data.data(), last, auth, holder);
  }
  std::optional<Bytes> Read(const std::u16string& name, const EFI_GUID& guid, UINT32* attributes = nullptr) {
    UINTN size = 0;
    // The first call passes no buffer and a size of 0, so it only reports the size needed; the
    // second one fetches the data. A missing variable becomes nullopt, which keeps it apart from a
    // variable with empty data.
    EFI_STATUS status = GetFromStore(name.c_str(), &guid, nullptr, &size, nullptr, S(), nullptr);
    if (status == EFI_NOT_FOUND) return std::nullopt;
    Bytes data(size);
    status = GetFromStore(name.c_str(), &guid, attributes, &size, data.data(), S(), nullptr);
    EXPECT_EQ(status, EFI_SUCCESS);
    return data;
  }
  // Address of the variable's head record, looked up in the fixture's store only.
  UINT8* Head(const std::u16string& name, const EFI_GUID& guid) {
    return FindInStore(name.c_str(), &guid, nullptr, S());
  }

  // Owns the store's bytes. The writer changes them in place.
  Bytes image_;
};

// --- Name and GUID forms ---------------------------------------------------------

TEST_F(RecordWriterTest, WriteNewRecord_NameForms_OneBytePerCharacterOnlyWhenEveryCharacterFits) {
  // The stored size counts the terminator: "Boot0001" is 9 bytes, and the empty name is the
  // terminator alone. The fourth name has eight characters as well, but one of them is 0x0100, so
  // it takes (8 + 1) x 2 = 18 bytes.
  struct Case {
    std::u16string name;
    bool oneByte;
    UINTN storedBytes;
  } cases[] = {
      {u"Boot0001", true, 9},
      {u"", true, 1},
      {u"Caf\u00E9\u00FF", true, 6},      // characters up to 0xFF still fit one byte
      {u"Boot\u0100001", false, 18},     // one character above 0xFF: the whole name in UCS-2
      {u"\u4E2D\u6587", false, 6},
  };
  for (const Case& c : cases) {
    // The narrowed name only labels the trace, so lost high bytes do not matter.
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    OpenEmpty();
    ASSERT_EQ(New(c.name, kVendor, kNvBsRt, {1, 2, 3}), EFI_SUCCESS);
    UINT8* head = S()->Begin;
    ASSERT_EQ(Head(c.name, kVendor), head);
    EXPECT_EQ(RecordFlags(head), Live | RuntimeAccess | (c.oneByte ? OneByteName : 0));
    EXPECT_EQ(StoredNameSize(head), c.storedBytes);
    // For "Boot0001" this is 10 + 1 + 9 + 3 = 23.
    EXPECT_EQ(RecordSize(head), NvarHeaderSize + 1 + c.storedBytes + 3);
    // The store was empty, so the vendor GUID became the table's first entry.
    EXPECT_EQ(head[NvarGuidOffset], 0);
    const UINT8* stored = head + NvarIndexedNameOffset;
    // Runs one past the last character to check the terminator too, in the width of the chosen
    // form.
    for (UINTN i = 0; i <= c.name.size(); ++i) {
      UINT16 expected = i < c.name.size() ? c.name[i] : 0;
      UINT16 actual = c.oneByte ? stored[i] : ReadU16(stored + 2 * i);
      EXPECT_EQ(actual, expected) << "character " << i;
    }
    UINT32 attributes = 0;
    EXPECT_EQ(Read(c.name, kVendor, &attributes), Bytes({1, 2, 3}));
    EXPECT_EQ(attributes, kNvBsRt);
  }
}

// Non-volatile and boot service access leave no trace in the flags: the first comes from the store
// when attributes are read back. The two authenticated cases get a full head trailer although no
// AuthState is passed.
TEST_F(RecordWriterTest, WriteNewRecord_AttributesToFlags_ReadBackAsTheSameAttributes) {
  struct Case {
    UINT32 attributes;
    UINT8 flags;  // besides Live and OneByteName
    UINT16 trailer;
  } cases[] = {
      {0x03, 0, 0},
      {0x07, RuntimeAccess, 0},
      {0x0F, RuntimeAccess | HardwareErrorRecord, 0},
      {0x17, RuntimeAccess | Authenticated | HasTrailer, NvarAuthHeadTrailerSize},
      {0x23, Authenticated | HasTrailer, NvarAuthHeadTrailerSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    OpenEmpty();
    ASSERT_EQ(New(u"Var", kVendor, c.attributes, {9, 8}), EFI_SUCCESS);
    UINT8* head = S()->Begin;
    EXPECT_EQ(RecordFlags(head), Live | OneByteName | c.flags);
    EXPECT_EQ(RecordTrailerSize(head), c.trailer);
    // "Var" with its terminator takes 4 bytes and the data 2, so a plain record is 17 bytes, to
    // which the trailer's size is added.
    EXPECT_EQ(RecordSize(head), NvarHeaderSize + 1 + 4 + 2 + c.trailer);
    UINT32 attributes = 0;
    EXPECT_EQ(Read(u"Var", kVendor, &attributes), Bytes({9, 8}));
    EXPECT_EQ(attributes, c.attributes);
  }
}

TEST_F(RecordWriterTest, WriteNewRecord_GuidIndex_KnownGuidReusedNewGuidAddedAsNextSlot) {
  StoreImageBuilder b(0x2000);
  b.PutGuid(0, kOther);
  b.PutGuid(1, kVendor);
  // The record refers to slot 1, which makes the scan count both slots. The table alone would not:
  // slots count through the records that use them.
  b.Append(NvarRecord::Head(u"X", 1).Data(Bytes{1}));
  Open(b.Image());
  ASSERT_EQ(S()->GuidCount, 2);

  // Known GUID: the index of its slot, and no table write.
  ASSERT_EQ(New(u"Y", kVendor, kNvBs, {2}), EFI_SUCCESS);
  UINT8* y = Head(u"Y", kVendor);
  ASSERT_NE(y, nullptr);
  // The vendor GUID sits in slot 1, not 0, so a writer that stored a fixed index would fail here.
  EXPECT_EQ(y[NvarGuidOffset], 1);
  EXPECT_EQ(S()->GuidCount, 2);
  EXPECT_EQ(gCalls.Write, 2);  // body and signature only

  // New GUID: added as slot GuidCount, then referenced by that index.
  gCalls = {};
  EFI_GUID third = NumberedGuid(3);
  ASSERT_EQ(New(u"Z", third, kNvBs, {3}), EFI_SUCCESS);
  UINT8* z = Head(u"Z", third);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z[NvarGuidOffset], 2);
  EXPECT_EQ(S()->GuidCount, 3);
  // The GUID slot is written in addition to body and signature.
  EXPECT_EQ(gCalls.Write, 3);
  EXPECT_TRUE(GuidBytesEqual(GuidTableSlot(S(), 2), &third));
  EXPECT_EQ(Read(u"Z", third), Bytes({3}));
  EXPECT_EQ(Read(u"X", kVendor), Bytes({1}));
}

TEST_F(RecordWriterTest, WriteNewRecord_GuidTableFull_256thGetsIndex255And257thStoredInline) {
  OpenEmpty(0x4000);
  for (UINT32 i = 0; i < 256; ++i) {
    ASSERT_EQ(New(u"V" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)), NumberedGuid(i), kNvBs,
                  {static_cast<UINT8>(i)}),
              EFI_SUCCESS)
        << i;
  }
  EXPECT_EQ(S()->GuidCount, 256);
  // A record just written ends at UsedEnd and is LastWriteSize long, so this is its start.
  UINT8* last = S()->UsedEnd - S()->LastWriteSize;
  // The index is a single byte, so 255 is the last slot a record can refer to. Once 256 GUIDs are
  // stored, a further one can only go into the record itself.
  EXPECT_EQ(last[NvarGuidOffset], 255);
  EXPECT_EQ(RecordFlags(last) & InlineGuid, 0);

  EFI_GUID extra = NumberedGuid(256);
  ASSERT_EQ(New(u"W", extra, kNvBs, {7}), EFI_SUCCESS);
  UINT8* w = Head(u"W", extra);
  ASSERT_NE(w, nullptr);
  EXPECT_NE(RecordFlags(w) & InlineGuid, 0);
  EXPECT_TRUE(GuidBytesEqual(w + NvarGuidOffset, &extra));
  // The 16-byte GUID takes the place of the one-byte index: 10 + 16 + 2 + 1 = 29.
  EXPECT_EQ(RecordSize(w), NvarHeaderSize + 16 + 2 + 1);
  EXPECT_EQ(S()->GuidCount, 256);
  EXPECT_EQ(Read(u"W", extra), Bytes({7}));

  // GUIDs in the table are still referenced by index.
  EFI_GUID first = NumberedGuid(0);
  ASSERT_EQ(New(u"U", first, kNvBs, {8}), EFI_SUCCESS);
  EXPECT_EQ(Head(u"U", first)[NvarGuidOffset], 0);
  // With 256 GUIDs no slot is offered again, so the slot below the table is
  // no part of the tail test.
  EXPECT_TRUE(StoreTailIsClean(S()));
}

TEST_F(RecordWriterTest, WriteNewRecord_TemplateRecord_TakesOverItsGuidForm) {
  StoreImageBuilder b(0x2000);
  b.PutGuid(0, kVendor);
  // The same GUID is used in two forms, inline here and by table index in the next record, so the
  // template alone explains the difference in the copies.
  const std::size_t inlineAt = b.Append(NvarRecord::Head(u"Inl", kVendor).Data(Bytes{1}));
  const std::size_t indexAt = b.Append(NvarRecord::Head(u"Idx", 0).Data(Bytes{2}));
  Open(b.Image());
  // Both templates lie in the store that is written to. They stay readable because new records go
  // behind them and nothing is moved.
  const UINT8* inlineTemplate = S()->Begin + inlineAt;
  const UINT8* indexTemplate = S()->Begin + indexAt;

  // The GUID is in the table, yet a copy of an inline record stays inline.
  ASSERT_EQ(New(u"Inl", kVendor, kNvBs, {3}, inlineTemplate), EFI_SUCCESS);
  // The older record of the same name is still there, so the copy is found by its position at the
  // end and not by a lookup.
  UINT8* copy = S()->UsedEnd - S()->LastWriteSize;
  EXPECT_NE(RecordFlags(copy) & InlineGuid, 0);
  EXPECT_TRUE(GuidBytesEqual(copy + NvarGuidOffset, &kVendor));

  ASSERT_EQ(New(u"Idx", kVendor, kNvBs, {4}, indexTemplate), EFI_SUCCESS);
  copy = S()->UsedEnd - S()->LastWriteSize;
  EXPECT_EQ(RecordFlags(copy) & InlineGuid, 0);
  EXPECT_EQ(copy[NvarGuidOffset], 0);
  // Neither copy may add a table entry: one does not use the table, the other finds its GUID in
  // it.
  EXPECT_EQ(S()->GuidCount, 1);
}

// --- Space and size limits ---------------------------------------------------------

TEST_F(RecordWriterTest, SpaceRule_RecordEndingExactlyAtTheLimitFits_OneByteMoreDoesNot) {
  enum class Kind { NewKnownGuid, NewGuid, Update };
  struct Case {
    Kind kind;
    // 0 fills the store up to the limit and 1 is the smallest excess. 16 is the size of a GUID
    // slot: that length would fit if the GUID were already known.
    int excess;  // bytes beyond what fits
    EFI_STATUS expected;
  } cases[] = {
      {Kind::NewKnownGuid, 0, EFI_SUCCESS}, {Kind::NewKnownGuid, 1, EFI_OUT_OF_RESOURCES},
      {Kind::NewGuid, 0, EFI_SUCCESS},      {Kind::NewGuid, 1, EFI_OUT_OF_RESOURCES},
      {Kind::NewGuid, 16, EFI_OUT_OF_RESOURCES},  // what fits with a known GUID
      {Kind::Update, 0, EFI_SUCCESS},       {Kind::Update, 1, EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << "/" << c.excess);
    StoreImageBuilder b(0x1000);
    b.PutGuid(0, kVendor);
    // With one GUID the limit is 0x1000 - 32 - 10 = 4054, and this record takes 14 bytes of it.
    b.Append(NvarRecord::Head(u"A", 0).Data(Bytes{1}));
    Open(b.Image());
    // limit = Begin + Size - 16 x (GuidCount + 1) - 10
    const UINTN limit = 0x1000 - 16 * (S()->GuidCount + 1) - 10;
    const UINTN overhead = c.kind == Kind::Update ? NvarHeaderSize : NvarHeaderSize + 1 + 2;  // header, index, "B"
    // A new GUID takes another slot from the table at the store's end, so the space for records
    // shrinks by 16 bytes in the same write.
    const UINTN reserve = c.kind == Kind::NewGuid ? 16 : 0;
    // Sizes the data so that the record ends at the limit when excess is 0: 4054 - 14 - 13 = 4027
    // bytes for a known GUID, 4011 for a new one, 4030 for an update, whose record has no index
    // and name.
    const Bytes data(limit - Used() - overhead - reserve + c.excess, 0x5A);
    const Bytes before = image_;
    const UINTN usedBefore = Used();

    EFI_STATUS status = c.kind == Kind::Update    ? Update(u"A", kVendor, kNvBs, data)
                        : c.kind == Kind::NewGuid ? New(u"B", kOther, kNvBs, data)
                                                  : New(u"B", kVendor, kNvBs, data);
    ASSERT_EQ(status, c.expected);
    if (status == EFI_SUCCESS) {
      // With a new GUID the record ends 16 bytes lower, where the limit is after the table has
      // grown.
      EXPECT_EQ(Used(), limit - reserve);
      EXPECT_EQ(Read(c.kind == Kind::Update ? u"A" : u"B", c.kind == Kind::NewGuid ? kOther : kVendor), data);
      EXPECT_TRUE(StoreTailIsClean(S()));
    } else {
      // A refusal leaves image and bookkeeping as they were. For a new GUID this includes the
      // table slot, which must not be written before the record is known to fit.
      EXPECT_EQ(image_, before);
      EXPECT_EQ(Used(), usedBefore);
      EXPECT_EQ(gCalls.Begin, 0);
    }
  }
}

TEST_F(RecordWriterTest, RecordAbove0xFFFE_RefusedBeforeAnyWrite) {
  const Bytes big(0x10000, 0x33);
  // The character is above 0xFF, which forces two bytes each: (0x8000 + 1) x 2 = 0x10002. The name
  // alone exceeds the limit with a single byte of data.
  std::u16string longName(0x8000, u'\u0101');  // 0x10002 bytes in UCS-2
  struct Case {
    const char* what;
    std::u16string name;
    // The size passed to the writer. In the overflow case it is far larger than the buffer:
    // SIZE_MAX - 4 plus 15 wraps around to 10, which would look like a small record if the sum
    // were made without a check.
    UINTN dataSize;
    UINT32 attributes;
    // Size of the data placed before the new data. It counts only with APPEND_WRITE: 0x8000 +
    // 0x8000 is then too large, while the same sizes without that attribute make a record of
    // 0x8000 data bytes.
    UINTN prefixSize;
    EFI_STATUS expected;
  } cases[] = {
      // header 10, index 1, "Big" 4: 15 bytes around the data
      {"total exactly 0xFFFE", u"Big", 0xFFFE - 15, kNvBs, 0, EFI_SUCCESS},
      {"total 0xFFFF", u"Big", 0xFFFF - 15, kNvBs, 0, EFI_OUT_OF_RESOURCES},
      {"data size overflows the sum", u"Big", SIZE_MAX - 4, kNvBs, 0, EFI_OUT_OF_RESOURCES},
      {"long name", longName, 1, kNvBs, 0, EFI_OUT_OF_RESOURCES},
      {"prefix and data", u"Big", 0x8000, kNvBs | EFI_VARIABLE_APPEND_WRITE, 0x8000, EFI_OUT_OF_RESOURCES},
      {"prefix ignored without append", u"Big", 0x8000, kNvBs, 0x8000, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The store is three times as large as the biggest record, so a refusal comes from the
    // record's size limit and not from missing space.
    OpenEmpty(0x30000);
    const Bytes before = image_;
    EFI_STATUS status = WriteNewRecord(c.name.c_str(), &kVendor, c.attributes, c.dataSize, big.data(), S(), nullptr,
                                       nullptr, big.data(), c.prefixSize);
    ASSERT_EQ(status, c.expected);
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(Read(c.name, kVendor), Bytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(c.dataSize)));
    } else {
      EXPECT_EQ(image_, before);
      EXPECT_EQ(gCalls.Begin, 0);
      // The vendor GUID is not in the table yet, and a refused record must not leave it there.
      EXPECT_EQ(S()->GuidCount, 0);
    }
  }
}

TEST_F(RecordWriterTest, SpaceLeftDirtyBehindAnErasedHeader_RefusedWithoutProgrammingOverIt) {
  // A torn write can leave programmed bytes behind an erased Signature and
  // Size, where the tail checks do not look: the writer must not program
  // over them (flash cannot set bits back), and the caller compacts instead.
  struct Case {
    const char* what;
    // The record to be written is 10 + 1 + 4 + 4 = 19 bytes. Offset 12 falls into its name and 18
    // is its last byte, so the check has to cover the record's whole length.
    UINTN dirtyOffset;  // from UsedEnd
    bool newGuid;
  } cases[] = {{"inside the record", 12, false}, {"last byte of the record", 10 + 1 + 4 + 4 - 1, false},
               {"in the new GUID slot", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VariableStore* s = OpenEmpty();
    ASSERT_EQ(New(u"First", kVendor, kNvBs, {1}), EFI_SUCCESS);
    if (c.newGuid) {
      // Programs one byte of the slot the next new GUID would take. It is a byte the tail test
      // does not notice, as the assertion below shows.
      GuidTableSlot(s, s->GuidCount)[5] = 0x00;
    } else {
      s->UsedEnd[c.dirtyOffset] = 0x7F;
    }
    ASSERT_TRUE(StoreTailIsClean(s));  // the six bytes it reads are erased
    const Bytes before = image_;
    gCalls = {};
    // The slot case needs a GUID that is not in the table; otherwise the writer would not touch
    // the damaged slot.
    const EFI_GUID& guid = c.newGuid ? kOther : kVendor;
    EXPECT_EQ(New(u"Var", guid, kNvBs, {1, 2, 3, 4}), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(image_, before);
    EXPECT_EQ(gCalls.Begin, 0);
  }
}

TEST_F(RecordWriterTest, WriteUpdateRecord_AppendOrDataAbove0xFFFE_RefusedBeforeAnyWrite) {
  StoreImageBuilder b(0x30000);
  b.PutGuid(0, kVendor);
  // The current value is 0x8000 bytes. An append writes it again in front of the new data, so half
  // of the size limit is already taken.
  b.Append(NvarRecord::Head(u"Big", 0).Data(Bytes(0x8000, 0x11)));
  Open(b.Image());
  const Bytes before = image_;
  // 10 + 0x8000 repeated + 0x7FF5 new = 0xFFFF
  EXPECT_EQ(Update(u"Big", kVendor, kNvBs | EFI_VARIABLE_APPEND_WRITE, Bytes(0x7FF5, 0x22)), EFI_OUT_OF_RESOURCES);
  // Without append the old data does not count: 10 + 0xFFF5 = 0xFFFF is one too many by itself.
  EXPECT_EQ(Update(u"Big", kVendor, kNvBs, Bytes(0xFFF5, 0x22)), EFI_OUT_OF_RESOURCES);
  Bytes one{1};
  // Only one byte stands behind the claimed size. SIZE_MAX - 4 plus the header wraps around to 5,
  // so the sum must not be trusted before the size is checked.
  EXPECT_EQ(Update(u"Big", kVendor, kNvBs, one, nullptr, SIZE_MAX - 4), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(image_, before);
  EXPECT_EQ(gCalls.Begin, 0);
  // One byte less fits.
  ASSERT_EQ(Update(u"Big", kVendor, kNvBs | EFI_VARIABLE_APPEND_WRITE, Bytes(0x7FF4, 0x22)), EFI_SUCCESS);
  // 10 + 0x8000 + 0x7FF4 = 0xFFFE, the largest size a record may have.
  EXPECT_EQ(S()->LastWriteSize, 0xFFFE);
  std::optional<Bytes> data = Read(u"Big", kVendor);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->size(), 0x8000u + 0x7FF4u);
}

// --- Updates and appends -------------------------------------------------------------

TEST_F(RecordWriterTest, WriteUpdateRecord_SameDataWithoutAppend_WritesNothing) {
  StoreImageBuilder b(0x2000);
  b.PutGuid(0, kVendor);
  const std::size_t head = b.Append(NvarRecord::Head(u"A", 0).Data(Bytes{1, 2, 3}));
  // The link makes {4, 5} the current value and {1, 2, 3} an older one, so the test can tell
  // whether the comparison looks at the chain's end or at its head.
  b.AppendLink(head, NvarRecord::Link().Data(Bytes{4, 5}));
  Open(b.Image());
  const Bytes before = image_;
  EXPECT_EQ(Update(u"A", kVendor, kNvBs, {4, 5}), EFI_SUCCESS);
  EXPECT_EQ(image_, before);
  // No begin call shows that the writer compared first and saved the flash write altogether.
  EXPECT_EQ(gCalls.Begin, 0);
  // Equal to older data of the chain is a change.
  EXPECT_EQ(Update(u"A", kVendor, kNvBs, {1, 2, 3}), EFI_SUCCESS);
  EXPECT_NE(image_, before);
  EXPECT_EQ(Read(u"A", kVendor), Bytes({1, 2, 3}));
}

TEST_F(RecordWriterTest, WriteUpdateRecord_NewData_ContinuationLinkedFromTheChainEnd) {
  StoreImageBuilder b(0x2000);
  b.PutGuid(0, kVendor);
  b.Append(NvarRecord::Head(u"A", 0).Data(Bytes{1, 2, 3}));
  // A second variable separates the head from the space the update goes to, so the link has to
  // bridge a record that is not part of the chain.
  b.Append(NvarRecord::Head(u"B", 0).Data(Bytes{9}));
  Open(b.Image());
  UINT8* head = Head(u"A", kVendor);
  // "A" takes 16 bytes and "B" 14, so the first continuation starts at offset 30.
  const UINT16 usedEnd = static_cast<UINT16>(Used());

  ASSERT_EQ(Update(u"A", kVendor, kNvBs, {4, 5}), EFI_SUCCESS);
  UINT8* link1 = S()->Begin + usedEnd;
  EXPECT_EQ(RecordFlags(link1), Live | Continuation);
  EXPECT_EQ(RecordSize(link1), NvarHeaderSize + 2);
  // The new record ends the chain until a later update links from it.
  EXPECT_EQ(RecordNext(link1), NvarLastLink);
  // Next holds a distance from the record's own start. The head is at offset 0, so here it equals
  // the link's offset, 30.
  EXPECT_EQ(RecordNext(head), static_cast<UINT32>(link1 - head));
  EXPECT_EQ(S()->LastWriteSize, NvarHeaderSize + 2);
  EXPECT_EQ(Used(), usedEnd + NvarHeaderSize + 2u);
  EXPECT_EQ(Read(u"A", kVendor), Bytes({4, 5}));

  // The next update links from the continuation; the head keeps its link.
  const UINT32 headNext = RecordNext(head);
  ASSERT_EQ(Update(u"A", kVendor, kNvBs, {6}), EFI_SUCCESS);
  // The first link is 12 bytes, so the second starts at 42 and the distance stored in the first is
  // 12.
  UINT8* link2 = link1 + RecordSize(link1);
  // A Next that has been written is left alone. Flash cannot set bits back, so a chain grows only
  // at its end.
  EXPECT_EQ(RecordNext(head), headNext);
  EXPECT_EQ(RecordNext(link1), static_cast<UINT32>(link2 - link1));
  EXPECT_EQ(LastOfChain(head, S()), link2);
  EXPECT_EQ(Read(u"A", kVendor), Bytes({6}));
  // The other variable, lying between head and links, is not affected.
  EXPECT_EQ(Read(u"B", kVendor), Bytes({9}));
}

TEST_F(RecordWriterTest, WriteUpdateRecord_Append_AlwaysWritesAndRepeatsTheCurrentData) {
  StoreImageBuilder b(0x2000);
  b.PutGuid(0, kVendor);
  b.Append(NvarRecord::Head(u"Log", 0).Data(Bytes{1, 2}));
  Open(b.Image());
  constexpr UINT32 kAppend = kNvBs | EFI_VARIABLE_APPEND_WRITE;
  struct Step {
    // What the caller passes to this append.
    Bytes data;
    // The full value afterwards. It is also the content of the new record, since a reader looks at
    // the last link only.
    Bytes expected;
  } steps[] = {
      {{3}, {1, 2, 3}},
      {{}, {1, 2, 3}},                 // nothing to add: still a new record
      {{1, 2, 3}, {1, 2, 3, 1, 2, 3}},  // equal to the current data: still appended
  };
  for (const Step& step : steps) {
    const UINTN usedBefore = Used();
    ASSERT_EQ(Update(u"Log", kVendor, kAppend, step.data), EFI_SUCCESS);
    // The three links are 13, 13 and 16 bytes: repeating the old value makes each append cost the
    // whole value and not just the added bytes.
    EXPECT_EQ(Used(), usedBefore + NvarHeaderSize + step.expected.size());
    UINT8* link = S()->Begin + usedBefore;
    // Checked in the raw record as well as through the lookup, to show that the link is complete
    // by itself.
    EXPECT_EQ(Bytes(link + NvarContinuationDataOffset, link + RecordSize(link)), step.expected);
    EXPECT_EQ(Read(u"Log", kVendor), step.expected);
  }
}

TEST_F(RecordWriterTest, WriteUpdateRecord_AttributesDisagreeWithTheVariable_InvalidParameter) {
  struct Case {
    const char* what;
    UINT8 storeFlags;
    // Properties given to the stored head. The attributes below are what the caller asks for, and
    // an update must name the same ones.
    bool runtime, hardwareError, authenticated;
    UINT32 attributes;
    EFI_STATUS expected;
  } cases[] = {
      {"matching", StoreNonVolatile, true, false, false, 0x07, EFI_SUCCESS},
      {"runtime asked, head without", StoreNonVolatile, false, false, false, 0x07, EFI_INVALID_PARAMETER},
      {"runtime dropped", StoreNonVolatile, true, false, false, 0x03, EFI_INVALID_PARAMETER},
      {"volatile attributes, non-volatile store", StoreNonVolatile, true, false, false, 0x06,
       EFI_INVALID_PARAMETER},
      {"non-volatile attributes, volatile store", 0, true, false, false, 0x07, EFI_INVALID_PARAMETER},
      {"volatile matching", 0, true, false, false, 0x06, EFI_SUCCESS},
      {"hardware error asked, head without", StoreNonVolatile, true, false, false, 0x0F, EFI_INVALID_PARAMETER},
      {"hardware error dropped", StoreNonVolatile, true, true, false, 0x07, EFI_INVALID_PARAMETER},
      {"authentication asked, head without", StoreNonVolatile, true, false, false, 0x27, EFI_INVALID_PARAMETER},
      {"authentication dropped", StoreNonVolatile, true, false, true, 0x07, EFI_INVALID_PARAMETER},
      {"authenticated matching", StoreNonVolatile, true, false, true, 0x27, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreImageBuilder b(0x2000);
    b.PutGuid(0, kVendor);
    NvarRecord r = NvarRecord::Head(u"V", 0).Data(Bytes{1}).Runtime(c.runtime).HardwareError(c.hardwareError);
    // Changes r in place. The trailer's 0x20 is the time-based authentication bit, which attribute
    // value 0x27 contains.
    if (c.authenticated) r.AuthHeadTrailer(0x20, 5, Hash(0));
    b.Append(r);
    // The same record is non-volatile or volatile depending on the store it is opened in, so this
    // argument decides the cases about volatility.
    Open(b.Image(), c.storeFlags);
    const Bytes before = image_;
    EXPECT_EQ(Update(u"V", kVendor, c.attributes, {2}), c.expected);
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(Read(u"V", kVendor), Bytes({2}));
    } else {
      EXPECT_EQ(image_, before);
      EXPECT_EQ(gCalls.Begin, 0);
    }
  }
}

// --- Authenticated variables --------------------------------------------------------

TEST_F(RecordWriterTest, AuthenticatedWrites_HeadAndContinuationTrailers_ReadAuthStateFindsThem) {
  // The expected trailers are read at fixed offsets. A head trailer is auth bits 1, time stamp 8,
  // key hash 32 and size 2, together 43 bytes; a continuation's has no hash and is 11.
  OpenEmpty();
  const AuthState first = MakeAuth(0x1122334455667788ULL, 0x40);
  ASSERT_EQ(New(u"db", kVendor, 0x27, {0xA, 0xB, 0xC}, nullptr, &first), EFI_SUCCESS);
  UINT8* head = S()->Begin;
  EXPECT_EQ(RecordFlags(head), Live | RuntimeAccess | OneByteName | Authenticated | HasTrailer);
  // 10 + 1 + 3 for "db" with terminator + 3 data bytes + 43 = 60. The trailer is the last part, so
  // it is found from the record's end.
  ASSERT_EQ(RecordSize(head), NvarHeaderSize + 1 + 3 + 3 + 43);
  const UINT8* trailer = head + RecordSize(head) - 43;
  EXPECT_EQ(trailer[0], 0x20);
  EXPECT_EQ(ReadU64(trailer + 1), first.TimeStamp);
  EXPECT_EQ(0, std::memcmp(trailer + 9, first.KeyHash, 32));
  // The size is the trailer's last field, which allows a reader to find the trailer's start from
  // the end of the record.
  EXPECT_EQ(ReadU16(trailer + 41), 43);
  UINT32 attributes = 0;
  EXPECT_EQ(Read(u"db", kVendor, &attributes), Bytes({0xA, 0xB, 0xC}));
  EXPECT_EQ(attributes, 0x27u);

  // Time stamp and hash both differ from the first state, so the checks below can tell which
  // record each value came from.
  const AuthState second = MakeAuth(0x0102030405060708ULL, 0x90);
  ASSERT_EQ(Update(u"db", kVendor, 0x27, {0xD}, &second), EFI_SUCCESS);
  UINT8* link = S()->UsedEnd - S()->LastWriteSize;
  EXPECT_EQ(RecordFlags(link), 0xD8);
  // 10 + 1 data byte + 11 = 22. There is no room for a key hash: the one in this second state is
  // not stored.
  ASSERT_EQ(RecordSize(link), NvarHeaderSize + 1 + 11);
  trailer = link + RecordSize(link) - 11;
  // The auth bits stay zero in a continuation; the head keeps them for the whole chain.
  EXPECT_EQ(trailer[0], 0);
  EXPECT_EQ(ReadU64(trailer + 1), second.TimeStamp);
  EXPECT_EQ(ReadU16(trailer + 9), 11);
  EXPECT_EQ(Read(u"db", kVendor), Bytes({0xD}));

  // The time stamp of the chain's end, the key hash of the head.
  AuthState state;
  ReadAuthState(head, S(), &state);
  // The state is put together from three places: non-volatility from the store, the auth bits from
  // the head's trailer and the time stamp from the last link.
  EXPECT_EQ(state.Flags, AuthStateNonVolatile | 0x20);
  EXPECT_EQ(state.TimeStamp, second.TimeStamp);
  EXPECT_EQ(0, std::memcmp(state.KeyHash, first.KeyHash, 32));
}

TEST_F(RecordWriterTest, WriteNewRecord_AuthenticatedWithoutState_ZeroTimeStampAndKeyHash) {
  OpenEmpty();
  ASSERT_EQ(New(u"K", kVendor, 0x17, {1}), EFI_SUCCESS);
  const UINT8* trailer = S()->Begin + RecordSize(S()->Begin) - 43;
  // Attribute 0x17 contains 0x10, so the trailer records that bit even though no state was given.
  EXPECT_EQ(trailer[0], 0x10);
  // Bytes 1 to 40 are time stamp and key hash. They have to be programmed to zero, since erased
  // bytes would read 0xFF.
  for (UINTN i = 1; i < 41; ++i) EXPECT_EQ(trailer[i], 0) << i;
}

TEST_F(RecordWriterTest, ReadAuthState_PlainVariables_OnlyTheStoreBit) {
  StoreImageBuilder b(0x2000);
  b.PutGuid(0, kVendor);
  b.Append(NvarRecord::Head(u"P", 0).Data(Bytes{1}));
  struct Case {
    UINT8 storeFlags;
    UINT8 expected;
  } cases[] = {{StoreNonVolatile, AuthStateNonVolatile}, {0, 0}};
  for (const Case& c : cases) {
    Open(b.Image(), c.storeFlags);
    AuthState state;
    // A marker value. A plain variable has no time stamp to report, so the field must keep what
    // the caller put there.
    state.TimeStamp = 77;
    ReadAuthState(Head(u"P", kVendor), S(), &state);
    EXPECT_EQ(state.Flags, c.expected);
    EXPECT_EQ(state.TimeStamp, 77u);
  }
  AuthState untouched;
  // The store from the last table case is still open, so the head is found; only the store
  // argument is missing, and the state stays at its defaults.
  ReadAuthState(Head(u"P", kVendor), nullptr, &untouched);
  EXPECT_EQ(untouched.Flags, 0);
  ReadAuthState(Head(u"P", kVendor), S(), nullptr);  // nothing to fill
}

// --- Read-back -----------------------------------------------------------------------

TEST_F(RecordWriterTest, WrittenStore_ReadSpineAndARescanAgreeWithTheWriter) {
  // Mixes the kinds of writes: one-byte and UCS-2 names, two GUIDs, an update and an append, with
  // other variables between the links of the first one.
  OpenEmpty(0x3000);
  ASSERT_EQ(New(u"Boot0001", kVendor, kNvBsRt, {1, 1}), EFI_SUCCESS);
  // The first character is above 0xFF, so this name is stored in UCS-2.
  ASSERT_EQ(New(u"\u0416ar", kOther, kNvBs, {2}), EFI_SUCCESS);
  ASSERT_EQ(Update(u"Boot0001", kVendor, kNvBsRt, {3, 3, 3}), EFI_SUCCESS);
  ASSERT_EQ(New(u"Lang", kVendor, kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, {4}), EFI_SUCCESS);
  // The chain now ends in a record holding {3, 3, 3, 5}: the append repeats the value set by the
  // update, not the head's {1, 1}.
  ASSERT_EQ(Update(u"Boot0001", kVendor, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {5}), EFI_SUCCESS);

  UINTN nameSize = 0;
  UINT8 *record = nullptr, *chainEnd = nullptr;
  VariableStore* holder = nullptr;
  ASSERT_TRUE(LocateVariable(u"Boot0001", &kVendor, &nameSize, &record, &chainEnd, &holder, nullptr, nullptr,
                             nullptr));
  EXPECT_EQ(holder, S());
  EXPECT_EQ(record, S()->Begin);
  EXPECT_EQ(nameSize, 9u);
  // The append was the last write to the store, so the chain's end and the most recent record are
  // the same.
  EXPECT_EQ(chainEnd, S()->UsedEnd - S()->LastWriteSize);
  UINTN size = 0;
  const UINT8* data = LocateData(record, nameSize, S(), &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Bytes(data, data + size), Bytes({3, 3, 3, 5}));
  EXPECT_EQ(Read(u"\u0416ar", kOther), Bytes({2}));
  UINT32 attributes = 0;
  EXPECT_EQ(Read(u"Lang", kVendor, &attributes), Bytes({4}));
  EXPECT_EQ(attributes, kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD);

  // A fresh scan of the same bytes finds what the writer's bookkeeping says.
  const VariableStore written = *S();
  VariableStore rescanned{};
  rescanned.Begin = written.Begin;
  rescanned.Size = written.Size;
  // No interface is set, because the scan only reads the image. The descriptor is initialized
  // before the scan, as in Open().
  rescanned.StoreFlags = written.StoreFlags;
  InitStoreDescriptor(&rescanned);
  ScanStoreEnd(&rescanned);
  EXPECT_EQ(rescanned.UsedEnd, written.UsedEnd);
  EXPECT_EQ(rescanned.GuidCount, written.GuidCount);
  // The scan takes the last record's size for this field, so it agrees with the writer only if the
  // record ends exactly at UsedEnd.
  EXPECT_EQ(rescanned.LastWriteSize, written.LastWriteSize);
  EXPECT_TRUE(StoreTailIsClean(S()));
}

TEST_F(RecordWriterTest, WriteNewRecord_AppendWithPrefix_PrefixPrecedesTheData) {
  OpenEmpty();
  const Bytes prefix{1, 2};
  const Bytes data{3};
  // The prefix lets a value be extended that the target store does not hold: old and new data end
  // up together in one head record.
  ASSERT_EQ(WriteNewRecord(u"P", &kVendor, kNvBs | EFI_VARIABLE_APPEND_WRITE, data.size(), data.data(), S(), nullptr,
                           nullptr, prefix.data(), prefix.size()),
            EFI_SUCCESS);
  EXPECT_EQ(Read(u"P", kVendor), Bytes({1, 2, 3}));
  // Without APPEND_WRITE the prefix is no part of the record.
  ASSERT_EQ(WriteNewRecord(u"Q", &kVendor, kNvBs, data.size(), data.data(), S(), nullptr, nullptr, prefix.data(),
                           prefix.size()),
            EFI_SUCCESS);
  // 10 + 1 + 2 for "Q" with terminator + 1 = 14, so the two prefix bytes were not stored anywhere
  // in the record.
  EXPECT_EQ(S()->LastWriteSize, NvarHeaderSize + 1 + 2 + 1);
  EXPECT_EQ(Read(u"Q", kVendor), Bytes({3}));
}

// --- Refusals ----------------------------------------------------------------------------

TEST_F(RecordWriterTest, MissingArgumentsOrInterface_RefusedWithoutWriting) {
  // The store holds a valid variable, so each update call below is wrong in the one argument it
  // leaves out.
  StoreImageBuilder b(0x2000);
  b.PutGuid(0, kVendor);
  const std::size_t at = b.Append(NvarRecord::Head(u"A", 0).Data(Bytes{1}));
  Open(b.Image());
  UINT8* head = S()->Begin + at;
  const Bytes before = image_;
  const UINT8 one = 1;

  EXPECT_EQ(WriteNewRecord(nullptr, &kVendor, kNvBs, 1, &one, S(), nullptr, nullptr, nullptr, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(WriteNewRecord(u"B", nullptr, kNvBs, 1, &one, S(), nullptr, nullptr, nullptr, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(WriteNewRecord(u"B", &kVendor, kNvBs, 1, &one, nullptr, nullptr, nullptr, nullptr, 0),
            EFI_INVALID_PARAMETER);
  // A null data pointer is refused here because the size is 1.
  EXPECT_EQ(WriteNewRecord(u"B", &kVendor, kNvBs, 1, nullptr, S(), nullptr, nullptr, nullptr, 0),
            EFI_INVALID_PARAMETER);
  // The name size 2 is "A" with its terminator, as stored in the head.
  EXPECT_EQ(WriteUpdateRecord(nullptr, 2, kNvBs, 1, &one, head, nullptr, S()),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(WriteUpdateRecord(head, 2, kNvBs, 1, &one, nullptr, nullptr, S()),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(WriteUpdateRecord(head, 2, kNvBs, 1, nullptr, head, nullptr, S()),
            EFI_INVALID_PARAMETER);
  // The current data cannot be located from a link that is no record.
  EXPECT_EQ(WriteUpdateRecord(head, 2, kNvBs, 1, &one, S()->UsedEnd, nullptr, S()), EFI_ABORTED);

  // A store without an interface can still be read but not written. That is reported with its own
  // status, apart from bad arguments and from missing space.
  S()->Interface = nullptr;
  EXPECT_EQ(New(u"B", kVendor, kNvBs, {1}), EFI_UNSUPPORTED);
  EXPECT_EQ(WriteUpdateRecord(head, 2, kNvBs, 1, &one, head, nullptr, S()), EFI_UNSUPPORTED);
  // Checked once at the end, so it covers the refused calls above together.
  EXPECT_EQ(image_, before);
  EXPECT_EQ(gCalls.Begin, 0);
}

TEST_F(RecordWriterTest, WriteUpdateRecord_LastLinkAlreadyPointsSomewhere_RefusedSoOnlyACompactionExtendsIt) {
  // A link whose Next was partly programmed points into space that holds
  // no record: the chain ends there, and its Next cannot take a new value.
  StoreImageBuilder b(0x2000);
  b.PutGuid(0, kVendor);
  // This record is 14 bytes long and its Next leads to offset 32.
  b.Append(NvarRecord::Head(u"A", 0).Data(Bytes{1}).RawNext(0x20));
  // Starts at 14 with its data at 27, so offset 32 falls into the zero bytes. They carry no
  // signature, and the chain of "A" ends at its head.
  b.Append(NvarRecord::Head(u"B", 0).Data(Bytes(40, 0)));
  Open(b.Image());
  const Bytes before = image_;
  EXPECT_EQ(Read(u"A", kVendor), Bytes({1}));
  // The old value is still readable, but an update would have to overwrite a Next that is no
  // longer erased. The status is the one used for missing space.
  EXPECT_EQ(Update(u"A", kVendor, kNvBs, {2}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(image_, before);
  EXPECT_EQ(gCalls.Begin, 0);
}

// --- Recovery and the tail test ------------------------------------------------------------

TEST_F(RecordWriterTest, RecoverFailedWrite_WhatTheImageShows_DecidesUsedEndAndLastWriteSize) {
  // What the interrupted write left behind: nothing attempted, nothing arrived, a body without
  // signature, a signed link nobody points to, a signed link in its chain, a signed head, or only
  // the first bytes.
  enum class Shows { Nothing, Erased, Unsigned, SignedUnlinked, SignedLinked, SignedHead, FirstBytes };
  // Where UsedEnd has to be afterwards: unmoved, behind the whole record, or 4 bytes into it.
  enum class End { Same, Behind, AtOffset4 };
  struct Case {
    Shows shows;
    End end;
    bool lastWriteZero;  // else LastWriteSize = total (or unchanged for End::Same)
    // Whether the store may take further writes. It is false where the leftovers can be neither
    // kept as a record nor written over.
    bool clean;
  } cases[] = {
      {Shows::Nothing, End::Same, false, true},
      {Shows::Erased, End::Same, false, true},
      {Shows::Unsigned, End::Behind, true, true},
      {Shows::SignedUnlinked, End::Same, false, false},
      {Shows::SignedLinked, End::Behind, true, true},
      {Shows::SignedHead, End::Behind, true, true},
      {Shows::FirstBytes, End::AtOffset4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.shows));
    StoreImageBuilder b(0x2000);
    b.PutGuid(0, kVendor);
    // This head is 14 bytes at offset 0, so the failed write starts at 14.
    const std::size_t headAt = b.Append(NvarRecord::Head(u"A", 0).Data(Bytes{1}));
    const std::size_t at = b.Cursor();
    NvarRecord record = c.shows == Shows::SignedHead ? NvarRecord::Head(u"N", 0).Data(Bytes{2, 2})
                                                     : NvarRecord::Link().Data(Bytes{2, 2});
    // 12 bytes for a link, and 15 for the head named "N": 10 + 1 + 2 + 2.
    const std::size_t total = record.Length();
    switch (c.shows) {
      case Shows::Unsigned: b.Append(record, sim::Tear::SignatureErased()); break;
      case Shows::SignedUnlinked:
      case Shows::SignedHead: b.Append(record); break;
      case Shows::SignedLinked: b.AppendLink(headAt, record); break;
      // Five bytes are the signature and the first byte of Size. With UsedEnd moved to offset 4
      // that programmed byte lies right behind it, so the tail does not test clean.
      case Shows::FirstBytes: b.Append(record, sim::Tear::Prefix(5)); break;
      default: break;
    }
    Open(b.Image());
    // The image shows a failed write's leftovers behind the used space.
    S()->UsedEnd = S()->Begin + at;
    // Set back together with UsedEnd to the values before the failed write, because the scan in
    // Open() has already seen the leftovers.
    S()->LastWriteSize = static_cast<UINT16>(at - headAt);
    const UINT16 lastWriteBefore = S()->LastWriteSize;
    // The address the write had reached. It equals UsedEnd when nothing was attempted; the erased
    // case passes the full length although the image shows none of it.
    UINT8* end = c.shows == Shows::Nothing ? S()->UsedEnd : S()->UsedEnd + total;
    // Where the search for the new record begins: a head starts its own chain, while a link must
    // be reachable from the variable's head.
    UINT8* chainStart = c.shows == Shows::SignedHead ? S()->UsedEnd : S()->Begin + headAt;

    RecoverFailedWrite(S(), end, total, chainStart);
    const UINTN expectedUsed = c.end == End::Same ? at : c.end == End::Behind ? at + total : at + 4;
    EXPECT_EQ(Used(), expectedUsed);
    // Three outcomes: 0 when the record was stepped over or kept, the old value when nothing was
    // left behind, and the attempted length otherwise. For the unlinked record that length does
    // not match a record ending at UsedEnd, so the tail test fails and stops further writes.
    const UINT16 expectedLastWrite = c.lastWriteZero         ? 0
                                     : c.end == End::Same && c.clean ? lastWriteBefore
                                                                     : static_cast<UINT16>(total);
    EXPECT_EQ(S()->LastWriteSize, expectedLastWrite);
    EXPECT_EQ(StoreTailIsClean(S()), c.clean);
  }
}

TEST_F(RecordWriterTest, StoreTailIsClean_EachTest) {
  enum class Damage { None, LastWriteNotARecord, SignatureProgrammed, SizeProgrammed, NextSlotUsed, FlagsOnly };
  struct Case {
    Damage damage;
    bool clean;
  } cases[] = {
      {Damage::None, true},          {Damage::LastWriteNotARecord, false}, {Damage::SignatureProgrammed, false},
      {Damage::SizeProgrammed, false}, {Damage::NextSlotUsed, false},
      // Only Signature and Size are looked at: behind them the record area is not read.
      {Damage::FlagsOnly, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.damage));
    StoreImageBuilder b(0x2000);
    b.PutGuid(0, kVendor);
    b.Append(NvarRecord::Head(u"A", 0).Data(Bytes{1}));
    const std::size_t at = b.Cursor();
    switch (c.damage) {
      // The first signature byte. A single programmed byte there is enough to fail the test.
      case Damage::SignatureProgrammed: b.PutBytes(at, {0x4E}); break;
      // Byte 5 is the second byte of Size, the last of the six bytes looked at behind UsedEnd.
      case Damage::SizeProgrammed: b.PutBytes(at + 5, {0x00}); break;
      // Slot 1 is the one the next new GUID would get, since the store counts one GUID.
      case Damage::NextSlotUsed: b.PutGuid(1, kOther); break;
      // Offset 9 is the Flags byte, which lies behind Signature and Size.
      case Damage::FlagsOnly: b.PutBytes(at + 9, {0x88}); break;
      default: break;
    }
    Open(b.Image());
    // The used space ends at the damage, as after a write that failed there.
    S()->UsedEnd = S()->Begin + at;
    // The only record starts at offset 0, so its size equals its end, 14.
    S()->LastWriteSize = static_cast<UINT16>(at);
    // A slot used only by the table (no record refers to it) is not counted.
    ASSERT_EQ(S()->GuidCount, 1);
    // Three bytes before UsedEnd is the middle of the record and not the start of one.
    if (c.damage == Damage::LastWriteNotARecord) S()->LastWriteSize = 3;
    EXPECT_EQ(StoreTailIsClean(S()), c.clean);
  }
  // Without a store there is no tail to write to, so the answer is false and not a crash.
  EXPECT_FALSE(StoreTailIsClean(nullptr));
}

}  // namespace
