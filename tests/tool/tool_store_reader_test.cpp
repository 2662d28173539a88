// The tool's own reader of store areas, against areas composed with the
// independent image builder, and the search for store areas in an image.
#include <gtest/gtest.h>

#include <map>

#include "sim/flash/store_area_format.h"
#include "sim/flash/store_image_builder.h"
#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/store_reader.h"
#include "tool/tool_json.h"
#include "tool/tool_sandbox.h"

#include <nlohmann/json.hpp>

namespace smmvar {
namespace {

using sim::NvarRecord;
using sim::StoreImageBuilder;
using sim::Tear;

constexpr EFI_GUID kVendor = MakeGuid("0123ABCD-4567-89EF-0123-456789ABCDEF");
constexpr EFI_GUID kOther = MakeGuid("FEDCBA98-7654-3210-FEDC-BA9876543210");
constexpr std::size_t kArea = 0x2000;
// Records begin right behind a header of this length, so the tests count offsets and used bytes
// from here.
constexpr std::size_t kFirst = 0x60;

// An area holding the store file in the given state, records from 0x60.
StoreImageBuilder Area(std::uint8_t state = sim::kAreaCurrent) {
  // FormatStoreArea composes a complete area, of which the builder takes just the first 0x60 bytes
  // as its header. The records are appended by each test from that offset on.
  sim::AreaFormat format;
  format.Size = kArea;
  format.State = state;
  const std::vector<std::uint8_t> header = sim::FormatStoreArea(format);
  StoreImageBuilder b(kArea);
  b.Header(std::vector<std::uint8_t>(header.begin(), header.begin() + kFirst));
  return b;
}

TEST(ToolStoreReader, ChainsDeletedAndTornRecords_AreEachSeenForWhatTheyAre) {
  StoreImageBuilder b = Area();
  // Slot 0 has to be filled so that the records below can name their GUID by index 0. "Gone"
  // carries its GUID inline instead, which shows later as a GuidIndex of -1 and a GuidCount of 1.
  b.PutGuid(0, kVendor);
  const std::size_t alpha = b.Append(NvarRecord::Head(u"Alpha", 0).Data({1, 2, 3}));
  // AppendLink takes the offset of the record it continues, so the chain runs alpha, link1, link2.
  // Each link replaces the data before it: {1, 2, 3}, then {4, 5}, then {6}.
  const std::size_t link1 = b.AppendLink(alpha, NvarRecord::Link().Data({4, 5}));
  const std::size_t link2 = b.AppendLink(link1, NvarRecord::Link().Data({6}));
  const std::size_t gone = b.Append(NvarRecord::Head(u"Gone", kOther).Data({9}).Deleted());
  const std::size_t wide = b.Append(NvarRecord::Head(u"\u0141ukasz", 0).Data({7}).Runtime());
  const std::size_t torn = b.Append(NvarRecord::Head(u"Torn", 0).Data({8, 8}), Tear::SignatureErased());

  const AreaView v = ReadArea(b.Image());
  ASSERT_TRUE(v.Header.StoreFile);
  EXPECT_EQ(v.Header.State, sim::kAreaCurrent);
  const StoreView& s = v.Store;
  // The walk yields records in physical order, and links, deleted and torn records each take an
  // index of their own. The indexes below therefore depend on the append order above, and the
  // count is asserted first so that none of them reads past the end.
  ASSERT_EQ(s.Records.size(), 6u);
  EXPECT_EQ(s.FirstRecord, kFirst);

  const RecordView& a = s.Records[0];
  EXPECT_EQ(a.Offset, alpha);
  EXPECT_EQ(a.Kind, RecordKind::Head);
  EXPECT_EQ(a.Name, u"Alpha");
  EXPECT_TRUE(a.OneByteName);
  EXPECT_EQ(a.GuidIndex, 0);
  EXPECT_EQ(a.Guid, kVendor);
  EXPECT_EQ(a.Attributes, 0x3u);
  // The head still supplies the name, GUID and attributes of the variable, but its data is
  // superseded as soon as a valid link follows.
  EXPECT_FALSE(a.Current);
  EXPECT_EQ(s.Records[1].Offset, link1);
  EXPECT_EQ(s.Records[1].Kind, RecordKind::Link);
  // ChainHead is an index into Records, not an offset in the area.
  EXPECT_EQ(s.Records[1].ChainHead, 0u);
  EXPECT_FALSE(s.Records[1].Current);
  EXPECT_EQ(s.Records[2].Offset, link2);
  EXPECT_TRUE(s.Records[2].Current);
  // Asked with the head of the chain, CurrentData follows it to link2 and returns that link's
  // single byte.
  const auto current = s.CurrentData(b.Image(), a);
  EXPECT_EQ(std::vector<std::uint8_t>(current.begin(), current.end()), std::vector<std::uint8_t>{6});

  EXPECT_EQ(s.Records[3].Offset, gone);
  EXPECT_FALSE(s.Records[3].Live);
  // An inline GUID has no slot in the table, hence -1, while Guid is filled in either way.
  EXPECT_EQ(s.Records[3].GuidIndex, -1);
  EXPECT_EQ(s.Records[3].Guid, kOther);
  EXPECT_EQ(s.Records[4].Offset, wide);
  EXPECT_EQ(s.Records[4].Name, u"\u0141ukasz");
  EXPECT_FALSE(s.Records[4].OneByteName);
  // Runtime() adds 0x4 to the 0x3 that the builder gives a record by default, as seen on Alpha.
  EXPECT_EQ(s.Records[4].Attributes, 0x7u);
  EXPECT_EQ(s.Records[5].Offset, torn);
  EXPECT_EQ(s.Records[5].Kind, RecordKind::Torn);
  EXPECT_EQ(s.Records[5].Problem, "signature not written");

  // Alpha and the wide name count. The two links belong to Alpha, and the deleted and torn records
  // stand for no variable.
  EXPECT_EQ(s.Variables, 2u);
  EXPECT_EQ(s.DeletedRecords, 1u);
  EXPECT_EQ(s.LinkRecords, 2u);
  EXPECT_EQ(s.TornRecords, 1u);
  EXPECT_EQ(s.GuidCount, 1u);
  // Once compacted: Alpha as one record holding its current byte, and Łukasz.
  const std::uint64_t alphaCompacted = 10 + 1 + 6 + 1;
  // Alpha shrinks to 18 bytes: a 10-byte header, 1 byte of GUID index, 6 for the name with its NUL
  // and 1 of data. The wide record has no chain to fold, so its size carries over unchanged.
  EXPECT_EQ(s.NeededBytes, alphaCompacted + s.Records[4].Size);
  // Used space counts everything behind the header, including superseded, deleted and torn
  // records; what compaction would not keep is dead.
  EXPECT_EQ(s.UsedBytes, b.Cursor() - kFirst);
  EXPECT_EQ(s.DeadBytes, s.UsedBytes - s.NeededBytes);
  // The next record goes behind the torn one.
  EXPECT_EQ(s.UsedEnd, b.Cursor());
  // The 16 bytes taken off are the one GUID in the table, which shares the area with the records.
  EXPECT_EQ(s.FreeBytes, kArea - 16 - b.Cursor());
  // Room is less than free space: a further 16 bytes, the size of one more GUID, and a 10-byte
  // record header are taken off. The result is signed, so the comparison casts the expected value.
  EXPECT_EQ(s.RoomForRecord(), static_cast<std::int64_t>(kArea - 32 - 10 - b.Cursor()));
  EXPECT_NE(s.FindLive(u"Alpha", kVendor), nullptr);
  EXPECT_EQ(s.FindLive(u"Gone", kOther), nullptr);
}

TEST(ToolStoreReader, TornLastLink_LeavesThePreviousLinkCurrent) {
  StoreImageBuilder b = Area();
  b.PutGuid(0, kVendor);
  const std::size_t head = b.Append(NvarRecord::Head(u"V", 0).Data({1}));
  // The link is appended but its signature stays erased, as if power had failed before the write
  // was finished.
  b.AppendLink(head, NvarRecord::Link().Data({2}), Tear::SignatureErased());
  const StoreView s = ReadArea(b.Image()).Store;
  ASSERT_EQ(s.Records.size(), 2u);
  // Only a valid link supersedes its predecessor, so the old value 1 remains readable and the torn
  // link is merely listed.
  EXPECT_TRUE(s.Records[0].Current);
  EXPECT_EQ(s.Records[1].Kind, RecordKind::Torn);
  EXPECT_EQ(s.CurrentData(b.Image(), s.Records[0])[0], 1);
}

TEST(ToolStoreReader, InvalidFirstRecord_MeansAnEmptyStoreToTheDriver) {
  StoreImageBuilder b = Area();
  b.Append(NvarRecord::Head(u"A", kVendor).Data({1}), Tear::SignatureErased());
  // A valid record behind the invalid one makes no difference: the used end stays at 0x60, as if
  // nothing had been written.
  b.Append(NvarRecord::Head(u"B", kVendor).Data({2}));
  const StoreView s = ReadArea(b.Image()).Store;
  EXPECT_TRUE(s.FirstRecordInvalid);
  EXPECT_EQ(s.UsedEnd, kFirst);
}

TEST(ToolStoreReader, GarbageInsteadOfARecord_StopsTheWalkThere) {
  StoreImageBuilder b = Area();
  b.Append(NvarRecord::Head(u"A", kVendor).Data({1}));
  // A size of 5 is smaller than the 10-byte record header, so there is no sensible distance to the
  // next record. Unlike a torn record, which keeps its place in the list, this ends the walk and
  // just its offset is reported.
  const std::size_t junk = b.AppendBytes({'N', 'V', 'A', 'R', 5, 0, 0xFF, 0xFF, 0xFF, 0x80});  // Size 5
  const StoreView s = ReadArea(b.Image()).Store;
  ASSERT_EQ(s.Records.size(), 1u);
  EXPECT_EQ(s.UnreadableAt, junk);
}

TEST(ToolStoreReader, ChecksumOfALiveRecord_IsTestedAndOfADeletedOneNot) {
  StoreImageBuilder b = Area();
  b.Append(NvarRecord::Head(u"Good", kVendor).Data({1}).Checksum(true));
  b.Append(NvarRecord::Head(u"Bad", kVendor).Data({1}).Checksum(false));
  // Same wrong checksum as "Bad", but on a deleted record, which must stay a plain Head instead of
  // being reported as torn.
  b.Append(NvarRecord::Head(u"Old", kVendor).Data({1}).Checksum(false).Deleted());
  const StoreView s = ReadArea(b.Image()).Store;
  ASSERT_EQ(s.Records.size(), 3u);
  EXPECT_EQ(s.Records[0].Kind, RecordKind::Head);
  EXPECT_EQ(s.Records[1].Kind, RecordKind::Torn);
  EXPECT_EQ(s.Records[1].Problem, "checksum wrong");
  EXPECT_EQ(s.Records[2].Kind, RecordKind::Head);
}

TEST(ToolStoreReader, AreaStates_FollowThePreferenceRule) {
  // Swapping the arguments must swap the answer, so the result depends on the states and not on
  // the position.
  EXPECT_TRUE(PreferFirstArea(0x0F, 0x1F));
  EXPECT_FALSE(PreferFirstArea(0x1F, 0x0F));
  EXPECT_FALSE(PreferFirstArea(0x0F, 0x07));  // a complete outside area wins
  EXPECT_FALSE(PreferFirstArea(0x03, 0x1F));  // an area being built never wins
  // On a tie the first area wins, which keeps the choice deterministic.
  EXPECT_TRUE(PreferFirstArea(0x0F, 0x0F));
  EXPECT_FALSE(PreferFirstArea(kStateNone, 0x0F));
  EXPECT_FALSE(AreaStateUsable(kStateNone));
  EXPECT_TRUE(AreaStateUsable(0x1F));
}

// --- Where the areas are ---------------------------------------------------------

std::vector<std::uint8_t> Part(std::size_t size) { return std::vector<std::uint8_t>(size, 0xFF); }
// Overwrites bytes in place and does not grow the part, so the caller must make sure that the
// offset plus the length fits.
void Place(std::vector<std::uint8_t>& part, std::size_t at, const std::vector<std::uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), part.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST(ToolLayout, BlankImage_IsFoundAsAPairFirstAreaInUse) {
  const std::vector<std::uint8_t> image = CreateBlankImage(2, 0x4000);
  ASSERT_EQ(image.size(), 0x8000u);
  FlashLayout layout;
  std::string why;
  // An empty request leaves the search entirely to the image's own headers.
  ASSERT_TRUE(ResolveLayout(image, {}, &layout, &why)) << why;
  EXPECT_EQ(layout.MainOffset, 0u);
  EXPECT_EQ(layout.BackupOffset, 0x4000u);
  EXPECT_EQ(layout.AreaSize, 0x4000u);
  // Only one area of a fresh pair may count as current, so the second is created already
  // superseded.
  EXPECT_EQ(ReadAreaHeader(std::span(image).subspan(0x4000)).State, sim::kAreaSuperseded);
}

TEST(ToolLayout, PairInsideALargerPart_IsFoundPastAForeignVolume) {
  std::vector<std::uint8_t> part = Part(0x100000);
  sim::AreaFormat foreign;
  foreign.Size = 0x10000;
  std::vector<std::uint8_t> code = sim::FormatStoreArea(foreign);
  // Inverting one byte leaves a well-formed volume that does not hold the store file, so the
  // search has to step over it and go on.
  code[0x48] ^= 0xFF;  // another file
  Place(part, 0, code);
  std::vector<std::uint8_t> pair = CreateBlankImage(2, 0x4000);
  // The second area is the one in use.
  sim::AreaFormat f;
  f.Size = 0x4000;
  f.State = sim::kAreaSuperseded;
  // Both headers are written again with the states reversed against a blank image, so taking the
  // lower offset as main would fail here.
  Place(pair, 0, sim::FormatStoreArea(f));
  f.State = sim::kAreaCurrent;
  Place(pair, 0x4000, sim::FormatStoreArea(f));
  Place(part, 0x80000, pair);

  const std::vector<StoreVolume> found = FindStoreVolumes(part);
  ASSERT_EQ(found.size(), 2u);
  FlashLayout layout;
  std::string why;
  ASSERT_TRUE(ResolveLayout(part, {}, &layout, &why)) << why;
  EXPECT_EQ(layout.MainOffset, 0x84000u);  // the area in use first
  EXPECT_EQ(layout.BackupOffset, 0x80000u);
  // Choosing by the area states must agree with the order that ResolveLayout picked.
  EXPECT_EQ(CurrentAreaOffset(part, layout), 0x84000u);
}

TEST(ToolLayout, TwoAreaImageWhoseSecondLostItsHeader_StillHasTwoAreas) {
  std::vector<std::uint8_t> image = CreateBlankImage(2, 0x4000);
  // The second half now looks erased, with no header to find. The image is still exactly two areas
  // of 0x4000 bytes long, and that is enough to place the second one.
  std::fill(image.begin() + 0x4000, image.end(), 0xFF);
  FlashLayout layout;
  std::string why;
  ASSERT_TRUE(ResolveLayout(image, {}, &layout, &why)) << why;
  EXPECT_EQ(layout.BackupOffset, 0x4000u);
  // The same layout object is passed again, so the call must also clear the backup offset left by
  // the first one.
  ASSERT_TRUE(ResolveLayout(image, {.Areas = 1}, &layout, &why)) << why;
  EXPECT_FALSE(layout.BackupOffset.has_value());
}

TEST(ToolLayout, RequestsThatCannotBePlaced_AreRefusedWithAReason) {
  const std::vector<std::uint8_t> image = CreateBlankImage(2, 0x4000);
  struct Case {
    LayoutRequest Request;
    const char* Why;
  };
  // The image is 0x8000 bytes with areas of 0x4000. An offset of 0x8000 thus lies beyond it, and a
  // backup at 0x2000 would overlap a main area that runs to 0x4000.
  const Case cases[] = {
      {{.MainOffset = 0x100}, "aligned"},
      {{.MainOffset = 0x8000}, "beyond"},
      {{.MainOffset = 0, .BackupOffset = 0x2000}, "overlap"},
      {{.MainOffset = 0x4000, .BackupOffset = 0x8000}, "past the end"},
      {{.BackupOffset = 0x4000}, "needs --main-offset"},
      {{.MainOffset = 0, .BackupOffset = 0x4000, .Areas = 1}, "contradict"},
      {{.AreaSize = 0x8000}, "not --area-size"},
  };
  for (const Case& c : cases) {
    FlashLayout layout;
    std::string why;
    EXPECT_FALSE(ResolveLayout(image, c.Request, &layout, &why)) << c.Why;
    // Matching a fragment of the message makes sure that the request failed for the intended
    // reason and not for another.
    EXPECT_NE(why.find(c.Why), std::string::npos) << why;
  }
  FlashLayout layout;
  std::string why;
  // A fully erased part has no header at all, so there is nothing to derive a layout from.
  EXPECT_FALSE(ResolveLayout(Part(0x10000), {}, &layout, &why));
  EXPECT_NE(why.find("no store area"), std::string::npos);
}

TEST(ToolLayout, GivenMainOffset_TakesTheAdjacentStoreAreaAsItsPartner) {
  std::vector<std::uint8_t> part = Part(0x40000);
  Place(part, 0x10000, CreateBlankImage(2, 0x4000));
  Place(part, 0x30000, CreateBlankImage(1, 0x4000));  // a store area elsewhere
  FlashLayout layout;
  std::string why;
  // The given offset is the second area of the pair, so its partner lies before it. The lone area
  // at 0x30000 is no neighbour and must not be taken.
  ASSERT_TRUE(ResolveLayout(part, {.MainOffset = 0x14000}, &layout, &why)) << why;
  EXPECT_EQ(layout.MainOffset, 0x14000u);
  EXPECT_EQ(layout.BackupOffset, 0x10000u);
  EXPECT_EQ(layout.AreaSize, 0x4000u);
}

TEST(ToolLayout, AreaSizes_OutsideTheFormatsRangeAreRefused) {
  // An empty string means the size is accepted. The others fail as not aligned, too small and too
  // large.
  EXPECT_EQ(CheckAreaSize(0x40000), "");
  EXPECT_NE(CheckAreaSize(0x40001), "");
  EXPECT_NE(CheckAreaSize(0x1000), "");
  EXPECT_NE(CheckAreaSize(0x1000000), "");
}

}  // namespace
}  // namespace smmvar

