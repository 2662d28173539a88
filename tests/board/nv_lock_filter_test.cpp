// The NV lock filter's rule for time-based authenticated writes, over a
// store built by hand: an update of a variable stored as time-based passes
// (its signer decides), a creation or a change of kind does not.
#include <gtest/gtest.h>

#include <array>

#include "board/nv_lock_filter.h"
#include "flash/scratch_pool.h"
#include "scenario/scenario_fixture.h"
#include "sim/flash/store_image_builder.h"
#include "store/name_index.h"
#include "support/memory_store.h"

namespace {

TEST(NvLockFilterStore, TimeBasedUpdatePassesOnlyForAVariableStoredAsTimeBased) {
  sim::Platform platform;
  ASSERT_EQ(platform.Boot(kDriver), EFI_SUCCESS);
  std::array<UINT8, 32> hash{};
  sim::StoreImageBuilder image(4096);
  image.Append(sim::NvarRecord::Head(u"Signed", kVendorGuid).Data({1, 2}).Runtime().AuthHeadTrailer(0x20, 7, hash));
  image.Append(sim::NvarRecord::Head(u"Plain", kVendorGuid).Data({3}).Runtime());
  ASSERT_NE(store_model::InstallMemoryStore(image.Image(), 0), nullptr);
  RebuildNameIndex();

  EFI_GUID vendor = kVendorGuid;
  Bytes descriptor(48, 0);
  const struct {
    const char16_t* Name;
    EFI_STATUS Expected;
  } cases[] = {{u"Signed", EFI_SUCCESS}, {u"Plain", EFI_WRITE_PROTECTED}, {u"Absent", EFI_WRITE_PROTECTED}};
  for (const auto& c : cases) {
    std::u16string name = c.Name;
    EXPECT_EQ(NvLockFilter(reinterpret_cast<CHAR16*>(name.data()), &vendor, 0x27, descriptor.size(), descriptor.data()),
              c.Expected)
        << name.size();
  }
  ResetDriverState();
}

}  // namespace
