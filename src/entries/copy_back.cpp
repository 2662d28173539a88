#include "entries/copy_back.h"

#include <cstring>

#include "store/store_table.h"

CopyBackState gCopyBack;

void ResetCopyBackState() { gCopyBack = CopyBackState{}; }

void SaveBootTimeImages(const BootTimeImages& images) { gCopyBack.Saved = images; }

bool CopyBackStopRequested() {
  const UINT8* flags = gCopyBack.Saved.SyncFlags;
  return flags != nullptr && flags[SyncFlagsCopyBackStop] != 0;
}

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
    std::memcpy(saved.NvBegin, main->Begin, main->Size);
  }
  if (vol) {
    if (flags != nullptr) flags[SyncFlagsImagesCopied] |= ImagesCopiedVolatile;
    std::memcpy(saved.VolatileBegin, volatileStore->Begin, volatileStore->Size);
  }
}

void CopyBackUnlessStopped(bool nv, bool vol) {
  if (gCopyBack.CopyBackOff != 0) return;
  if (CopyBackStopRequested()) {
    gCopyBack.CopyBackOff = 1;
    return;
  }
  CopyBackImages(nv, vol);
}
