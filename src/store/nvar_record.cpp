#include "store/nvar_record.h"

#include "uefi/attributes.h"

namespace {

// Bytes from address up to UsedEnd, signed: negative once address is past it.
INTN RoomBelowUsedEnd(const UINT8* address, const VariableStore* store) {
  return static_cast<INTN>(AddressOf(store->UsedEnd) - AddressOf(address));
}

bool IsLiveHead(const UINT8* record) {
  UINT8 flags = RecordFlags(record);
  return (flags & Live) != 0 && (flags & Continuation) == 0;
}

}  // namespace

// --- Trailer ------------------------------------------------------------------

UINT16 RecordTrailerSize(const UINT8* record) {
  if ((RecordFlags(record) & HasTrailer) == 0) return 0;
  UINT16 size = RecordSize(record);
  if (size < NvarHeaderSize + NvarMinTrailerSize) return 0;
  UINT16 trailerSize = ReadU16(record + size - NvarTrailerSizeFieldSize);
  // A trailer that would reach into the header cannot be told apart from
  // garbage; such a record has no locatable trailer.
  if (trailerSize < NvarMinTrailerSize || trailerSize > size - NvarHeaderSize) return 0;
  return trailerSize;
}

const UINT8* RecordTrailer(const UINT8* record) {
  UINT16 trailerSize = RecordTrailerSize(record);
  if (trailerSize == 0) return nullptr;
  return record + RecordSize(record) - trailerSize;
}

UINT8 RecordTrailerFlags(const UINT8* record) {
  const UINT8* trailer = RecordTrailer(record);
  return trailer != nullptr ? trailer[NvarTrailerFlagsOffset] : 0;
}

const UINT8* RecordTimeStamp(const UINT8* record) {
  const UINT8* trailer = RecordTrailer(record);
  if (trailer == nullptr) return nullptr;
  if (RecordTrailerSize(record) < NvarTimeStampOffset + NvarTimeStampSize + NvarTrailerSizeFieldSize) return nullptr;
  return trailer + NvarTimeStampOffset;
}

const UINT8* RecordKeyHash(const UINT8* record) {
  const UINT8* trailer = RecordTrailer(record);
  if (trailer == nullptr) return nullptr;
  if (RecordTrailerSize(record) < NvarKeyHashOffset + NvarKeyHashSize + NvarTrailerSizeFieldSize) return nullptr;
  return trailer + NvarKeyHashOffset;
}

// --- Name and GUID ------------------------------------------------------------

UINTN StoredNameSize(const UINT8* record) {
  UINT8 flags = RecordFlags(record);
  if ((flags & Continuation) != 0) return 0;
  UINTN size = RecordSize(record);
  UINTN start = RecordNameOffset(record);
  if ((flags & OneByteName) != 0) {
    for (UINTN i = start; i < size; ++i)
      if (record[i] == 0) return i - start + 1;
    return 0;
  }
  for (UINTN i = start; i + sizeof(CHAR16) <= size; i += sizeof(CHAR16))
    if (ReadU16(record + i) == 0) return i - start + sizeof(CHAR16);
  return 0;
}

UINT8* GuidTableSlot(const VariableStore* store, UINT32 index) {
  if (store == nullptr || store->Begin == nullptr) return nullptr;
  UINTN begin = AddressOf(store->Begin);
  UINTN top = AddressOf(store->GuidTableTop);
  UINTN offset = static_cast<UINTN>(index) * sizeof(EFI_GUID);
  if (offset > top) return nullptr;
  UINTN slot = top - offset;
  if (slot < begin || slot + sizeof(EFI_GUID) > begin + store->Size) return nullptr;
  return PointerAt(slot);
}

const UINT8* RecordGuid(const UINT8* record, const VariableStore* store) {
  UINT8 flags = RecordFlags(record);
  if ((flags & Continuation) != 0) return nullptr;
  if ((flags & InlineGuid) != 0) {
    if (RecordSize(record) < NvarInlineNameOffset) return nullptr;
    return record + NvarGuidOffset;
  }
  return GuidTableSlot(store, record[NvarGuidOffset]);
}

// --- Validity -----------------------------------------------------------------

bool IsValidRecord(const UINT8* record, const VariableStore* store) {
  if (record == nullptr || store == nullptr) return false;
  if (AddressOf(record) < AddressOf(store->Begin)) return false;
  // A record needs room for its smallest size below UsedEnd. Testing that
  // first keeps every read inside the used space and decides exactly as the
  // Size bound below would.
  INTN room = RoomBelowUsedEnd(record, store);
  if (room < static_cast<INTN>(NvarMinSize)) return false;
  if (RecordSignature(record) != NvarSignature) return false;
  UINT8 flags = RecordFlags(record);
  if (flags == NvarErasedFlags) return false;
  UINT16 size = RecordSize(record);
  if (size < NvarMinSize || size > NvarMaxSize) return false;
  if (static_cast<INTN>(size) > room) return false;
  // Next is not tested here. It is the one field programmed after the
  // signature, so a power cut can leave it torn: neither erased nor a real
  // offset. Such a record is still complete and must stay valid, or a torn
  // link would lose the variable (and, on the first record, the whole store).
  // LastOfChain decides where a chain ends.
  // Deleted records are not checksum-tested: clearing Live changed the sum.
  if ((flags & HasTrailer) != 0 && (flags & Live) != 0 && RecordChecksum(record) != 0) return false;
  return true;
}

