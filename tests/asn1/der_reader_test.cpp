// The DER element reader, the OID and bit-string readers and the scratch
// heap, over hand-made bytes: every header form, every way a header can be
// cut short or claim more than is there, and the heap's first-fit reuse.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "asn1/der_reader.h"
#include "support/der_builder.h"

namespace {

using der::Bytes;

// Rows of bytes are copied into a vector, read with ReadDerElement and compared field by field
// with what the row expects. ReadOid gets elements that ReadDerElement has filled, while DecodeOid
// and ReadBitFlags take content bytes directly. The fixture's region puts the current heap in
// place for the heap tests, and the last test does without the fixture because it needs that
// shared state to hold no heap.
struct HeaderCase {
  const char* What;
  Bytes Input;
  int Result;
  UINT8 Class;
  UINT32 Tag;
  UINT32 Length;
  std::size_t HeaderSize;
};

// Backs the length a header claims with real bytes, so that a long-form row stands or falls by its
// header. The row with five length bytes claims 1 and gets 1, which leaves the count of length
// bytes as the reason to refuse it.
Bytes WithContent(Bytes header, std::size_t n) {
  header.resize(header.size() + n, 0xAB);
  return header;
}

TEST(ReadDerElementTest, HeaderForms_AcceptedAndRefusedAsTheRulesSay) {
  const HeaderCase cases[] = {
      {"short length", {0x04, 0x02, 0x11, 0x22}, 0, 0, 4, 2, 2},
      {"one length byte", WithContent({0x02, 0x81, 0x80}, 128), 0, 0, 2, 128, 3},
      {"two length bytes", WithContent({0x04, 0x82, 0x01, 0x00}, 256), 0, 0, 4, 256, 4},
      {"four length bytes", WithContent({0x04, 0x84, 0x01, 0x00, 0x00, 0x00}, 0x1000000), 0, 0, 4, 0x1000000, 6},
      {"five length bytes", WithContent({0x02, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01}, 1), -1, 0, 0, 0, 0},
      {"length form 0xFF", {0x02, 0xFF, 0x00}, -1, 0, 0, 0, 0},
      {"high tag number", {0x1F, 0x81, 0x00, 0x00}, 0, 0, 128, 0, 4},
      {"high tag number 31", {0x1F, 0x1F, 0x00}, 0, 0, 31, 0, 3},
      {"largest high tag number", {0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, 0, 0, 0xFFFFFFFF, 0, 7},
      {"context class, constructed", {0xA3, 0x00}, 0, 2, 3, 0, 2},
      {"private class", {0xC1, 0x00}, 0, 3, 1, 0, 2},
      {"no byte", {}, -1, 0, 0, 0, 0},
      {"identifier only", {0x30}, -1, 0, 0, 0, 0},
      {"high tag cut short", {0x1F, 0x81}, -1, 0, 0, 0, 0},
      {"length bytes cut short", {0x04, 0x82, 0x01}, -1, 0, 0, 0, 0},
      {"content one byte short", {0x04, 0x03, 0x01, 0x02}, -1, 0, 0, 0, 0},
      {"four-byte length far past the end", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xF0, 0x00}, -1, 0, 0, 0, 0},
      {"BOOLEAN 0xFF", {0x01, 0x01, 0xFF}, 0, 0, 1, 1, 2},
      {"BOOLEAN 0x00", {0x01, 0x01, 0x00}, 0, 0, 1, 1, 2},
      {"BOOLEAN 0x01", {0x01, 0x01, 0x01}, -1, 0, 0, 0, 0},
      {"BOOLEAN of two bytes", {0x01, 0x02, 0xFF, 0xFF}, -1, 0, 0, 0, 0},
      {"BOOLEAN empty", {0x01, 0x00}, -1, 0, 0, 0, 0},
      {"context [1] of one byte 0x01 is no BOOLEAN", {0x81, 0x01, 0x01}, 0, 2, 1, 1, 2},
      // What DER does not allow, each a way of writing one element twice.
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, -1, 0, 0, 0, 0},
      {"long form for a short length", {0x04, 0x81, 0x01, 0xAA}, -1, 0, 0, 0, 0},
      {"long form for 127", WithContent({0x04, 0x81, 0x7F}, 127), -1, 0, 0, 0, 0},
      {"length with a leading zero byte", WithContent({0x04, 0x82, 0x00, 0x80}, 128), -1, 0, 0, 0, 0},
      {"length of four bytes with leading zeros", {0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA}, -1, 0, 0, 0, 0},
      {"high tag number below 31", {0x1F, 0x10, 0x00}, -1, 0, 0, 0, 0},
      {"high tag number 30", {0x1F, 0x1E, 0x00}, -1, 0, 0, 0, 0},
      {"high tag number with a leading 0x80", {0x1F, 0x80, 0x81, 0x00, 0x00}, -1, 0, 0, 0, 0},
      {"high tag number of 33 bits wrapping to SEQUENCE", {0x3F, 0x90, 0x80, 0x80, 0x80, 0x10, 0x00}, -1, 0, 0, 0, 0},
      {"high tag number of 36 bits", {0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, -1, 0, 0, 0, 0},
      // The universal types whose form and content DER fixes.
      {"SEQUENCE not constructed", {0x10, 0x00}, -1, 0, 0, 0, 0},
      {"SET not constructed", {0x11, 0x00}, -1, 0, 0, 0, 0},
      {"INTEGER constructed", {0x22, 0x03, 0x02, 0x01, 0x05}, -1, 0, 0, 0, 0},
      {"OCTET STRING constructed", {0x24, 0x03, 0x04, 0x01, 0x05}, -1, 0, 0, 0, 0},
      {"UTF8String constructed", {0x2C, 0x03, 0x0C, 0x01, 0x41}, -1, 0, 0, 0, 0},
      {"UTCTime constructed", {0x37, 0x00}, -1, 0, 0, 0, 0},
      {"end-of-contents", {0x00, 0x00}, -1, 0, 0, 0, 0},
      {"INTEGER empty", {0x02, 0x00}, -1, 0, 0, 0, 0},
      {"INTEGER 00 7F: a redundant zero", {0x02, 0x02, 0x00, 0x7F}, -1, 0, 0, 0, 0},
      {"INTEGER FF 80: a redundant sign byte", {0x02, 0x02, 0xFF, 0x80}, -1, 0, 0, 0, 0},
      {"INTEGER 00 80: the zero keeps it positive", {0x02, 0x02, 0x00, 0x80}, 0, 0, 2, 2, 2},
      {"INTEGER FF 7F", {0x02, 0x02, 0xFF, 0x7F}, 0, 0, 2, 2, 2},
      {"ENUMERATED 00 01", {0x0A, 0x02, 0x00, 0x01}, -1, 0, 0, 0, 0},
      {"BIT STRING empty", {0x03, 0x00}, -1, 0, 0, 0, 0},
      {"BIT STRING with 8 unused bits", {0x03, 0x02, 0x08, 0x00}, -1, 0, 0, 0, 0},
      {"BIT STRING with 7 unused bits", {0x03, 0x02, 0x07, 0x80}, 0, 0, 3, 2, 2},
      {"NULL with content", {0x05, 0x01, 0x00}, -1, 0, 0, 0, 0},
      {"NULL", {0x05, 0x00}, 0, 0, 5, 0, 2},
      {"OID empty", {0x06, 0x00}, -1, 0, 0, 0, 0},
      {"OID ending inside a number", {0x06, 0x02, 0x55, 0x9D}, -1, 0, 0, 0, 0},
      {"OID with a leading 0x80 in a number", {0x06, 0x03, 0x55, 0x80, 0x1D}, -1, 0, 0, 0, 0},
      {"OID with 0x80 inside a number", {0x06, 0x03, 0x55, 0x81, 0x80}, -1, 0, 0, 0, 0},
      {"OID 2.5.(128)", {0x06, 0x03, 0x55, 0x81, 0x00}, 0, 0, 6, 3, 2},
      {"a universal tag no type has, constructed", {0x2E, 0x00}, 0, 0, 14, 0, 2},
      {"EMBEDDED PDV primitive, left to the caller", {0x0B, 0x00}, 0, 0, 11, 0, 2},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.What);
    // A copy of exactly the input's size, so a read past it is a sanitizer report.
    std::vector<UINT8> input(c.Input);
    DerElement e;
    std::memset(&e, 0x5A, sizeof e);
    ASSERT_EQ(ReadDerElement(input.data(), input.size(), &e), c.Result);
    if (c.Result != 0) {
      EXPECT_EQ(e.Value, nullptr);
      EXPECT_EQ(e.Length, 0u);
      continue;
    }
    EXPECT_EQ(e.Class, c.Class);
    EXPECT_EQ(e.Tag, c.Tag);
    EXPECT_EQ(e.Length, c.Length);
    EXPECT_EQ(e.Value, input.data() + c.HeaderSize);
  }
}

