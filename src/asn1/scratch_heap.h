// The certificate parser's arena: one block of SMRAM obtained at start-up,
// emptied wholesale around every certificate, so that a parse can neither
// leak nor keep anything from the one before.
//
// The descriptor sits at the start of the region and the arena is the rest.
// Blocks grow upward from Base in 128-byte granules; their entries form a
// table that grows downward from the end of the arena. Blocks are never
// split or merged, and every block is handed out zero-filled (the arena is
// cleared on reset and a block when it is freed): the parser relies on this
// to terminate the strings it copies.
#pragma once

#include "core/module_state.h"
#include "uefi/base.h"

inline constexpr UINTN ScratchHeapRegionSize = 0x10000;
inline constexpr UINTN ScratchGranuleSize = 128;
inline constexpr UINTN ScratchMaxGranules = 255;  // 32640 bytes at most per block

struct ScratchHeapEntry {
  UINT8* Block;
  UINT8 Granules;
  UINT8 InUse;
  UINT8 Reserved[6];
};
static_assert(sizeof(ScratchHeapEntry) == 16);

struct ScratchHeap {
  UINT8* Base;              // first arena byte, right after this descriptor
  UINT64 Size;              // arena bytes
  ScratchHeapEntry* Top;    // lowest entry in use; none until the first reset
  ScratchHeapEntry* Last;   // the highest entry slot, at the very end of the arena
};
static_assert(sizeof(ScratchHeap) == 32);
static_assert(offsetof(ScratchHeap, Base) == 0);
static_assert(offsetof(ScratchHeap, Size) == 8);
static_assert(offsetof(ScratchHeap, Top) == 16);
static_assert(offsetof(ScratchHeap, Last) == 24);

// Allocates the region from SMM pool and sets its descriptor up; when the
// pool has no room the heap stays absent and every parse fails.
void AllocateScratchHeap();

// Sets the heap up over a region the caller owns (size bytes, at least the
// descriptor and one entry; 8-byte aligned); none or too small: no heap.
void InitScratchHeap(VOID* region, UINTN size);

// The heap's descriptor, or none when the heap is absent.
const ScratchHeap* CurrentScratchHeap();

// A zero-filled block of at least bytes bytes (a request of 0 bytes takes one
// granule), or none when there is no heap, the request exceeds 255 granules or
// the arena is full.
VOID* ScratchAlloc(UINTN bytes);

// Gives a block back and clears it; a pointer no entry holds is ignored.
void ScratchFree(VOID* block);

// Empties the heap: the arena is cleared and every block is forgotten.
void ScratchReset();

// Resets the heap on entry and again when the scope ends, so that what one
// parse leaves in the heap never outlives it.
class ScratchHeapScope {
 public:
  ScratchHeapScope() { ScratchReset(); }
  ~ScratchHeapScope() { ScratchReset(); }
  ScratchHeapScope(const ScratchHeapScope&) = delete;
  ScratchHeapScope& operator=(const ScratchHeapScope&) = delete;
};

// Load state: no heap.
void ResetScratchHeapState();
// The module's state record (for the driver-state list).
ModuleStateRecord ScratchHeapStateRecord();
