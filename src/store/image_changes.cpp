#include "store/image_changes.h"

#include "store/store_table.h"
#include "uefi/unaligned.h"

namespace {

struct ImageChangeState {
  ImageChangeSet NonVolatile;
  ImageChangeSet Volatile;
};
ImageChangeState gImageChanges;

}  // namespace

void ResetImageChangeState() { gImageChanges = ImageChangeState{}; }
ModuleStateRecord ImageChangeStateRecord() { return StateRecordOf(gImageChanges); }
ImageChangeSet* NonVolatileImageChanges() { return &gImageChanges.NonVolatile; }
ImageChangeSet* VolatileImageChanges() { return &gImageChanges.Volatile; }

namespace {

void AddRange(ImageChangeSet* set, UINT64 begin, UINT64 end) {
  // Every range that touches the new one is folded into it and dropped;
  // the rest stay in place.
  UINT32 kept = 0;
  for (UINT32 i = 0; i < set->Count; ++i) {
    const ChangedRange r = set->Ranges[i];
    // Adjacent ranges count as touching: [0,16) and [16,32) become [0,32). One pass is enough,
    // because stored ranges never touch one another, so widening over one cannot reach another
    // kept earlier.
    if (r.End >= begin && r.Begin <= end) {
      if (r.Begin < begin) begin = r.Begin;
      if (r.End > end) end = r.End;
    } else {
      set->Ranges[kept++] = r;
    }
  }
  set->Count = kept;
  if (set->Count == ChangedRangeSlots) {
    // Full: one range covers them all.
    for (UINT32 i = 0; i < set->Count; ++i) {
      if (set->Ranges[i].Begin < begin) begin = set->Ranges[i].Begin;
      if (set->Ranges[i].End > end) end = set->Ranges[i].End;
    }
    set->Count = 0;
  }
  set->Ranges[set->Count++] = ChangedRange{begin, end};
}

void NoteIn(ImageChangeSet* set, const VariableStore* store, UINTN first, UINTN last) {
  if (store == nullptr || store->Begin == nullptr || store->Size == 0) return;
  const UINTN begin = AddressOf(store->Begin);
  const UINTN end = begin + store->Size;
  if (last <= begin || first >= end) return;
  ++set->Generation;
  if (set->Whole) return;
  // Kept as offsets from the image start: in a 0x100-byte store at 0x1000, a change from 0x10F0 up
  // to 0x1120 becomes [0xF0, 0x100).
  AddRange(set, (first > begin ? first : begin) - begin, (last < end ? last : end) - begin);
}

void MarkWhole(ImageChangeSet* set) {
  ++set->Generation;
  set->Whole = true;
  set->Count = 0;
}

}  // namespace

void NoteImageChange(const UINT8* address, UINT64 size) {
  if (address == nullptr || size == 0) return;
  const UINTN first = AddressOf(address);
  const UINTN last = first + size < first ? ~static_cast<UINTN>(0) : first + size;
  NoteIn(&gImageChanges.NonVolatile, gStores.MainStore, first, last);
  NoteIn(&gImageChanges.Volatile, gStores.VolatileStore, first, last);
}

void NoteBothImagesWhole() {
  MarkWhole(&gImageChanges.NonVolatile);
  MarkWhole(&gImageChanges.Volatile);
}

ImageChangeMark MarkImageChanges() {
  return ImageChangeMark{gImageChanges.NonVolatile.Generation, gImageChanges.Volatile.Generation};
}

ImageCopyPlan TakeImageChanges(ImageChangeSet* set, const VariableStore* store) {
  ImageCopyPlan plan{};
  // Offsets noted for one image mean nothing in another, so a store that moved or changed size
  // since the last take is planned whole.
  plan.Whole = set->Whole || store->Begin != set->CopiedBegin || store->Size != set->CopiedSize;
  if (!plan.Whole) {
    plan.Count = set->Count;
    for (UINT32 i = 0; i < set->Count; ++i) plan.Ranges[i] = set->Ranges[i];
  }
  set->CopiedBegin = store->Begin;
  set->CopiedSize = store->Size;
  // Generation is left alone, so a mark taken before this call can still be compared with a later
  // one.
  set->Whole = false;
  set->Count = 0;
  return plan;
}
