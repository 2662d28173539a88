// The image builder itself, checked against record bytes written out by hand:
// the reader tests rest on it, so it must be right on its own.
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

#include "sim/flash/store_image_builder.h"

namespace {

using sim::NvarRecord;
using sim::StoreImageBuilder;
using sim::Tear;
using Bytes = std::vector<std::uint8_t>;

constexpr EFI_GUID kGuid = MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
// The first three GUID fields are stored little-endian, so 01234567 becomes 67 45 23 01; the last
// eight bytes keep their text order.
const Bytes kGuidLe = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Adds bytes 4, 5, 9 and everything from 10 on, modulo 256. The signature stays out, and so do
// bytes 6 to 8: they hold the next offset, which is filled in when a link is appended later and
// would otherwise spoil the sum.
std::uint8_t ChecksumSpan(const Bytes& r) {
  std::uint8_t sum = static_cast<std::uint8_t>(r[4] + r[5] + r[9]);
  for (std::size_t i = 10; i < r.size(); ++i) sum = static_cast<std::uint8_t>(sum + r[i]);
  return sum;
}

TEST(StoreImageBuilder, HeadOneByteIndexed_ComposesHeaderIndexNameAndData) {
  Bytes r = NvarRecord::Head(u"Ab", 2).Data({0x11}).Bytes();
  // Size 15 is 10 header bytes, 1 GUID index, 3 name bytes with the closing zero and 1 data byte.
  EXPECT_EQ(r, (Bytes{'N', 'V', 'A', 'R', 15, 0, 0xFF, 0xFF, 0xFF, 0x82, 2, 'A', 'b', 0, 0x11}));
}

TEST(StoreImageBuilder, HeadWithCharacterAbove255_IsUcs2WithInlineGuid) {
  NvarRecord record = NvarRecord::Head(u"\u0141", kGuid).Runtime();
  Bytes r = record.Bytes();
  // Size 30 is 10 header bytes, the 16-byte GUID and two UCS-2 units, the second being the
  // terminator. Flag 0x02 is clear because the name is not one-byte.
  EXPECT_EQ(r, Concat({{'N', 'V', 'A', 'R', 30, 0, 0xFF, 0xFF, 0xFF, 0x85}, kGuidLe, {0x41, 0x01, 0, 0}}));
  EXPECT_EQ(record.NameSize(), 4u);
}

TEST(StoreImageBuilder, ForcedForms_OverrideTheAutomaticChoice) {
  EXPECT_EQ(NvarRecord::Head(u"A", kGuid).Ucs2().Bytes().size(), 10u + 16u + 4u);
  // U+00E9 still fits in one byte, so the automatic choice must not go to UCS-2 for it.
  EXPECT_EQ(NvarRecord::Head(u"\u00E9", 0).Bytes()[9] & sim::nvar::kOneByteName, sim::nvar::kOneByteName);
  EXPECT_THROW(NvarRecord::Head(u"\u0141", 0).OneByte(), std::invalid_argument);
}

TEST(StoreImageBuilder, LinkWithAuthTrailer_IsElevenTrailerBytesAfterTheData) {
  Bytes r = NvarRecord::Link().Data({1, 2}).AuthLinkTrailer(0x0102030405060708ULL).Bytes();
  // Size 23 is 10 + 2 + 11. The trailer is a flags byte, the 8-byte stamp with its low byte first,
  // and a 2-byte size that counts itself.
  EXPECT_EQ(r, (Bytes{'N', 'V', 'A', 'R', 23, 0, 0xFF, 0xFF, 0xFF, 0x98, 1, 2,  // header, data
                      0x00, 8, 7, 6, 5, 4, 3, 2, 1, 11, 0}));                    // trailer
}

TEST(StoreImageBuilder, AuthHeadTrailer_Is43BytesWithFlagsStampAndKeyHash) {
  std::array<std::uint8_t, 32> hash{};
  std::iota(hash.begin(), hash.end(), 0xA0);
  Bytes r = NvarRecord::Head(u"K", 0).Data({9}).AuthHeadTrailer(0x20, 7, hash).Bytes();
  // 43 is 1 flags byte, 8 stamp bytes, 32 hash bytes and 2 size bytes.
  ASSERT_EQ(r.size(), 10u + 1 + 2 + 1 + 43);
  EXPECT_EQ(r[9], 0x80 | 0x40 | 0x10 | 0x02);
  const std::size_t t = r.size() - 43;
  EXPECT_EQ(r[t], 0x20);
  EXPECT_EQ(r[t + 1], 7);
  EXPECT_EQ(r[t + 9], 0xA0);
  // Last hash byte: the hash runs from t + 9 to t + 40, and 0xA0 + 31 is 0xBF.
  EXPECT_EQ(r[t + 40], 0xBF);
  EXPECT_EQ(r[r.size() - 2], 43);
  EXPECT_EQ(r[r.size() - 1], 0);
}

TEST(StoreImageBuilder, Checksum_CorrectSumsToZeroAndWrongDoesNot) {
  Bytes good = NvarRecord::Head(u"Sum", kGuid).Data({1, 2, 3}).Checksum().Bytes();
  Bytes bad = NvarRecord::Head(u"Sum", kGuid).Data({1, 2, 3}).Checksum(false).Bytes();
  EXPECT_EQ(ChecksumSpan(good), 0);
  EXPECT_NE(ChecksumSpan(bad), 0);
  // Plain trailer: TrailerFlags with ChecksumPresent, the checksum byte, TrailerSize 4.
  EXPECT_EQ(good[good.size() - 4], sim::nvar::kChecksumPresent);
  EXPECT_EQ(good[good.size() - 2], 4);
  EXPECT_EQ(good[9] & sim::nvar::kHasTrailer, sim::nvar::kHasTrailer);
}

TEST(StoreImageBuilder, Tears_LeaveSignatureErasedAndCursorBehindTheWholeRecord) {
  StoreImageBuilder image(256);
  NvarRecord record = NvarRecord::Head(u"T", 0).Data({5, 6, 7});
  const Bytes full = record.Bytes();
  std::size_t a = image.Append(record, Tear::SignatureErased());
  std::size_t b = image.Append(record, Tear::AfterSize());
  std::size_t c = image.Append(record, Tear::Prefix(8));
  // The record takes 16 bytes, so the three land at 0, 16 and 32: a torn record still uses up its
  // full length. The checks on the first one below index from 0 and need it to start there.
  EXPECT_EQ(b, a + full.size());
  EXPECT_EQ(c, b + full.size());
  EXPECT_EQ(image.Cursor(), c + full.size());
  const Bytes& img = image.Image();
  EXPECT_EQ(Bytes(img.begin(), img.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(img.begin() + 4, img.begin() + full.size()), Bytes(full.begin() + 4, full.end()));
  EXPECT_EQ(Bytes(img.begin() + b, img.begin() + b + 7), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, full[4], full[5], 0xFF}));
  EXPECT_EQ(img[c + 7], full[7]);
  EXPECT_EQ(img[c + 8], 0xFF);
}