namespace smmvar {
namespace {

// Records the driver would not serve though they are live: each says why,
// in the reader and in dump, and dump asks the driver about the rest.
TEST(ToolStoreReader, RecordsTheDriverDoesNotServe_AreMarkedWithTheirReason) {
  StoreImageBuilder b = Area();
  b.PutGuid(0, kVendor);
  const std::size_t fine = b.Append(NvarRecord::Head(u"Fine", 0).Data({4}));
  const std::size_t unterminated = b.Append(NvarRecord::Head(u"Open", 0).RawName({'O', 'p', 'e', 'n'}));
  sim::NvarTrailerFields huge;
  huge.SizeField = 0xF000;
  const std::size_t trailer = b.Append(NvarRecord::Head(u"Tail", 0).Data({1}).Trailer(huge));
  const std::size_t m1 = b.Append(NvarRecord::Head(u"M1", 0).Data({1}));
  const std::size_t m2 = b.Append(NvarRecord::Head(u"M2", 0).Data({2}));
  const std::size_t shared = b.AppendLink(m1, NvarRecord::Link().Data({3}));
  b.SetNext(m2, static_cast<std::uint32_t>(shared - m2));
  const StoreView s = ReadStoreImage(b.Image(), kFirst);
  auto at = [&](std::size_t offset) -> const RecordView& {
    for (const RecordView& r : s.Records)
      if (r.Offset == offset) return r;
    ADD_FAILURE() << offset;
    return s.Records.front();
  };
  EXPECT_NE(at(unterminated).Unserved.find("no terminator"), std::string::npos) << at(unterminated).Unserved;
  EXPECT_NE(at(trailer).Unserved.find("trailer size"), std::string::npos) << at(trailer).Unserved;
  EXPECT_NE(at(shared).Unserved.find("M1, M2"), std::string::npos) << at(shared).Unserved;
  EXPECT_NE(at(m1).Unserved.find("shares the link"), std::string::npos);
  EXPECT_NE(at(m2).Unserved.find("shares the link"), std::string::npos);
  EXPECT_EQ(at(fine).Unserved, "");

  // dump of the image as read marks them too (the driver, which compacts
  // such a store at start-up, serves another area).
  std::vector<std::uint8_t> image = CreateBlankImage(2, kArea);
  std::copy(b.Image().begin(), b.Image().end(), image.begin());
  tooltest::ToolSandbox box;
  box.WriteBytes("x.img", image);
  const tooltest::ToolRun dump = box.Run({"--image", "x.img", "--json", "dump", "--as-read"});
  ASSERT_EQ(dump.Exit, 0) << tooltest::Said(dump);
  const nlohmann::json j = tooltest::Answer(dump);
  std::map<std::uint64_t, nlohmann::json> byOffset;
  for (const nlohmann::json& r : j["records"]) byOffset[r["offset"].get<std::uint64_t>()] = r["unserved"];
  for (std::size_t offset : {unterminated, trailer, m1, m2, shared})
    EXPECT_TRUE(byOffset[offset].is_string()) << offset << "\n" << dump.Err << dump.Out;
  EXPECT_TRUE(byOffset[fine].is_null()) << dump.Out;
  const tooltest::ToolRun text = box.Run({"--image", "x.img", "dump", "--as-read"});
  EXPECT_NE(text.Out.find("UNSERVED"), std::string::npos) << text.Out;
}

}  // namespace
}  // namespace smmvar
