#include "store/record_writer.h"

#include <cstring>

#include "store/nvar_record.h"
#include "store/record_commit.h"
#include "uefi/attributes.h"
#include "uefi/unaligned.h"

namespace {

constexpr UINT32 AuthAttributes =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT8 ContinuationFlags = Live | Continuation;
constexpr UINT8 AuthContinuationFlags = Live | Authenticated | HasTrailer | Continuation;
constexpr UINTN GuidSize = sizeof(EFI_GUID);
// A GUID index is one byte.
constexpr UINT32 GuidTableCapacity = 256;

bool HasBit(UINT32 attributes, UINT32 bit) { return (attributes & bit) != 0; }

// *sum += value; false when the sum no longer fits.
bool AddSize(UINTN* sum, UINTN value) {
  if (value > static_cast<UINTN>(-1) - *sum) return false;
  *sum += value;
  return true;
}

// The space rule: the record (plus a new GuidTable slot when one is needed)
// must end at or below Begin + Size - 16 x (GuidCount + 1) - 10, which keeps
// one more slot and a header's worth of erased bytes between the records and
// the table, so the tail checks always read erased space.
//
// The bytes to be programmed must also read erased: NOR flash can only clear
// bits, and a torn write from before a power cut may have left programmed
// bytes behind an erased-looking header. Such space is not room; the caller
// compacts the store instead.
bool Erased(const UINT8* p, UINTN size) {
  UINTN i = 0;
  for (; size - i >= 8; i += 8)
    if (ReadU64(p + i) != ~0ULL) return false;
  for (; i < size; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

bool Fits(const VariableStore* store, UINTN total, UINTN slotReserve) {
  const UINTN end = AddressOf(store->Begin) + store->Size;
  const UINTN used = AddressOf(store->UsedEnd);
  if (used > end) return false;
  const UINTN keep = GuidSize * (static_cast<UINTN>(store->GuidCount) + 1) + NvarHeaderSize;
  UINTN room = end - used;
  if (room < keep) return false;
  room -= keep;
  if (total > room || slotReserve > room - total) return false;
  if (!Erased(store->UsedEnd, total)) return false;
  if (slotReserve != 0) {
    const UINT8* slot = GuidTableSlot(store, store->GuidCount);
    if (slot == nullptr || !Erased(slot, GuidSize)) return false;
  }
  return true;
}

// The first GuidTable slot holding guid, or GuidCount when none does.
UINT32 GuidIndexOf(const VariableStore* store, const EFI_GUID* guid) {
  for (UINT32 i = 0; i < store->GuidCount; ++i) {
    const UINT8* slot = GuidTableSlot(store, i);
    if (slot == nullptr) break;
    if (GuidBytesEqual(slot, guid)) return i;
  }
  return store->GuidCount;
}

UINT16 NameChar(const CHAR16* name, UINTN index) { return ReadU16(BytePtr(name) + index * sizeof(CHAR16)); }

// Counts the characters of name before its terminator and tells whether all
// of them fit one byte. A name that does not end within the largest record
// cannot be stored: false.
bool MeasureName(const CHAR16* name, UINTN* chars, bool* oneByte) {
  bool narrow = true;
  for (UINTN i = 0; i < NvarMaxSize; ++i) {
    UINT16 c = NameChar(name, i);
    if (c == 0) {
      *chars = i;
      *oneByte = narrow;
      return true;
    }
    if (c > 0xFF) narrow = false;
  }
  return false;
}

}  // namespace

namespace {

// How a full record of a variable is laid out in a store: flags, GUID and
// name forms, trailer and total size.
struct FullRecordPlan {
  UINT8 Flags = Live;
  UINT32 Index = 0;
  bool InlineGuid = false;
  bool NewSlot = false;
  UINTN Chars = 0;
  bool OneByte = false;
  UINTN NameBytes = 0;
  UINTN TrailerSize = 0;
  UINTN PrefixBytes = 0;
  UINTN Total = 0;
};

// False when the record cannot be represented: the name has no terminator
// in reach, the size sum overflows, or the total exceeds 0xFFFE.
bool PlanFullRecord(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                    const VariableStore* store, const UINT8* templateRecord, bool withPrefix, UINTN prefixSize,
                    FullRecordPlan* plan) {
  if (HasBit(attributes, EFI_VARIABLE_RUNTIME_ACCESS)) plan->Flags |= RuntimeAccess;
  if (HasBit(attributes, EFI_VARIABLE_HARDWARE_ERROR_RECORD)) plan->Flags |= HardwareErrorRecord;
  if (HasBit(attributes, AuthAttributes)) {
    plan->Flags |= Authenticated | HasTrailer;
    plan->TrailerSize = NvarAuthHeadTrailerSize;
  }

  // A copy keeps the GUID form of the record it replaces; past 256 GUIDs a
  // GUID that is not in the table is stored in full.
  plan->Index = GuidIndexOf(store, guid);
  plan->InlineGuid = (templateRecord != nullptr && (RecordFlags(templateRecord) & InlineGuid) != 0) ||
                     plan->Index >= GuidTableCapacity;
  plan->NewSlot = !plan->InlineGuid && plan->Index == store->GuidCount;
  if (plan->InlineGuid) plan->Flags |= InlineGuid;

  if (!MeasureName(name, &plan->Chars, &plan->OneByte)) return false;
  if (plan->OneByte) plan->Flags |= OneByteName;
  plan->NameBytes = plan->OneByte ? plan->Chars + 1 : (plan->Chars + 1) * sizeof(CHAR16);

  plan->PrefixBytes = withPrefix ? prefixSize : 0;
  UINTN total = NvarHeaderSize + (plan->InlineGuid ? GuidSize : 1);
  if (!AddSize(&total, plan->NameBytes) || !AddSize(&total, plan->PrefixBytes) ||
      !AddSize(&total, plan->TrailerSize) || !AddSize(&total, dataSize))
    return false;
  // Size is 16 bits and readers refuse 0xFFFF.
  if (total > NvarMaxSize) return false;
  plan->Total = total;
  return true;
}

}  // namespace

UINTN FullRecordSize(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                     const VariableStore* store, const UINT8* templateRecord) {
  if (name == nullptr || guid == nullptr || store == nullptr) return 0;
  FullRecordPlan plan;
  return PlanFullRecord(name, guid, attributes, dataSize, store, templateRecord, false, 0, &plan) ? plan.Total : 0;
}

bool UpdateAttributesAgree(const UINT8* head, const VariableStore* store, UINT32 attributes) {
  if (head == nullptr || store == nullptr) return false;
  const UINT8 headFlags = RecordFlags(head);
  return ((headFlags & RuntimeAccess) != 0) == HasBit(attributes, EFI_VARIABLE_RUNTIME_ACCESS) &&
         ((store->StoreFlags & StoreNonVolatile) != 0) == HasBit(attributes, EFI_VARIABLE_NON_VOLATILE) &&
         ((headFlags & HardwareErrorRecord) != 0) == HasBit(attributes, EFI_VARIABLE_HARDWARE_ERROR_RECORD) &&
         ((headFlags & Authenticated) != 0) == HasBit(attributes, AuthAttributes);
}

EFI_STATUS WriteNewRecord(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                          const VOID* data, VariableStore* store, const UINT8* templateRecord,
                          const AuthState* auth, const VOID* prefix, UINTN prefixSize) {
  if (name == nullptr || guid == nullptr || store == nullptr || (data == nullptr && dataSize != 0))
    return EFI_INVALID_PARAMETER;
  if (store->Interface == nullptr) return EFI_UNSUPPORTED;

  const bool withPrefix = HasBit(attributes, EFI_VARIABLE_APPEND_WRITE) && prefix != nullptr;
  FullRecordPlan layout;
  if (!PlanFullRecord(name, guid, attributes, dataSize, store, templateRecord, withPrefix, prefixSize, &layout))
    return EFI_OUT_OF_RESOURCES;
  if (!Fits(store, layout.Total, layout.NewSlot ? GuidSize : 0)) return EFI_OUT_OF_RESOURCES;

  RecordPlan plan;
  plan.Flags = layout.Flags;
  plan.Total = layout.Total;
  plan.Guid = guid;
  plan.GuidIndex = static_cast<UINT8>(layout.Index);
  plan.NewGuidSlot = layout.NewSlot;
  plan.Name = name;
  plan.NameChars = layout.Chars;
  plan.Prefix = prefix;
  plan.PrefixSize = layout.PrefixBytes;
  plan.Data = data;
  plan.DataSize = dataSize;
  plan.TrailerSize = layout.TrailerSize;
  plan.TrailerFlags = static_cast<UINT8>(attributes & AuthAttributes);
  plan.TimeStamp = auth != nullptr ? auth->TimeStamp : 0;
  plan.KeyHash = auth != nullptr ? auth->KeyHash : nullptr;
  return CommitRecord(store, plan);
}

EFI_STATUS WriteUpdateRecord(UINT8* head, UINTN nameSize, UINT32 attributes, UINTN dataSize, const VOID* data,
                             UINT8* lastLink, const AuthState* auth, VariableStore* store) {
  if (head == nullptr || lastLink == nullptr || store == nullptr || (data == nullptr && dataSize != 0))
    return EFI_INVALID_PARAMETER;
  if (store->Interface == nullptr) return EFI_UNSUPPORTED;

  // A data-only record cannot carry attributes: they must be the variable's.
  if ((RecordFlags(head) & Continuation) != 0) return EFI_INVALID_PARAMETER;
  const bool authenticated = HasBit(attributes, AuthAttributes);
  if (!UpdateAttributesAgree(head, store, attributes)) return EFI_INVALID_PARAMETER;

  UINTN currentSize = 0;
  const UINT8* current = LocateData(lastLink, nameSize, store, &currentSize);
  if (current == nullptr) return EFI_ABORTED;
  UINT8* last = LastOfChain(lastLink, store);

  const bool append = HasBit(attributes, EFI_VARIABLE_APPEND_WRITE);
  if (!append && currentSize == dataSize && (dataSize == 0 || std::memcmp(current, data, dataSize) == 0))
    return EFI_SUCCESS;

  RecordPlan plan;
  plan.Flags = authenticated ? AuthContinuationFlags : ContinuationFlags;
  plan.TrailerSize = authenticated ? NvarAuthContinuationTrailerSize : 0;
  plan.TimeStamp = auth != nullptr ? auth->TimeStamp : 0;
  plan.Prefix = current;
  plan.PrefixSize = append ? currentSize : 0;
  plan.Data = data;
  plan.DataSize = dataSize;
  UINTN total = NvarHeaderSize;
  if (!AddSize(&total, plan.PrefixSize) || !AddSize(&total, dataSize) || !AddSize(&total, plan.TrailerSize))
    return EFI_OUT_OF_RESOURCES;
  if (total > NvarMaxSize) return EFI_OUT_OF_RESOURCES;
  if (!Fits(store, total, 0)) return EFI_OUT_OF_RESOURCES;
  // The link is programmed over erased Next bytes only, and must fit 24 bits
  // without becoming the last-link mark.
  const UINTN distance = static_cast<UINTN>(store->UsedEnd - last);
  if (RecordNext(last) != NvarLastLink || distance >= NvarLastLink) return EFI_OUT_OF_RESOURCES;
  plan.Total = total;
  plan.ChainHead = head;
  plan.LinkFrom = last;
  return CommitRecord(store, plan);
}

bool StoreTailIsClean(const VariableStore* store) {
  if (store == nullptr || store->Begin == nullptr) return false;
  if (store->LastWriteSize != 0 &&
      !IsValidRecord(PointerAt(AddressOf(store->UsedEnd) - store->LastWriteSize), store))
    return false;
  const UINTN end = AddressOf(store->Begin) + store->Size;
  if (AddressOf(store->UsedEnd) + NvarSizeOffset + sizeof(UINT16) > end) return false;
  if (RecordSignature(store->UsedEnd) != 0xFFFFFFFF || RecordSize(store->UsedEnd) != NvarErasedSize) return false;
  // A full table takes no more GUIDs, so its next slot is never written.
  if (store->GuidCount < GuidTableCapacity) {
    const UINT8* slot = GuidTableSlot(store, store->GuidCount);
    if (slot != nullptr && ReadU32(slot) != 0xFFFFFFFF) return false;
  }
  return true;
}

void ReadAuthState(UINT8* record, const VariableStore* store, AuthState* state) {
  if (store == nullptr || state == nullptr) return;
  if ((store->StoreFlags & StoreNonVolatile) != 0) state->Flags |= AuthStateNonVolatile;
  if (record == nullptr) return;
  if ((RecordFlags(record) & (Authenticated | HasTrailer)) == 0) return;
  state->Flags |= RecordTrailerFlags(record) & TrailerAuthMask;
  // The time stamp of the last write is in the chain's last link; the signer
  // is fixed by the head.
  const UINT8* last = LastOfChain(record, store);
  const UINT8* timeStamp = last != nullptr ? RecordTimeStamp(last) : nullptr;
  if (timeStamp != nullptr) state->TimeStamp = ReadU64(timeStamp);
  const UINT8* keyHash = RecordKeyHash(record);
  if (keyHash != nullptr) std::memcpy(state->KeyHash, keyHash, NvarKeyHashSize);
}
