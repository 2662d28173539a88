// The power-cut runs judge the driver by this reader, so it is checked on
// images composed byte by byte, without the driver's writer.
#include <gtest/gtest.h>

#include "powercut/independent_reader.h"
#include "sim/flash/store_area_format.h"
#include "sim/flash/store_image_builder.h"

namespace powercut {
namespace {

using sim::NvarRecord;
using Bytes = std::vector<std::uint8_t>;

// Tests put this GUID in slot 0 of the area's GUID table and name it from records by that index.
// kOther below never enters the table; a record is given the GUID itself.
constexpr EFI_GUID kVendor = MakeGuid("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");
constexpr EFI_GUID kOther = MakeGuid("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9");
constexpr std::uint32_t kArea = 0x4000;

// Takes only the formatted bytes in front of the records offset, so the state decides the header
// and a test's own records follow it.
sim::StoreImageBuilder Area(std::uint8_t state = sim::kAreaCurrent) {
  sim::StoreImageBuilder b(kArea);
  const Bytes header = sim::FormatStoreArea({kArea, state});
  b.Header(Bytes(header.begin(), header.begin() + sim::StoreRecordsOffset({kArea, state})));
  return b;
}

// Reads the area as a single-area store at flash offset 0, so the backup offset passed is unused.
// Only the variables come back: an area that was not chosen and a store without variables both
// give an empty map. The caller's problem list is replaced, not extended.
VarMap Read(const Bytes& area, NextRule rule = NextRule::Tolerant, std::vector<std::string>* problems = nullptr) {
  const StoreView v = ReadStore(area, 0, false, 0, kArea, rule);
  if (problems) *problems = v.Problems;
  return v.Variables;
}

TEST(IndependentReader, NameFormsGuidFormsAndFlags_DecodedWithAttributes) {
  sim::StoreImageBuilder b = Area();
  b.PutGuid(0, kVendor);
  b.Append(NvarRecord::Head(u"One", 0).OneByte().Data({1}).Runtime());
  // U+03A9 does not fit in one byte, so this name needs the two-byte form.
  b.Append(NvarRecord::Head(u"\u03A9", kOther).Data({2, 2}));
  b.Append(NvarRecord::Head(u"Hw", 0).Ucs2().Data({3}).HardwareError().Runtime());
  b.Delete(b.Append(NvarRecord::Head(u"Gone", 0).Data({4})));
  // Plain records read as 0x03; Runtime adds 0x04 and HardwareError 0x08, which makes Hw 0x0F. The
  // deleted Gone must be absent.
  const VarMap want = {{{u"One", kVendor}, {0x07, {1}}},
                       {{u"\u03A9", kOther}, {0x03, {2, 2}}},
                       {{u"Hw", kVendor}, {0x0F, {3}}}};
  EXPECT_EQ(Read(b.Image()), want);
}

TEST(IndependentReader, ChainWithTornLastLink_ReturnsPreviousData) {
  sim::StoreImageBuilder b = Area();
  b.PutGuid(0, kVendor);
  const std::size_t head = b.Append(NvarRecord::Head(u"Var", 0).Data({1}));
  const std::size_t second = b.AppendLink(head, NvarRecord::Link().Data({2}));
  // The third record keeps an erased signature, so the chain has to end at the second and yield
  // {2}, neither the head's {1} nor the torn {3}.
  b.AppendLink(second, NvarRecord::Link().Data({3}), sim::Tear::SignatureErased());
  EXPECT_EQ(Read(b.Image()), (VarMap{{{u"Var", kVendor}, {0x03, {2}}}}));
}

TEST(IndependentReader, NextLandsOnHeadRecord_ChainEndsBeforeIt) {
  sim::StoreImageBuilder b = Area();
  b.PutGuid(0, kVendor);
  const std::size_t head = b.Append(NvarRecord::Head(u"Var", 0).Data({1}));
  const std::size_t other = b.Append(NvarRecord::Head(u"Other", 0).Data({7, 7}));
  // Next counts from the start of the record that holds it, hence the difference of the two
  // offsets. Following it would give Var the data {7, 7} that belongs to Other.
  b.SetNext(head, static_cast<std::uint32_t>(other - head));
  EXPECT_EQ(Read(b.Image()), (VarMap{{{u"Var", kVendor}, {0x03, {1}}}, {{u"Other", kVendor}, {0x03, {7, 7}}}}));
}

TEST(IndependentReader, NameWithoutTerminatorInsideRecord_NamesNoVariable) {
  sim::StoreImageBuilder b = Area();
  b.PutGuid(0, kVendor);
  b.Append(NvarRecord::Head(u"First", 0).Data({1}));
  b.Append(NvarRecord::Head(u"", 0).RawName({'A', 'B', 'C'}));             // one byte per character
  b.Append(NvarRecord::Head(u"", 0).Ucs2().RawName({'A', 0, 'B', 0, 'C'}));  // UCS-2, odd tail
  b.Append(NvarRecord::Head(u"Last", 0).Data({2}));
  // Last is found only if the reader still steps over both unnamed records.
  EXPECT_EQ(Read(b.Image()), (VarMap{{{u"First", kVendor}, {0x03, {1}}}, {{u"Last", kVendor}, {0x03, {2}}}}));
}

TEST(IndependentReader, FirstRecordInvalid_SteppedOverLikeAnyTornRecord) {
  sim::StoreImageBuilder b = Area();
  b.PutGuid(0, kVendor);
  b.Append(NvarRecord::Head(u"Torn", 0).Data({1}), sim::Tear::SignatureErased());
  b.Append(NvarRecord::Head(u"Later", 0).Data({2}));
  // An unsigned first record must not make the store read as empty.
  EXPECT_EQ(Read(b.Image()), (VarMap{{{u"Later", kVendor}, {0x03, {2}}}}));
}

TEST(IndependentReader, TornNextOfALink_StrictRuleLosesTheLinkTolerantKeepsIt) {
  sim::StoreImageBuilder b = Area();
  b.PutGuid(0, kVendor);
  const std::size_t head = b.Append(NvarRecord::Head(u"Var", 0).Data({1}));
  b.AppendLink(head, NvarRecord::Link().Data({2}));
  // A program of Next that stopped midway: some bits cleared, pointing nowhere.
  b.SetNext(head, 0x7F3E5F);
  // 0x7F3E5F lies far beyond the 0x4000-byte area, so the tolerant chain ends at the head with
  // {1}; the link holding {2} is no longer reached.
  EXPECT_EQ(Read(b.Image(), NextRule::Tolerant), (VarMap{{{u"Var", kVendor}, {0x03, {1}}}}));
  // The strict rule rejects the head itself, and the remaining link carries no name to list it
  // under.
  EXPECT_TRUE(Read(b.Image(), NextRule::Strict).empty());
}

TEST(IndependentReader, TwoLiveRecordsOfOneVariable_FirstWinsAndAProblemIsReported) {
  sim::StoreImageBuilder b = Area();
  b.PutGuid(0, kVendor);
  b.Append(NvarRecord::Head(u"Dup", 0).Data({1}));
  b.Append(NvarRecord::Head(u"Dup", 0).Data({2}));
  std::vector<std::string> problems;
  // The second record does not overwrite the first; it shows up only as the single problem.
  EXPECT_EQ(Read(b.Image(), NextRule::Tolerant, &problems), (VarMap{{{u"Dup", kVendor}, {0x03, {1}}}}));
  EXPECT_EQ(problems.size(), 1u);
}

TEST(IndependentReader, AreaChoice_ByTheStatesOfBothAreas) {
  struct Case {
    std::uint8_t first, second;
    int chosen;
  } cases[] = {
      {sim::kAreaCurrent, sim::kAreaCurrent, 0},      // both current: the first stays
      {sim::kAreaCurrent, sim::kAreaComplete, 1},     // a complete area from outside wins
      {sim::kAreaBuilding, sim::kAreaSuperseded, 1},  // a cut before the commit: the old area
      {sim::kAreaSuperseded, sim::kAreaCurrent, 1},
      {sim::kAreaCurrent, sim::kAreaBuilding, 0},
  };
  for (const Case& c : cases) {
    // The casts print the states as numbers; a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << "states " << int(c.first) << ", " << int(c.second));
    Bytes flash = Area(c.first).Image();
    const Bytes second = Area(c.second).Image();
    // The second area directly follows the first, so its offset equals kArea.
    flash.insert(flash.end(), second.begin(), second.end());
    EXPECT_EQ(ReadStore(flash, 0, true, kArea, kArea).Chosen, c.chosen);
  }
  // Erased flash holds no area header, so neither area is usable.
  const Bytes blank(2 * kArea, 0xFF);
  EXPECT_EQ(ReadStore(blank, 0, true, kArea, kArea).Chosen, -1);
}

}  // namespace
}  // namespace powercut