TEST(ReadDerElementTest, SizeBelowTheBuffer_LengthCheckedAgainstTheSizeGiven) {
  const UINT8 bytes[] = {0x04, 0x03, 0x01, 0x02, 0x03};
  DerElement e;
  EXPECT_EQ(ReadDerElement(bytes, 5, &e), 0);
  // Header and content take 2 + 3 = 5 bytes; the fifth is in the array but lies past the size
  // given, so it must not count.
  EXPECT_EQ(ReadDerElement(bytes, 4, &e), -1);
  EXPECT_EQ(ReadDerElement(nullptr, 4, &e), -1);
}

struct OidCase {
  const char* What;
  Bytes Content;
  int Result;
  std::vector<UINT32> Arcs;
};

TEST(DecodeOidTest, Arcs_FirstNumberSplitAndLimits) {
  Bytes twenty{0x2A};  // 1.2 then 18 more arcs
  for (int i = 0; i < 18; ++i) twenty.push_back(static_cast<UINT8>(i + 1));
  Bytes twentyOne = twenty;
  twentyOne.push_back(0x07);
  std::vector<UINT32> twentyArcs{1, 2};
  for (UINT32 i = 0; i < 18; ++i) twentyArcs.push_back(i + 1);
  const OidCase cases[] = {
      {"keyUsage", {0x55, 0x1D, 0x0F}, 0, {2, 5, 29, 15}},
      {"first number 1079 is 2.999", {0x88, 0x37}, 0, {2, 999}},
      {"rsaEncryption", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}, 0, {1, 2, 840, 113549, 1, 1, 1}},
      {"first arc 0", {0x09, 0x92, 0x26}, 0, {0, 9, 2342}},
      {"empty content", {}, 0, {}},
      {"number cut short", {0x55, 0x9D}, -1, {}},
      {"twenty arcs", twenty, 0, twentyArcs},
      {"twenty-one arcs", twentyOne, -1, {}},
      {"largest 32-bit arc", {0x55, 0x1D, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0, {2, 5, 29, 0xFFFFFFFF}},
      {"a leading 0x80 in an arc", {0x55, 0x1D, 0x80, 0x0F}, -1, {}},
      {"a leading 0x80 in the first number", {0x80, 0x55, 0x1D}, -1, {}},
      {"the last byte continues", {0x55, 0x1D, 0x8F}, -1, {}},
  };
  for (const OidCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<UINT8> input(c.Content);
    OidArcs arcs;
    ASSERT_EQ(DecodeOid(input.data(), input.size(), &arcs), c.Result);
    if (c.Result != 0) continue;
    ASSERT_EQ(arcs.Count, c.Arcs.size());
    for (std::size_t i = 0; i < c.Arcs.size(); ++i) EXPECT_EQ(arcs.Arc[i], c.Arcs[i]) << i;
  }
}

