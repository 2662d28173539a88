// Erasing the superseded area ahead of need: after a compaction, requests that
// erase nothing themselves erase the area left behind a block at a time, the
// header block first, so the next compaction only programs; an area that is
// not this store's old generation is never touched, and a cut during a slice
// never leaves an area that start-up takes for the store.
#include "flash/erase_ahead.h"

#include <algorithm>

#include "reclaim_fixture.h"
#include "store/record_writer.h"

namespace reclaim_test {
namespace {

using sim::NvarRecord;

constexpr std::size_t kBlock = sim::kNorBlockSize;
constexpr std::size_t kBlocks = kArea / kBlock;

// Some 10 KiB of live records behind dead ones, in area A; B is stale.
Bytes SpreadStore(Contents* model) {
  sim::StoreImageBuilder b = AreaBuilder();
  b.PutGuid(0, kVendor);
  for (int i = 0; i < 30; ++i) {
    const std::u16string name = u"Keep" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    const Bytes data(300, static_cast<UINT8>(i));
    b.Delete(b.Append(NvarRecord::Head(name, 0).Data(Bytes(200, 0xDD))));
    b.Append(NvarRecord::Head(name, 0).Data(data));
    (*model)[Key(name, kVendor)] = {0x03, data};
  }
  return b.Image();
}

// One request's worth: a slice after a request that erased nothing.
void Slice() { EraseAheadSlice(gStores.MainStore, FlashBlocksErased()); }

// The first request after a compaction starts the walk; then one variable
// takes more than half of the store's room, so the next slices erase.
::testing::AssertionResult TakeHalfTheRoom(Contents* model) {
  Slice();
  VariableStore* s = gStores.MainStore;
  const UINTN room = static_cast<UINTN>(s->GuidTableTop + sizeof(EFI_GUID) - sizeof(EFI_GUID) * s->GuidCount - s->UsedEnd);
  const Bytes data(room / 2 + 64, 0x4B);
  const std::u16string name = u"Filler" + std::u16string(1, static_cast<char16_t>(u'A' + model->size() % 26));
  if (WriteNewRecord(reinterpret_cast<const CHAR16*>(name.c_str()), &kVendor, 0x03, data.size(), data.data(), s, nullptr, nullptr, nullptr, 0) != EFI_SUCCESS)
    return ::testing::AssertionFailure() << "the filler was not written";
  (*model)[Key(name, kVendor)] = {0x03, data};
  return ::testing::AssertionSuccess();
}

std::vector<std::uint64_t> ErasesOfArea(ReclaimMachine& m, UINT64 area) {
  const auto& perBlock = m.Flash().Counters().ErasesPerBlock;
  const std::size_t first = (area - kFlashBase) / kBlock;
  return std::vector<std::uint64_t>(perBlock.begin() + first, perBlock.begin() + first + kBlocks);
}

TEST(EraseAheadTest, AfterACompaction_SlicesEraseTheOldAreaHeaderFirstAndTheNextCompactionErasesNothing) {
  Contents model;
  ReclaimMachine m(Flash(SpreadStore(&model), StaleArea()));
  ASSERT_TRUE(m.Start());
  EnableEraseAhead(true);
  ASSERT_EQ(m.Reclaim(), EFI_SUCCESS);
  ASSERT_EQ(gFlashStore.BackupArea, m.AreaA());
  std::vector<std::size_t> programmed;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    const UINT8* block = m.Flash().Bytes().data() + b * kBlock;
    if (std::any_of(block, block + kBlock, [](UINT8 x) { return x != 0xFF; })) programmed.push_back(b);
  }
  ASSERT_GE(programmed.size(), 3u);

  // While the store has more than half of the room the compaction left, the
  // old generation stays.
  m.Flash().ResetCounters();
  for (int i = 0; i < 3; ++i) Slice();
  EXPECT_EQ(m.Flash().Counters().TotalErases(), 0u);
  ASSERT_TRUE(TakeHalfTheRoom(&model));

  // A request that erased a block itself has had its flash time.
  m.Flash().ResetCounters();
  EraseAheadSlice(gStores.MainStore, FlashBlocksErased() - 1);
  EXPECT_EQ(m.Flash().Counters().TotalErases(), 0u);

