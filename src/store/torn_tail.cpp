#include "store/torn_tail.h"

#include "store/nvar_record.h"
#include "store/record_writer.h"
#include "store/store_interface.h"
#include "uefi/unaligned.h"

namespace {

// GUID indices are one byte.
constexpr UINT32 kGuidSlots = 256;

// The smallest value ≥ need and ≤ limit that a 16-bit field holding old can
// still be programmed to (a subset of its 1 bits); 0 when there is none.
UINT16 SmallestReachable(UINT16 old, UINTN need, UINTN limit) {
  UINT16 best = 0;
  // The values a field can be programmed to are the submasks of old, walked
  // here from old downwards.
  for (UINT32 v = old;; v = (v - 1) & old) {
    if (v < need) break;
    if (v <= limit) best = static_cast<UINT16>(v);
    if (v == 0) break;
  }
  return best;
}

}  // namespace

bool MendTornTail(VariableStore* store) {
  if (store == nullptr || store->Begin == nullptr) return false;
  if (StoreTailIsClean(store)) return true;
  FlashInterface* io = store->Interface;
  if (io == nullptr) return false;
  // The torn record begins behind the last write's record; a start-up scan
  // may have placed UsedEnd inside it, by a Size the cut left.
  UINT8* at = store->UsedEnd;
  if (store->LastWriteSize != 0) {
    UINT8* last = PointerAt(AddressOf(store->UsedEnd) - store->LastWriteSize);
    if (!IsValidRecord(last, store)) return false;
    at = last + RecordSize(last);
  }
  // The next GUID slot must be erased too, or a new GUID could not be added.
  if (store->GuidCount < kGuidSlots) {
    const UINT8* slot = GuidTableSlot(store, store->GuidCount);
    if (slot == nullptr || ReadU32(slot) != 0xFFFFFFFF) return false;
  }
  const UINTN freeEnd = AddressOf(store->GuidTableTop) - sizeof(EFI_GUID) * store->GuidCount;
  if (AddressOf(at) + NvarHeaderSize > freeEnd) return false;
  // Only a record the cut left unsigned: a signed one is for the readers to judge.
  if (RecordSignature(at) != 0xFFFFFFFF) return false;
  UINT8* end = PointerAt(freeEnd);
  UINT8* programmed = end;
  while (programmed > at && programmed[-1] == 0xFF) --programmed;
  UINTN need = static_cast<UINTN>(programmed - at);
  if (need < NvarMinSize) need = NvarMinSize;
  UINTN limit = freeEnd - AddressOf(at);
  if (limit > NvarMaxSize) limit = NvarMaxSize;
  const UINT16 old = RecordSize(at);
  const UINT16 size = SmallestReachable(old, need, limit);
  if (size == 0) return false;
  if (size != old) {
    UINT8 bytes[2];
    WriteU16(bytes, size);
    if (!io->BeginWrite(io, store->Begin, store->Size)) return false;
    const bool ok = io->WriteRange(io, at + NvarSizeOffset, sizeof bytes, bytes) != FALSE;
    io->EndWrite(io, store->Begin, store->Size);
    if (!ok) return false;
  }
  store->UsedEnd = at + size;
  store->LastWriteSize = 0;
  return StoreTailIsClean(store);
}
