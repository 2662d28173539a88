// Which bytes of the main and the volatile store image changed since they
// were last handed to the boot-time half. Every code path that writes image
// bytes notes what it wrote, so a copy-back moves only those bytes instead of
// both whole images. The ranges live in a small fixed set per image (no
// allocation per request): overlapping and adjacent ranges merge, and a full
// set widens to one covering range.
#pragma once

#include "core/module_state.h"
#include "store/variable_store.h"

inline constexpr UINT32 ChangedRangeSlots = 8;

// Byte offsets [Begin, End) from the start of an image.
struct ChangedRange {
  UINT64 Begin;
  UINT64 End;
};

// The changes of one image since its last copy.
struct ImageChangeSet {
  // The image the offsets belong to, as it was at the last copy: an image
  // that has moved or changed size since is copied whole.
  const UINT8* CopiedBegin = nullptr;
  UINT64 CopiedSize = 0;
  bool Whole = true;  // nothing copied yet: everything counts as changed
  UINT32 Count = 0;
  ChangedRange Ranges[ChangedRangeSlots] = {};
  // Counts notes, so that a caller can tell whether a request changed the
  // image at all (it only ever grows).
  UINT32 Generation = 0;
};

// The module's state stays inside it; its record is for the driver-state list.
void ResetImageChangeState();
ModuleStateRecord ImageChangeStateRecord();
// The change sets of the main store's and of the volatile store's image,
// for the copy-back that takes them (TakeImageChanges).
ImageChangeSet* NonVolatileImageChanges();
ImageChangeSet* VolatileImageChanges();

// Notes that [address, address + size) was written. Only the part that lies
// in the main store's or the volatile store's current image counts; writes
// to scratch images and buffers are ignored.
void NoteImageChange(const UINT8* address, UINT64 size);

// Both images count as changed everywhere: the boot-time half's copies are
// new to us (start-up saved them) and must be written whole once.
void NoteBothImagesWhole();

// The images' change counts, taken before a change so that whoever copies
// back after it can tell what it changed.
struct ImageChangeMark {
  UINT32 NonVolatile;
  UINT32 Volatile;
};
ImageChangeMark MarkImageChanges();

// Copies back to the boot-time half what changed since a mark. Handed to
// the modules below the copy-back layer whose notifications write variables
// outside any request.
using CopyBackChangesFn = void (*)(const ImageChangeMark& before);

// What one image needs copied: Whole, or Count ranges.
struct ImageCopyPlan {
  bool Whole;
  UINT32 Count;
  ChangedRange Ranges[ChangedRangeSlots];
};

// Takes the changes of set as a copy plan for the image store shows now and
// starts a new, empty set relative to that image.
ImageCopyPlan TakeImageChanges(ImageChangeSet* set, const VariableStore* store);