UINT8 RecordChecksum(const UINT8* record) {
  const UINT8* trailer = RecordTrailer(record);
  if (trailer == nullptr || (trailer[NvarTrailerFlagsOffset] & ChecksumPresent) == 0) return 0;
  // Signature and Next are written after the rest of the record, so they are
  // not covered.
  UINT16 size = RecordSize(record);
  UINT8 sum = static_cast<UINT8>(record[NvarSizeOffset] + record[NvarSizeOffset + 1] + record[NvarFlagsOffset]);
  for (UINTN i = NvarHeaderSize; i < size; ++i) sum = static_cast<UINT8>(sum + record[i]);
  return static_cast<UINT8>(0u - sum);
}

// --- Chains -------------------------------------------------------------------

UINT8* NextLink(UINT8* record, const VariableStore* store) {
  const UINT32 next = RecordNext(record);
  if (next == NvarLastLink) return nullptr;
  // A chain continues only onto a valid Continuation record that the link
  // reaches inside the used space; anything else (a torn link among them)
  // leaves this record the last one.
  if (next < RecordSize(record) || static_cast<INTN>(next) > RoomBelowUsedEnd(record, store)) return nullptr;
  UINT8* link = record + next;
  if (!IsValidRecord(link, store) || (RecordFlags(link) & Continuation) == 0) return nullptr;
  return link;
}

UINT8* LastOfChain(UINT8* record, const VariableStore* store) {
  if (!IsValidRecord(record, store)) return nullptr;
  // Next >= Size >= 11, so every step moves up and the walk ends below UsedEnd.
  UINT8* current = record;
  for (UINT8* link = NextLink(current, store); link != nullptr; link = NextLink(current, store)) current = link;
  return current;
}

UINT8* LocateData(UINT8* head, UINTN nameSize, const VariableStore* store, UINTN* dataSize) {
  UINT8* last = LastOfChain(head, store);
  if (last == nullptr) return nullptr;
  UINT8 flags = RecordFlags(last);
  UINTN size = RecordSize(last);
  UINTN offset = NvarContinuationDataOffset;
  if ((flags & Continuation) == 0) {
    if (nameSize > size) return nullptr;
    offset = nameSize + RecordNameOffset(last);
  }
  UINTN trailerSize = 0;
  if ((flags & HasTrailer) != 0) {
    trailerSize = RecordTrailerSize(last);
    if (trailerSize == 0) return nullptr;
  }
  if (offset + trailerSize > size) return nullptr;
  if (dataSize != nullptr) *dataSize = size - trailerSize - offset;
  return last + offset;
}

// --- Iteration ----------------------------------------------------------------

namespace {

// The first valid record at or after current, stepping over torn records of
// sane size; null at UsedEnd or at a Size that cannot be stepped over.
UINT8* ValidRecordFrom(UINT8* current, const VariableStore* store) {
  while (AddressOf(current) < AddressOf(store->UsedEnd)) {
    if (IsValidRecord(current, store)) return current;
    INTN room = RoomBelowUsedEnd(current, store);
    if (room < static_cast<INTN>(NvarMinSize)) return nullptr;
    UINT16 size = RecordSize(current);
    if (size < NvarMinSize || size > NvarMaxSize || static_cast<INTN>(size) > room) return nullptr;
    current += size;
  }
  return nullptr;
}

}  // namespace

UINT8* NextRecord(UINT8* record, const VariableStore* store) {
  if (record == nullptr || store == nullptr) return nullptr;
  if (AddressOf(record) >= AddressOf(store->UsedEnd)) return nullptr;
  // An invalid starting record is stepped over like any torn one.
  UINT8* current = IsValidRecord(record, store) ? record + RecordSize(record) : record;
  return ValidRecordFrom(current, store);
}

UINT8* NextLiveRecord(UINT8* record, const VariableStore* store) {
  UINT8* r = NextRecord(record, store);
  // Every record found is valid: the next step needs no second test.
  for (; r != nullptr; r = ValidRecordFrom(r + RecordSize(r), store))
    if (IsLiveHead(r)) return r;
  return nullptr;
}

UINT8* FirstLiveRecord(const VariableStore* store) {
  if (store == nullptr) return nullptr;
  UINT8* first = store->FirstRecord;
  if (IsValidRecord(first, store) && IsLiveHead(first)) return first;
  // A first record that is not valid (torn, or damaged in its signature or
  // its checksum) is stepped over by its Size like any later one: damage
  // there costs that record, not every variable behind it.
  return NextLiveRecord(first, store);
}

EFI_STATUS RecordAttributes(const UINT8* head, const VariableStore* store, UINT32* attributes) {
  if (head == nullptr || store == nullptr || attributes == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 flags = RecordFlags(head);
  if ((flags & Continuation) != 0) return EFI_INVALID_PARAMETER;
  UINT32 result = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if ((flags & RuntimeAccess) != 0) result |= EFI_VARIABLE_RUNTIME_ACCESS;
  if ((store->StoreFlags & StoreNonVolatile) != 0) result |= EFI_VARIABLE_NON_VOLATILE;
  if ((flags & HardwareErrorRecord) != 0) result |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if ((flags & Authenticated) != 0) result |= RecordTrailerFlags(head) & TrailerAuthMask;
  *attributes = result;
  return EFI_SUCCESS;
}
