// The changed ranges of the main and volatile images: what a note adds, how
// ranges merge, clip and widen, and when the next copy must be whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "startup/driver_state.h"
#include "store/image_changes.h"
#include "store/store_table.h"

namespace {

using Ranges = std::vector<std::pair<UINT64, UINT64>>;

class ImageChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverState();
    main_ = VariableStore{};
    main_.Begin = mainImage_.data();
    main_.Size = mainImage_.size();
    volatile_ = VariableStore{};
    volatile_.Begin = volatileImage_.data();
    volatile_.Size = volatileImage_.size();
    gStores.MainStore = &main_;
    gStores.VolatileStore = &volatile_;
    // The first copy is always whole; start every case after it.
    ASSERT_TRUE(TakeImageChanges(NonVolatileImageChanges(), &main_).Whole);
    ASSERT_TRUE(TakeImageChanges(VolatileImageChanges(), &volatile_).Whole);
  }
  void TearDown() override { ResetDriverState(); }

  // Sorting makes the comparison independent of slot order: the "disjoint notes" case notes 0x300
  // first but expects 0x100 first. The Whole flag is not reflected here, so callers check it
  // separately.
  static Ranges Of(const ImageCopyPlan& plan) {
    Ranges out;
    for (UINT32 i = 0; i < plan.Count; ++i) out.emplace_back(plan.Ranges[i].Begin, plan.Ranges[i].End);
    std::sort(out.begin(), out.end());
    return out;
  }

 public:
  // One block, with gaps, so that a note running past one image cannot
  // reach into the next.
  std::vector<UINT8> memory_ = std::vector<UINT8>(0x2000, 0xFF);
  std::span<UINT8> mainImage_{memory_.data(), 0x1000};
  std::span<UINT8> volatileImage_{memory_.data() + 0x1400, 0x800};
  std::span<UINT8> elsewhere_{memory_.data() + 0x1E00, 0x100};
  VariableStore main_{};
  VariableStore volatile_{};
};

TEST_F(ImageChangesTest, Notes_MergeWhenTheyTouchClipAtTheImageAndIgnoreOtherMemory) {
  struct Case {
    const char* What;
    std::vector<std::pair<UINT64, UINT64>> Notes;  // offset, size in the main image
    Ranges Expected;
  };
  const Case cases[] = {
      {"one note", {{0x100, 0x10}}, {{0x100, 0x110}}},
      {"overlapping notes", {{0x100, 0x10}, {0x108, 0x10}}, {{0x100, 0x118}}},
      {"adjacent notes", {{0x100, 0x10}, {0x110, 0x4}}, {{0x100, 0x114}}},
      {"a note joining two ranges", {{0x100, 0x10}, {0x200, 0x10}, {0x110, 0xF0}}, {{0x100, 0x210}}},
      {"disjoint notes", {{0x300, 3}, {0x100, 0x10}}, {{0x100, 0x110}, {0x300, 0x303}}},
      {"a note inside a range", {{0x100, 0x40}, {0x110, 0x4}}, {{0x100, 0x140}}},
      {"a note running past the image's end", {{0xFF8, 0x20}}, {{0xFF8, 0x1000}}},
      {"an empty note", {{0x100, 0}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const UINT32 generation = NonVolatileImageChanges()->Generation;
    for (const auto& [offset, size] : c.Notes) NoteImageChange(mainImage_.data() + offset, size);
    NoteImageChange(elsewhere_.data(), elsewhere_.size());
    const ImageCopyPlan plan = TakeImageChanges(NonVolatileImageChanges(), &main_);
    EXPECT_FALSE(plan.Whole);
    EXPECT_EQ(Of(plan), c.Expected);
    EXPECT_EQ(NonVolatileImageChanges()->Generation != generation, !c.Expected.empty());
    // The volatile image saw none of it.
    EXPECT_EQ(Of(TakeImageChanges(VolatileImageChanges(), &volatile_)), Ranges{});
  }
}

TEST_F(ImageChangesTest, MoreDisjointNotesThanSlots_OneRangeCoversThemAll) {
  for (UINT32 i = 0; i <= ChangedRangeSlots; ++i) NoteImageChange(volatileImage_.data() + 0x40 + 0x80 * i, 2);
  const ImageCopyPlan plan = TakeImageChanges(VolatileImageChanges(), &volatile_);
  EXPECT_FALSE(plan.Whole);
  ASSERT_EQ(plan.Count, 1u);
  EXPECT_EQ(plan.Ranges[0].Begin, 0x40u);
  EXPECT_EQ(plan.Ranges[0].End, 0x40u + 0x80u * ChangedRangeSlots + 2);
}

TEST_F(ImageChangesTest, ImageMovedResizedOrHandedOverAgain_NextCopyIsWhole) {
  struct Case {
    const char* What;
    void (*Change)(ImageChangesTest&);
  };
  const Case cases[] = {
      {"the image moved", [](ImageChangesTest& t) { t.main_.Begin = t.elsewhere_.data(); }},
      {"the image changed size", [](ImageChangesTest& t) { t.main_.Size = 0x800; }},
      {"the boot-time copies are new", [](ImageChangesTest&) { NoteBothImagesWhole(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    SetUp();
    NoteImageChange(mainImage_.data() + 0x10, 1);
    c.Change(*this);
    EXPECT_TRUE(TakeImageChanges(NonVolatileImageChanges(), &main_).Whole);
    // Taken, the set starts again from this image.
    NoteImageChange(main_.Begin + 0x20, 4);
    EXPECT_EQ(Of(TakeImageChanges(NonVolatileImageChanges(), &main_)), (Ranges{{0x20, 0x24}}));
  }
}

}  // namespace
