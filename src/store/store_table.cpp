#include "store/store_table.h"

#include <algorithm>
#include <cstring>

#include "store/nvar_record.h"

StoreTableState gStores;

void ResetStoreTable() { gStores = StoreTableState{}; }

EFI_STATUS AddStore(const VariableStore& store, VariableStore** entry) {
  if (gStores.StoreCount >= StoreTableCapacity) return EFI_OUT_OF_RESOURCES;
  VariableStore* added = &gStores.StoreTable[gStores.StoreCount++];
  *added = store;
  if (entry != nullptr) *entry = added;
  return EFI_SUCCESS;
}

namespace {

// Query names come from callers and may sit at any alignment.
UINT16 QueryChar(const CHAR16* name, UINTN index) { return ReadU16(BytePtr(name) + index * sizeof(CHAR16)); }

template <typename T>
void Give(T* out, T value) {
  if (out != nullptr) *out = value;
}

}  // namespace

UINT32 StoreIndexOf(const VariableStore* store) {
  // Compares addresses over the whole array, whatever StoreCount says, so a copy of an entry is
  // not found.
  for (UINT32 i = 0; i < StoreTableCapacity; ++i)
    if (store == &gStores.StoreTable[i]) return i;
  return StoreTableCapacity;
}

bool MatchRecord(const UINT8* record, const CHAR16* name, const EFI_GUID* guid, const VariableStore* store,
                 UINTN* nameSize) {
  if (record == nullptr || name == nullptr || guid == nullptr || store == nullptr) return false;
  UINT8 flags = RecordFlags(record);
  // A Continuation record holds data only, so bytes read as its name would be data.
  if ((flags & Continuation) != 0) return false;
  const UINT8* recordGuid = RecordGuid(record, store);
  if (recordGuid == nullptr || !GuidBytesEqual(recordGuid, guid)) return false;

  // The walk stops at the stored terminator and never passes the record end;
  // a query character differing first (its terminator included) ends it too,
  // so the query is never read past its own terminator.
  const UINTN size = RecordSize(record);
  const UINTN start = RecordNameOffset(record);
  const bool oneByte = (flags & OneByteName) != 0;
  const UINTN unit = oneByte ? 1 : sizeof(CHAR16);
  for (UINTN at = start, index = 0;; at += unit, ++index) {
    // Tested before the read, so a name without a terminator ends as a mismatch at the record end.
    if (at + unit > size) return false;
    UINT16 stored = oneByte ? record[at] : ReadU16(record + at);
    if (stored != QueryChar(name, index)) return false;
    if (stored == 0) {
      // The size is that of the stored form: "AB" gives 3 with one-byte characters and 6 in UCS-2.
      Give(nameSize, at + unit - start);
      return true;
    }
  }
}

bool SameVariable(const UINT8* record1, const VariableStore* store1, const UINT8* record2,
                  const VariableStore* store2) {
  if (store1 == nullptr || store2 == nullptr) return false;
  if (((store1->StoreFlags ^ store2->StoreFlags) & StoreNonVolatile) != 0) return false;
  // A name is the same in either form: another producer's defaults image may
  // store as UCS-2 a name this driver writes one byte per character, and a
  // lookup answers both alike.
  return AnswerSameQuery(record1, store1, record2, store2);
}

namespace {

// Character index of a head record's name as UCS-2 (a one-byte character c
// reads as c); none once the name would run past the record end.
bool StoredChar(const UINT8* record, UINTN index, UINT16* c) {
  const UINTN size = RecordSize(record);
  const UINTN start = RecordNameOffset(record);
  if ((RecordFlags(record) & OneByteName) != 0) {
    if (start + index >= size) return false;
    *c = record[start + index];
    return true;
  }
  const UINTN at = start + index * sizeof(CHAR16);
  if (at + sizeof(CHAR16) > size) return false;
  *c = ReadU16(record + at);
  return true;
}

}  // namespace

bool AnswerSameQuery(const UINT8* record1, const VariableStore* store1, const UINT8* record2,
                     const VariableStore* store2) {
  if (record1 == nullptr || record2 == nullptr || store1 == nullptr || store2 == nullptr) return false;
  if (((RecordFlags(record1) | RecordFlags(record2)) & Continuation) != 0) return false;
  const UINT8* guid1 = RecordGuid(record1, store1);
  const UINT8* guid2 = RecordGuid(record2, store2);
  if (guid1 == nullptr || guid2 == nullptr || !GuidBytesEqual(guid1, guid2)) return false;
  // Each name must end inside its record, or no query matches it.
  for (UINTN i = 0;; ++i) {
    UINT16 a = 0;
    UINT16 b = 0;
    // Both names advance by character, not by byte, so "A" stored as 41 00 equals "A" stored as 41
    // 00 00 00. A name that runs out of its record ends the loop.
    if (!StoredChar(record1, i, &a) || !StoredChar(record2, i, &b) || a != b) return false;
    if (a == 0) return true;
  }
}

UINT8* FindInStore(const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize, const VariableStore* store) {
  if (name == nullptr || guid == nullptr || store == nullptr) return nullptr;
  // Of two live records with the same name the earlier one wins; without a match *nameSize is left
  // untouched.
  for (UINT8* record = FirstLiveRecord(store); record != nullptr; record = NextLiveRecord(record, store))
    if (MatchRecord(record, name, guid, store, nameSize)) return record;
  return nullptr;
}

EFI_STATUS ReadRecordData(UINT8* record, UINTN nameSize, UINT32* attributes, UINTN* dataSize, VOID* data,
                          const VariableStore* store) {
  // Comes before the argument tests; GetFromStore relies on it to turn a null head into
  // EFI_NOT_FOUND.
  if (record == nullptr || !IsValidRecord(record, store)) return EFI_NOT_FOUND;
  if (dataSize == nullptr) return EFI_INVALID_PARAMETER;
  // Filled in before the size test, so a caller whose buffer is too small still learns the
  // attributes.
  if (attributes != nullptr) {
    EFI_STATUS status = RecordAttributes(record, store, attributes);
    if (EFI_ERROR(status)) return status;
  }
  UINTN size = 0;
  const UINT8* source = LocateData(record, nameSize, store, &size);
  if (source == nullptr) return EFI_ABORTED;
  // With 8 bytes of data and *dataSize 4, the caller gets 8 back and can retry; passing 0 without
  // a buffer asks for the size.
  if (*dataSize < size) {
    *dataSize = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  *dataSize = size;
  if (size != 0) std::memcpy(data, source, size);
  return EFI_SUCCESS;
}

EFI_STATUS GetFromStore(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data,
                        const VariableStore* store, UINT8** record) {
  if (guid == nullptr || dataSize == nullptr || (data == nullptr && *dataSize != 0)) return EFI_INVALID_PARAMETER;
  UINTN nameSize = 0;
  UINT8* head = FindInStore(name, guid, &nameSize, store);
  // Set before the read, so the caller has the head even when its buffer proves too small.
  Give(record, head);
  return ReadRecordData(head, nameSize, attributes, dataSize, data, store);
}
