#include "store/store_names.h"

#include <cstring>

#include "store/nvar_record.h"
#include "store/store_table.h"
#include "uefi/unaligned.h"

namespace {

// Caller names may sit at any alignment.
UINT16 NameChar(const CHAR16* name, UINTN index) { return ReadU16(BytePtr(name) + index * sizeof(CHAR16)); }
void SetNameChar(CHAR16* name, UINTN index, UINT16 value) {
  WriteU16(BytePtr(name) + index * sizeof(CHAR16), value);
}

bool Visible(const UINT8* record, bool runtimeOnly) {
  return !runtimeOnly || (RecordFlags(record) & RuntimeAccess) != 0;
}

// The first visible live head record from record on (record itself included).
UINT8* SkipHidden(UINT8* record, const VariableStore* store, bool runtimeOnly) {
  while (record != nullptr && !Visible(record, runtimeOnly)) record = NextLiveRecord(record, store);
  return record;
}

}  // namespace

UINT8* NextVisibleRecord(UINT8* record, const VariableStore* store, bool runtimeOnly) {
  return SkipHidden(NextLiveRecord(record, store), store, runtimeOnly);
}

// Whether the name can be handed out: it ends inside the record, is not
// empty and its GUID can be read. An empty name cannot be enumerated: it is
// the name that starts a walk, so returning it would start the walk over for
// ever. Nor is a variable whose data cannot be located (a trailer that does
// not fit its record): GetVariable could not read it, and reclaim drops it.
// Whether an earlier record hides it is the caller's test
// (services/hidden_records): a walk of one store lists a repeated name twice.
bool NameReadable(UINT8* record, const VariableStore* store) {
  const UINTN stored = StoredNameSize(record);
  const UINTN terminator = (RecordFlags(record) & OneByteName) != 0 ? 1 : sizeof(CHAR16);
  return stored > terminator && RecordGuid(record, store) != nullptr &&
         LocateData(record, stored, store, nullptr) != nullptr;
}

EFI_STATUS FindSuccessor(const CHAR16* name, const EFI_GUID* guid, VariableStore* store, bool runtimeOnly,
                         UINT8** record) {
  if (name == nullptr || guid == nullptr || store == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
  *record = nullptr;

  UINT8* candidate = nullptr;
  if (NameChar(name, 0) == 0) {
    candidate = FirstLiveRecord(store);
  } else {
    // The cursor holds the name returned last: a sequential walk needs no
    // search, and a variable deleted since still leads to its successor.
    UINT8* current = store->EnumCursor;
    if (current == nullptr || !IsValidRecord(current, store) || !MatchRecord(current, name, guid, store, nullptr))
      current = FindInStore(name, guid, nullptr, store);
    if (current == nullptr) return EFI_INVALID_PARAMETER;
    if (!Visible(current, runtimeOnly)) return EFI_INVALID_PARAMETER;
    candidate = NextLiveRecord(current, store);
  }
  candidate = SkipHidden(candidate, store, runtimeOnly);

  if (candidate == nullptr) {
    store->EnumCursor = nullptr;
    return EFI_NOT_FOUND;
  }
  *record = candidate;
  return EFI_SUCCESS;
}

EFI_STATUS HandOutRecordName(UINT8* record, CHAR16* name, UINTN* nameSize, EFI_GUID* guid, VariableStore* store) {
  const UINTN stored = StoredNameSize(record);
  const bool oneByte = (RecordFlags(record) & OneByteName) != 0;
  const UINTN needed = oneByte ? stored * sizeof(CHAR16) : stored;
  if (needed > *nameSize) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }

  *nameSize = needed;
  const UINT8* source = record + RecordNameOffset(record);
  if (oneByte) {
    for (UINTN i = 0; i < stored; ++i) SetNameChar(name, i, source[i]);
  } else {
    std::memcpy(name, source, stored);
  }
  std::memcpy(guid, RecordGuid(record, store), sizeof(EFI_GUID));
  store->EnumCursor = record;
  return EFI_SUCCESS;
}

EFI_STATUS ReturnRecordName(UINT8* record, CHAR16* name, UINTN* nameSize, EFI_GUID* guid, VariableStore* store,
                            bool runtimeOnly) {
  if (record == nullptr || nameSize == nullptr || name == nullptr || guid == nullptr || store == nullptr)
    return EFI_INVALID_PARAMETER;
  while (!NameReadable(record, store)) {
    record = NextVisibleRecord(record, store, runtimeOnly);
    if (record == nullptr) return EFI_NOT_FOUND;
  }
  return HandOutRecordName(record, name, nameSize, guid, store);
}

EFI_STATUS NextNameInStore(UINTN* nameSize, CHAR16* name, EFI_GUID* guid, VariableStore* store) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr || store == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* record = nullptr;
  EFI_STATUS status = FindSuccessor(name, guid, store, false, &record);
  if (EFI_ERROR(status)) return status;
  return ReturnRecordName(record, name, nameSize, guid, store, false);
}
