// Seeded random requests through the communication buffer on a small
// two-area store (writes, appends, deletions, volatile variables, writes that
// compact, writes a flash fault fails, and the store-maintenance merges),
// with the boot-time half's copies held equal to the driver's images after
// every one of them.
#include <algorithm>
#include <cstdint>
#include <string>

#include "scenario/scenario_fixture.h"
#include "sim/peers/flash_update_peer.h"
#include "sim/flash/store_area_format.h"
#include "sim/flash/store_image_builder.h"
#include "support/seeded_rng.h"

namespace {

constexpr std::uint32_t kSmallArea = 0x10000;

using store_model::Rng;

class CopyBackModelTest : public ScenarioTest {
 public:
  CopyBackModelTest() {
    platform.Config().FlashSize = 2ull * kSmallArea;
    platform.Config().Store.AreaSize = kSmallArea;
    platform.Config().Store.BackupAreaAddress = platform.Config().Store.MainAreaAddress + kSmallArea;
    platform.ReplaceFlash(Bytes(2ull * kSmallArea, 0xFF));
  }
  // An empty store area of the store's size, for the merges.
  static Bytes BlankArea() {
    const sim::AreaFormat format{kSmallArea, sim::kAreaCurrent};
    const Bytes header = sim::FormatStoreArea(format);
    sim::StoreImageBuilder b(kSmallArea);
    b.Header(Bytes(header.begin(), header.begin() + sim::StoreRecordsOffset(format)));
    return b.Image();
  }
  sim::FlashUpdatePeer peer{platform};
};

TEST_F(CopyBackModelTest, RandomRequests_BootTimeCopiesEqualTheImagesAfterEveryOne) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    platform.ReplaceFlash(Bytes(2ull * kSmallArea, 0xFF));
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    ExpectCopiesCurrent();
    Rng rng(seed);
    std::size_t failures = 0, merges = 0;
    const std::uint64_t erasesBefore = platform.Flash().Counters().CallsOf(sim::FlashOp::Erase);
    for (int step = 0; step < 300 && !HasFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::u16string nv = u"Nv" + std::u16string(1, static_cast<char16_t>(u'0' + rng.Below(10)));
      const std::u16string vol = u"Vol" + std::u16string(1, static_cast<char16_t>(u'0' + rng.Below(6)));
      const Bytes data(1 + rng.Below(400), static_cast<std::uint8_t>(rng.Next()));
      switch (rng.Below(20)) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6:
          Set(nv, kVendorGuid, 0x07, data);
          break;
        case 7: case 8: case 9:
          Set(vol, kVendorGuid, 0x06, Bytes(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 64)));
          break;
        case 10: case 11:
          Set(nv, kVendorGuid, 0x47, Bytes(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 48)));
          break;
        case 12: case 13:
          Set(nv, kVendorGuid, 0, {});
          break;
        case 14:
          Set(vol, kVendorGuid, 0, {});
          break;
        case 15: case 16: {
          // The fault strikes one of the write's first flash operations, or
          // those of the compaction it sets off.
          platform.Flash().ArmFault({sim::kMutatingOps, 1 + rng.Below(4)});
          if (EFI_ERROR(Set(nv, kVendorGuid, 0x07, data))) ++failures;
          platform.Flash().ClearFault();
          break;
        }
        case 17: {
          Bytes image = BlankArea();
          const bool commit = rng.Below(2) == 0;
          EXPECT_EQ(peer.MergeIntoImage(&image, commit), EFI_SUCCESS);
          merges += commit ? 1 : 0;
          ExpectCopiesCurrent();
          break;
        }
        default:
          Set(nv, kVendorGuid, 0x07, Bytes(data.size() * 4, data[0]));  // large: the store fills sooner
          break;
      }
    }
    if (HasFailure()) return;  // the step that broke it says enough
    // The run is worth its name only with compactions and failed writes in it.
    EXPECT_GT(platform.Flash().Counters().CallsOf(sim::FlashOp::Erase), erasesBefore);
    EXPECT_GT(failures, 0u);
    EXPECT_GT(merges, 0u);
  }
}

}  // namespace
