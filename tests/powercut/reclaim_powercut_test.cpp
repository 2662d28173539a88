// Power cuts at every flash operation of a store compaction. A clean run
// counts the commit's programs and erases; then, for every operation k and
// each way a cut can strike it (before it, after it, in the middle of it with
// a few seeds), the compaction runs on a fresh copy of the flash with the cut
// armed at k, the machine starts again over the frozen array and the store is
// opened as at start.
//
// Two areas: the store must come back as the complete old area or the
// complete new one, byte for byte but the state byte, with every variable and
// its value, and must compact again afterwards. One area: the area is erased
// and rewritten in place, so a cut in between loses variables; the test counts
// those cut points and requires that nothing comes back with a wrong value.
#include <iostream>

#include "flash/reclaim_fixture.h"
#include "powercut/cut_runner.h"
#include "store/record_writer.h"

namespace reclaim_test {
namespace {

using sim::CutMode;
using sim::NvarRecord;

Bytes PowerCutRecords(sim::StoreImageBuilder b, Contents* model) {
  b.PutGuid(0, kVendor);
  b.Append(NvarRecord::Head(u"One", 0).Data({1}).Runtime());
  const std::size_t two = b.Append(NvarRecord::Head(u"Two", 0).Data({2}));
  b.AppendLink(b.AppendLink(two, NvarRecord::Link().Data({2, 2})), NvarRecord::Link().Data({2, 2, 2}));
  b.Delete(b.Append(NvarRecord::Head(u"Dropped", 0).Data(Bytes(64, 0xD0))));
  b.Append(NvarRecord::Head(u"Three", kOther).Data(Bytes(50, 3)));
  std::array<UINT8, 32> hash{};
  hash.fill(0x4B);
  b.Append(NvarRecord::Head(u"KEK", kGlobal).Data({0x4B, 1}).AuthHeadTrailer(0x20, 0x1234, hash));
  *model = {{Key(u"One", kVendor), {0x07, {1}}},
            {Key(u"Two", kVendor), {0x03, {2, 2, 2}}},
            {Key(u"Three", kOther), {0x03, Bytes(50, 3)}},
            {Key(u"KEK", kGlobal), {0x23, {0x4B, 1}, 0x1234, Bytes(hash.begin(), hash.end())}}};
  return b.Image();
}

struct Generation {
  const char* name;
  bool twoAreas;
  bool fromSecondArea;  // the store is current in the second area and compacts into the first
};

// The cuts tried at one operation: torn erases get more seeds, since the
// seed picks which block is left half erased.
const powercut::TearSet kTears{{{CutMode::Before},
                                {CutMode::After},
                                {CutMode::Torn, 1},
                                {CutMode::Torn, 2},
                                {CutMode::AllButOneBit, 5},
                                {CutMode::AllButLastByte}},
                               powercut::TornSeeds(10, 3)};

// An area's bytes with its state byte masked: what the area holds, whatever
// state it reached.
Bytes AreaContent(const UINT8* area) {
  Bytes bytes(area, area + kArea);
  bytes[kRecordsOffset - 1] = 0;
  return bytes;
}

class ReclaimPowerCutTest : public ::testing::TestWithParam<Generation> {};

TEST_P(ReclaimPowerCutTest, CutAtEveryFlashOperation_OldOrNewStoreComplete) {
  const Generation& g = GetParam();
  Contents model;
  const Bytes current = PowerCutRecords(AreaBuilder(), &model);
  const Bytes flash = g.fromSecondArea ? Flash(StaleArea(), current) : Flash(current, StaleArea());

  // The clean run: which operations the commit issues, and the new area it leaves.
  std::vector<powercut::Mutation> ops;
  Bytes oldArea, newArea;
  {
    ReclaimMachine m(flash, {g.twoAreas});
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(StoreHolds(m.Main(), model));
    oldArea = AreaContent(m.Main()->Begin);
    m.Flash().SetLogging(true);
    m.Flash().ClearLog();
    ASSERT_EQ(m.Reclaim(), EFI_SUCCESS);
    ASSERT_EQ(m.LastCommit, std::optional(g.twoAreas ? CommitOutcome::Switched : CommitOutcome::RewrittenInPlace));
    for (const sim::FlashLogEntry& e : m.Flash().Log())
      if (e.Mutation != 0) ops.push_back({e.Op});
    newArea = AreaContent(m.Main()->Begin);
    ASSERT_TRUE(StoreHolds(m.Main(), model));
  }
  ASSERT_FALSE(ops.empty());

  std::size_t oldChosen = 0, newChosen = 0;
  powercut::CutSweep sweep(std::string("Commit") + g.name, {.FirstCuts = kTears, .SingleArea = !g.twoAreas});
  const bool whole = sweep.Run(ops, [&](const powercut::CutSpec& cut, const auto&, powercut::CaseRecord* out) {
    const std::uint64_t k = cut.K;
    ReclaimMachine m(flash, {g.twoAreas});
    const std::size_t boots = m.Platform().BootCount();
    ASSERT_TRUE(m.Start());
    VariableStore temp{};
    ASSERT_EQ(BuildCompactedImage(m.Main(), nullptr, nullptr, &temp, nullptr), EFI_SUCCESS);
    m.Flash().ArmPowerCut({k, cut.Mode, cut.Seed});
    const EFI_STATUS committed = CommitCompactedImage(m.Main(), &temp);
    ReleaseTempStore(&temp);
    ASSERT_TRUE(m.Flash().PowerLost());
    out->Struck = true;
    const bool completes = k == ops.size() && cut.Mode == CutMode::After;
    if (completes) {
      EXPECT_FALSE(EFI_ERROR(committed));
    } else {
      EXPECT_TRUE(EFI_ERROR(committed));
    }
    EXPECT_TRUE(m.Clean());

    ASSERT_TRUE(m.Start());
    std::string problems;
    const Contents seen = ReadContents(m.Main(), &problems);
    EXPECT_EQ(problems, "");
    if (g.twoAreas) {
      EXPECT_EQ(seen, model) << "store holds:\n" << Describe(seen) << "expected:\n" << Describe(model);
      const Bytes content = AreaContent(m.Main()->Begin);
      const bool isOld = content == oldArea, isNew = content == newArea;
      EXPECT_TRUE(isOld || isNew) << "the chosen area is neither the old store nor the new one";
      oldChosen += isOld;
      newChosen += isNew;
      if (completes) {
        EXPECT_TRUE(isNew);
      }
      EXPECT_TRUE(m.ShadowMatchesFlash());
    } else {
      // What comes back is a part of the store, every value as it was.
      for (const auto& [key, value] : model)
        if (seen.count(key) == 0) out->Lost.push_back(Printable(key.Name));
      for (const auto& [key, value] : seen) {
        ASSERT_EQ(model.count(key), 1u) << "a variable that never existed: " << Printable(key.Name);
        EXPECT_EQ(value, model.at(key)) << Printable(key.Name);
      }
      if ((k == 1 && cut.Mode == CutMode::Before) || completes) {
        EXPECT_TRUE(out->Lost.empty());
      }
    }

    // The store compacts again and keeps what it holds across one more start.
    EXPECT_FALSE(EFI_ERROR(m.Reclaim()));
    EXPECT_TRUE(StoreHolds(m.Main(), seen));
    ASSERT_TRUE(m.Start());
    EXPECT_TRUE(StoreHolds(m.Main(), seen));
    EXPECT_TRUE(StoreTailIsClean(m.Main()));
    EXPECT_TRUE(m.Clean());
    out->Boots = m.Platform().BootCount() - boots;
  });
  if (!whole) return;
  if (g.twoAreas) {
    std::cout << "[ cuts     ] " << g.name << ": old store back " << oldChosen << ", new store " << newChosen << "\n";
    EXPECT_GT(oldChosen, 0u);
    EXPECT_GT(newChosen, 0u);
  }
  RecordProperty("CutPoints", static_cast<int>(sweep.Tally().CutPoints()));
  RecordProperty("LosingCutPoints", static_cast<int>(sweep.Tally().LossPoints()));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReclaimPowerCutTest,
                         ::testing::Values(Generation{"TwoAreasIntoTheSecond", true, false},
                                           Generation{"TwoAreasIntoTheFirst", true, true},
                                           Generation{"SingleArea", false, false}),
                         [](const ::testing::TestParamInfo<Generation>& info) { return info.param.name; });

}  // namespace
}  // namespace reclaim_test