TEST(StoreImageBuilder, AppendLinkAndGuidTable_PlaceNextOffsetAndSlotsFromTheTop) {
  StoreImageBuilder image(512);
  image.Header(Bytes(24, 0x00)).PutGuid(0, kGuid).PutGuid(1, kGuid);
  std::size_t head = image.Append(NvarRecord::Head(u"C", 0).Data({1}));
  image.Skip(3);
  std::size_t link = image.AppendLink(head, NvarRecord::Link().Data({2}));
  EXPECT_EQ(head, 24u);
  EXPECT_EQ(link, head + 14 + 3);
  const Bytes& img = image.Image();
  // The next offset counts from the start of the head, not of the image: 14 record bytes plus 3
  // skipped give 17, low byte first in three bytes.
  EXPECT_EQ(img[head + 6], 17);
  EXPECT_EQ(img[head + 7], 0);
  EXPECT_EQ(img[head + 8], 0);
  EXPECT_EQ(Bytes(img.end() - 16, img.end()), kGuidLe);
  EXPECT_EQ(Bytes(img.end() - 32, img.end() - 16), kGuidLe);
  EXPECT_EQ(StoreImageBuilder::GuidSlotOffset(512, 3), 512u - 64u);
  image.Delete(head);
  // Deleting clears only 0x80 of the former 0x82. The check sees it because img refers to the
  // builder's live buffer.
  EXPECT_EQ(img[head + 9], 0x02);
}

TEST(StoreImageBuilder, RecordThatDoesNotFit_IsRefused) {
  StoreImageBuilder image(16);
  // The record needs 10 + 16 + 5 = 31 bytes, more than the whole image.
  EXPECT_THROW(image.Append(NvarRecord::Head(u"Long", kGuid)), std::out_of_range);
}

}  // namespace