// An arc too wide for 32 bits is valid DER: it is decoded, marked as not
// held, and never equals an OID of 32-bit arcs, whatever its low bits.
TEST(DecodeOidTest, ArcsOver32Bits_KeptAsOversizedAndNeverEqual) {
  const UINT32 keyUsage[] = {2, 5, 29, 15};
  const UINT32 twoDotFifteen[] = {2, 15};
  struct Case {
    const char* What;
    Bytes Content;
    UINT64 Count;
    const UINT32* Alias;
    UINT64 AliasCount;
  } cases[] = {
      {"2.5.29.(2^32 + 15)", {0x55, 0x1D, 0x90, 0x80, 0x80, 0x80, 0x0F}, 4, keyUsage, 4},
      {"2.5.29.(2^64 + 15)", {0x55, 0x1D, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x0F}, 4, keyUsage, 4},
      {"first number 2^32 + 95 (2.(2^32 + 15))", {0x90, 0x80, 0x80, 0x80, 0x5F}, 2, twoDotFifteen, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<UINT8> input(c.Content);
    OidArcs arcs;
    ASSERT_EQ(DecodeOid(input.data(), input.size(), &arcs), 0);
    EXPECT_EQ(arcs.Count, c.Count);
    EXPECT_NE(arcs.Oversized, 0);
    EXPECT_FALSE(OidEquals(arcs, c.Alias, c.AliasCount));
  }
  const UINT8 fits[] = {0x55, 0x1D, 0x0F};
  OidArcs arcs;
  ASSERT_EQ(DecodeOid(fits, sizeof fits, &arcs), 0);
  EXPECT_EQ(arcs.Oversized, 0);
  EXPECT_TRUE(OidEquals(arcs, keyUsage, 4));
}

TEST(ReadOidTest, OnlyANonEmptyUniversalOid_NextIsTheByteAfterIt) {
  const UINT8 bytes[] = {0x06, 0x03, 0x55, 0x1D, 0x13, 0x99};
  DerElement e;
  ASSERT_EQ(ReadDerElement(bytes, sizeof bytes, &e), 0);
  OidArcs arcs;
  const UINT8* next = nullptr;
  ASSERT_EQ(ReadOid(&arcs, &next, e), 0);
  EXPECT_EQ(next, bytes + 5);
  const UINT32 basicConstraints[] = {2, 5, 29, 19};
  EXPECT_TRUE(OidEquals(arcs, basicConstraints, 4));
  EXPECT_FALSE(OidEquals(arcs, basicConstraints, 3));

  const UINT8 context[] = {0x86, 0x01, 0x2A};
  const UINT8 octets[] = {0x04, 0x01, 0x2A};
  for (const auto* input : {context, octets}) {
    ASSERT_EQ(ReadDerElement(input, 3, &e), 0);
    EXPECT_EQ(ReadOid(&arcs, &next, e), -1);
  }
  // An empty OID is no DER element at all; ReadOid refuses one built by hand.
  const UINT8 empty[] = {0x06, 0x00};
  EXPECT_EQ(ReadDerElement(empty, 2, &e), -1);
  e = DerElement{empty + 2, DerClassUniversal, 0, DerTagOid, 0};
  EXPECT_EQ(ReadOid(&arcs, &next, e), -1);
}

TEST(ReadBitFlagsTest, NamedBitNIsBitN) {
  const UINT8 keyUsage[] = {0x05, 0xA0};  // digitalSignature, keyEncipherment
  EXPECT_EQ(ReadBitFlags(keyUsage, 2), 0x5u);
  const UINT8 decipherOnly[] = {0x07, 0x00, 0x80};
  EXPECT_EQ(ReadBitFlags(decipherOnly, 3), 0x100u);
  const UINT8 fiveBytes[] = {0x00, 0x80, 0x00, 0x00, 0x01, 0xFF};  // bits past 31 not read
  EXPECT_EQ(ReadBitFlags(fiveBytes, 6), 0x80000001u);
  const UINT8 unusedBitSet[] = {0x01, 0x87};  // bit 7 lies in the unused bit
  EXPECT_EQ(ReadBitFlags(unusedBitSet, 2), 0x61u);
  const UINT8 unusedInFirstOfTwo[] = {0x07, 0xFF, 0x80};  // only the last byte has unused bits
  EXPECT_EQ(ReadBitFlags(unusedInFirstOfTwo, 3), 0x1FFu);
  const UINT8 unusedOnly[] = {0x00};
  EXPECT_EQ(ReadBitFlags(unusedOnly, 1), 0u);
  EXPECT_EQ(ReadBitFlags(unusedOnly, 0), 0u);
}

class ScratchHeapTest : public ::testing::Test {
 protected:
  ScratchHeapRegion region;
};

TEST_F(ScratchHeapTest, Descriptor_ArenaAfterItEntriesAtTheEnd) {
  const ScratchHeap* heap = CurrentScratchHeap();
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(heap->Base, region.Start() + sizeof(ScratchHeap));
  // Size takes in the entry table too, so blocks and their entries draw on the same space.
  EXPECT_EQ(heap->Size, ScratchHeapRegionSize - sizeof(ScratchHeap));
  EXPECT_EQ(reinterpret_cast<UINT8*>(heap->Last), region.Start() + ScratchHeapRegionSize - 16);
}

TEST_F(ScratchHeapTest, FirstFitReusesAFreedBlockThatIsLargeEnough) {
  UINT8* base = CurrentScratchHeap()->Base;
  auto* a = static_cast<UINT8*>(ScratchAlloc(1088));
  EXPECT_EQ(a, base);
  auto* b = static_cast<UINT8*>(ScratchAlloc(100));
  // Sizes round up to granules of 128 bytes: 1088 takes 9 of them, which puts b at 1152.
  EXPECT_EQ(b, base + 1152);
  std::memset(a, 0xEE, 1088);
  ScratchFree(a);
  // 1000 bytes need only 8 granules, but the loop below covers all 9 of the freed block, including
  // the tail this request does not ask for.
  auto* c = static_cast<UINT8*>(ScratchAlloc(1000));
  ASSERT_EQ(c, base);
  // Freed blocks come back zero-filled.
  for (int i = 0; i < 1152; ++i) ASSERT_EQ(c[i], 0) << i;
  // Too large for the freed block: appended after b.
  ScratchFree(c);
  EXPECT_EQ(ScratchAlloc(1200), base + 1152 + 128);
  // A pointer no entry holds is ignored.
  ScratchFree(base + 5);
  EXPECT_EQ(ScratchAlloc(1000), base);
}

TEST_F(ScratchHeapTest, BlockLimits_255GranulesAndAFullArena) {
  // 255 granules of 128 bytes are 32640 bytes; one byte more would need a 256th.
  EXPECT_EQ(ScratchAlloc(32641), nullptr);
  EXPECT_NE(ScratchAlloc(32640), nullptr);
  EXPECT_NE(ScratchAlloc(32640), nullptr);
  // A third block of 255 granules no longer fits below the entry table.
  EXPECT_EQ(ScratchAlloc(32640), nullptr);
  ScratchReset();
  std::size_t blocks = 0;
  while (ScratchAlloc(128) != nullptr) ++blocks;
  // Each block takes a granule and a 16-byte entry.
  EXPECT_EQ(blocks, (ScratchHeapRegionSize - sizeof(ScratchHeap)) / (128 + 16));
  ScratchReset();
  EXPECT_EQ(ScratchAlloc(128), CurrentScratchHeap()->Base);
}

TEST_F(ScratchHeapTest, ZeroBytes_DistinctBlocks) {
  void* a = ScratchAlloc(0);
  void* b = ScratchAlloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
}

TEST_F(ScratchHeapTest, ResetClearsTheArena) {
  auto* a = static_cast<UINT8*>(ScratchAlloc(300));
  std::memset(a, 0x77, 300);
  ScratchReset();
  auto* b = static_cast<UINT8*>(ScratchAlloc(300));
  // Only at the same address does the zero check show that the reset wiped the 0x77 bytes.
  ASSERT_EQ(a, b);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST(ScratchHeapAbsentTest, NoHeap_NothingHandedOut) {
  ResetScratchHeapState();
  EXPECT_EQ(CurrentScratchHeap(), nullptr);
  EXPECT_EQ(ScratchAlloc(16), nullptr);
  ScratchFree(nullptr);
  ScratchReset();
  InitScratchHeap(nullptr, ScratchHeapRegionSize);
  EXPECT_EQ(CurrentScratchHeap(), nullptr);
}

}  // namespace
