#include "entries/copy_back.h"

#include <cstring>

#include "store/image_changes.h"
#include "store/store_table.h"

namespace {

struct CopyBackState {
  BootTimeImages Saved = {};
  // Set once the images can no longer be copied back (sizes differ, or the
  // boot-time half asked to stop); never cleared until the next load.
  UINT8 CopyBackOff = 0;
};
CopyBackState gCopyBack;

}  // namespace

void ResetCopyBackState() { gCopyBack = CopyBackState{}; }
ModuleStateRecord CopyBackStateRecord() { return StateRecordOf(gCopyBack); }
const BootTimeImages& SavedBootTimeImages() { return gCopyBack.Saved; }
bool CopyBackStopped() { return gCopyBack.CopyBackOff != 0; }

void SaveBootTimeImages(const BootTimeImages& images) {
  gCopyBack.Saved = images;
  // Nothing is known about what these images hold: the first copy is whole.
  NoteBothImagesWhole();
}

bool CopyBackStopRequested() {
  const UINT8* flags = gCopyBack.Saved.SyncFlags;
  return flags != nullptr && flags[SyncFlagsCopyBackStop] != 0;
}

namespace {

// The boot-time image equals ours except where ours changed since the last
// copy; only those bytes move.
void CopyChanges(ImageChangeSet* changes, const VariableStore* store, UINT8* bootImage) {
  const ImageCopyPlan plan = TakeImageChanges(changes, store);
  if (plan.Whole) {
    std::memcpy(bootImage, store->Begin, store->Size);
    return;
  }
  for (UINT32 i = 0; i < plan.Count; ++i) {
    const ChangedRange& r = plan.Ranges[i];
    std::memcpy(bootImage + r.Begin, store->Begin + r.Begin, r.End - r.Begin);
  }
}

}  // namespace

void CopyBackImages(bool nv, bool vol) {
  const BootTimeImages& saved = gCopyBack.Saved;
  const VariableStore* main = gStores.MainStore;
  const VariableStore* volatileStore = gStores.VolatileStore;
  // A copy is only safe when both sides still describe images of the same
  // shape; anything else would write past the boot-time buffers.
  const bool same = main != nullptr && volatileStore != nullptr && saved.NvBegin != nullptr &&
                    saved.VolatileBegin != nullptr && main->Size == saved.NvSize &&
                    volatileStore->Size == saved.VolatileSize && main->HeaderSize == saved.NvHeaderSize;
  UINT8* flags = saved.SyncFlags;
  if (!same) {
    gCopyBack.CopyBackOff = 1;
    if (flags != nullptr) flags[SyncFlagsCopyBackStop] = 1;
    return;
  }
  if (nv) {
    if (flags != nullptr) flags[SyncFlagsImagesCopied] |= ImagesCopiedNonVolatile;
    CopyChanges(NonVolatileImageChanges(), main, saved.NvBegin);
  }
  if (vol) {
    if (flags != nullptr) flags[SyncFlagsImagesCopied] |= ImagesCopiedVolatile;
    CopyChanges(VolatileImageChanges(), volatileStore, saved.VolatileBegin);
  }
}

void CopyBackAfterRequest(const ImageChangeMark& before, bool nv, bool vol) {
  // Whatever the request changed is copied too, named or not and whatever
  // its result: the boot-time half must never read a stale image.
  const ImageChangeMark now = MarkImageChanges();
  nv = nv || now.NonVolatile != before.NonVolatile;
  vol = vol || now.Volatile != before.Volatile;
  if (nv || vol) CopyBackUnlessStopped(nv, vol);
}

void CopyBackChangesSince(const ImageChangeMark& before) { CopyBackAfterRequest(before, false, false); }

void CopyBackUnlessStopped(bool nv, bool vol) {
  if (gCopyBack.CopyBackOff != 0) return;
  if (CopyBackStopRequested()) {
    gCopyBack.CopyBackOff = 1;
    return;
  }
  CopyBackImages(nv, vol);
}