  // One block per slice, the header block first, each programmed one once.
  for (std::size_t i = 0; i < programmed.size(); ++i) {
    Slice();
    const std::vector<std::uint64_t> erases = ErasesOfArea(m, m.AreaA());
    EXPECT_EQ(m.Flash().Counters().TotalErases(), i + 1);
    EXPECT_EQ(erases[programmed[i]], 1u) << "slice " << i;
    EXPECT_EQ(erases[0], 1u) << "the header block goes first";
  }
  Slice();
  EXPECT_EQ(m.Flash().Counters().TotalErases(), programmed.size());
  EXPECT_TRUE(std::all_of(m.Flash().Bytes().begin(), m.Flash().Bytes().begin() + kArea, [](UINT8 x) { return x == 0xFF; }));
  EXPECT_TRUE(StoreHolds(m.Main(), model));
  EXPECT_TRUE(m.Clean());

  // The next compaction finds its target blank.
  m.Flash().ResetCounters();
  ASSERT_EQ(m.Reclaim(), EFI_SUCCESS);
  EXPECT_EQ(m.Flash().Counters().TotalErases(), 0u);
  ASSERT_TRUE(m.Start());
  EXPECT_TRUE(StoreHolds(m.Main(), model));
}

// What the other area holds decides whether a slice may erase it.
TEST(EraseAheadTest, OtherAreaNotThisStoresOldGeneration_NeverErased) {
  Contents model;
  const Bytes store = SpreadStore(&model);
  Bytes foreignSize = sim::FormatStoreArea({2 * kArea, sim::kAreaSuperseded});
  foreignSize.resize(kArea);
  struct Case {
    const char* Name;
    Bytes Other;
    bool Enabled;
  } cases[] = {
      {"a complete area put in from outside", AreaBuilder(sim::kAreaComplete).Image(), true},
      {"an area of another size", foreignSize, true},
      {"the board's setting off", StaleArea(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ReclaimMachine m(Flash(store, Bytes(kArea, 0xFF)));
    ASSERT_TRUE(m.Start());
    ASSERT_EQ(gFlashStore.MainArea, m.AreaA());
    // Written into the other area between two requests (a flash update).
    m.PutFlash(m.AreaB(), c.Other);
    EnableEraseAhead(c.Enabled);
    Contents filled = model;
    ASSERT_TRUE(TakeHalfTheRoom(&filled));
    m.Flash().ResetCounters();
    for (int i = 0; i < 3; ++i) Slice();
    EXPECT_EQ(m.Flash().Counters().TotalErases(), 0u);
    EXPECT_TRUE(StoreHolds(m.Main(), filled));
  }
}

// A cut during a slice's erase of the header block, in every way an erase can
// be cut: start-up chooses the current area with every variable, never the
// half-erased old one, and later slices finish the erase.
TEST(EraseAheadTest, CutDuringTheHeaderBlockErase_StartUpKeepsTheCurrentArea) {
  Contents model;
  const Bytes flash = Flash(SpreadStore(&model), StaleArea());
  struct Cut {
    sim::CutMode Mode;
    std::uint64_t Seeds;
  } cuts[] = {{sim::CutMode::Before, 1}, {sim::CutMode::Torn, 32}, {sim::CutMode::AllButOneBit, 8},
              {sim::CutMode::AllButLastByte, 1}, {sim::CutMode::After, 1}};
  for (const Cut& c : cuts) {
    for (std::uint64_t seed = 0; seed < c.Seeds; ++seed) {
      SCOPED_TRACE(::testing::Message() << "cut mode " << static_cast<int>(c.Mode) << ", seed " << seed);
      ReclaimMachine m(flash);
      ASSERT_TRUE(m.Start());
      EnableEraseAhead(true);
      ASSERT_EQ(m.Reclaim(), EFI_SUCCESS);
      Contents filled = model;
      ASSERT_TRUE(TakeHalfTheRoom(&filled));
      m.Flash().ArmPowerCut({1, c.Mode, seed});
      Slice();
      ASSERT_TRUE(m.Flash().PowerLost());
      ASSERT_TRUE(m.Start());
      EXPECT_EQ(gFlashStore.MainArea, m.AreaB());
      EXPECT_TRUE(StoreHolds(m.Main(), filled));
      EnableEraseAhead(true);
      ASSERT_TRUE(TakeHalfTheRoom(&filled));
      for (std::size_t i = 0; i < kBlocks; ++i) Slice();
      EXPECT_TRUE(std::all_of(m.Flash().Bytes().begin(), m.Flash().Bytes().begin() + kArea,
                              [](UINT8 x) { return x == 0xFF; }));
      EXPECT_TRUE(m.Clean());
    }
  }
}

}  // namespace
}  // namespace reclaim_test
