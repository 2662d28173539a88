/*
 * Hands out zeroed blocks from a single region that holds a descriptor, the blocks and their entry
 * table. Blocks grow up and entries grow down until they would meet; freed blocks are reused
 * whole. The module keeps only a pointer to the descriptor, and without a region every allocation
 * returns null.
 */
#include "asn1/scratch_heap.h"

#include <cstring>

#include "core/smm_environment.h"

namespace {

struct ScratchHeapState {
  ScratchHeap* Heap = nullptr;
};
ScratchHeapState gScratch;

UINTN AddressOfEntry(const ScratchHeapEntry* e) { return reinterpret_cast<UINTN>(e); }

}  // namespace

void ResetScratchHeapState() { gScratch = ScratchHeapState{}; }
ModuleStateRecord ScratchHeapStateRecord() { return StateRecordOf(gScratch); }

void InitScratchHeap(VOID* region, UINTN size) {
  gScratch.Heap = nullptr;
  if (region == nullptr || size < sizeof(ScratchHeap) + sizeof(ScratchHeapEntry)) return;
  auto* heap = static_cast<ScratchHeap*>(region);
  UINT8* start = static_cast<UINT8*>(region);
  heap->Base = start + sizeof(ScratchHeap);
  heap->Size = size - sizeof(ScratchHeap);
  // A null Top makes the first ScratchAlloc or ScratchFree run ScratchReset before it walks the
  // table.
  heap->Top = nullptr;
  heap->Last = reinterpret_cast<ScratchHeapEntry*>(start + size - sizeof(ScratchHeapEntry));
  gScratch.Heap = heap;
}

void AllocateScratchHeap() { InitScratchHeap(AllocatePoolBlock(ScratchHeapRegionSize), ScratchHeapRegionSize); }

const ScratchHeap* CurrentScratchHeap() { return gScratch.Heap; }

void ScratchReset() {
  ScratchHeap* heap = gScratch.Heap;
  if (heap == nullptr) return;
  // This wipes the entry table too, as it lies inside the arena, so Top must be set up again as
  // one empty entry.
  std::memset(heap->Base, 0, heap->Size);
  heap->Top = heap->Last;
  heap->Top->Block = heap->Base;
  heap->Top->Granules = 0;
  heap->Top->InUse = 0;
}

VOID* ScratchAlloc(UINTN bytes) {
  ScratchHeap* heap = gScratch.Heap;
  if (heap == nullptr) return nullptr;
  if (heap->Top == nullptr) ScratchReset();
  // A block of no bytes still takes a granule: a 0-granule block would share
  // its address with the next one appended.
  const UINT64 granules = bytes == 0 ? 1 : (static_cast<UINT64>(bytes) + ScratchGranuleSize - 1) / ScratchGranuleSize;
  // bytes is tested as well because rounding up a value near the UINTN limit wraps to a small
  // granule count.
  if (bytes > ScratchMaxGranules * ScratchGranuleSize || granules > ScratchMaxGranules) return nullptr;
  if (heap->Top > heap->Last) return nullptr;

  for (ScratchHeapEntry* e = heap->Top; e <= heap->Last; ++e) {
    // First fit: a freed block of 3 granules serves a request for 1 and keeps its size.
    if (e->InUse == 0 && e->Granules >= granules) {
      e->InUse = 1;
      return e->Block;
    }
  }

  ScratchHeapEntry* top = heap->Top;
  const UINTN start = reinterpret_cast<UINTN>(top->Block) + static_cast<UINTN>(top->Granules) * ScratchGranuleSize;
  // After a reset the empty entry at Last is filled first; each later block takes the slot below
  // Top.
  ScratchHeapEntry* entry = top->Granules == 0 ? top : top - 1;
  const UINTN end = start + granules * ScratchGranuleSize;
  // The block must end below its own new entry, or its data would overwrite the table.
  if (AddressOfEntry(entry) < reinterpret_cast<UINTN>(heap->Base) || end >= AddressOfEntry(entry)) return nullptr;
  UINT8* block = heap->Base + (start - reinterpret_cast<UINTN>(heap->Base));
  entry->Block = block;
  entry->Granules = static_cast<UINT8>(granules);
  entry->InUse = 1;
  heap->Top = entry;
  return block;
}

void ScratchFree(VOID* block) {
  ScratchHeap* heap = gScratch.Heap;
  if (heap == nullptr) return;
  if (heap->Top == nullptr) ScratchReset();
  for (ScratchHeapEntry* e = heap->Top; e <= heap->Last; ++e) {
    if (e->InUse != 0 && e->Block == block) {
      // The entry keeps its address and size for reuse, and a second free of the same block finds
      // no match.
      e->InUse = 0;
      std::memset(e->Block, 0, static_cast<UINTN>(e->Granules) * ScratchGranuleSize);
      return;
    }
  }
}
