#include "startup/boot_phase_import.h"

#include <cstring>

#include "core/smm_environment.h"
#include "core/ucs2.h"
#include "entries/set_variable_entries.h"
#include "uefi/attributes.h"
#include "uefi/unaligned.h"

namespace {

struct BootPhaseImportState {
  const UINT8* StoreHob = nullptr;  // the store HOB found by FindBootPhaseStore
  bool Authenticated = false;       // which of the two names it carries
};
BootPhaseImportState gBootPhaseImport;

}  // namespace

void ResetBootPhaseImportState() { gBootPhaseImport = BootPhaseImportState{}; }
ModuleStateRecord BootPhaseImportStateRecord() { return StateRecordOf(gBootPhaseImport); }

namespace {

// A gathered record: L (u16), a vendor GUID, then L bytes that begin with the
// zero-terminated name.
constexpr UINTN kRecordFixedSize = 18;
constexpr UINTN kRecordGuidOffset = 2;

// Offsets of the fields that differ between the two record formats.
struct RecordFormat {
  UINTN HeaderSize;
  UINTN NameSizeOffset;
  UINTN DataSizeOffset;
  UINTN GuidOffset;
};
constexpr RecordFormat kPlain = {BootPhasePlainHeaderSize, 8, 12, 16};
constexpr RecordFormat kAuthenticated = {BootPhaseAuthHeaderSize, 36, 40, 44};
constexpr UINTN kRecordStateOffset = 2;
constexpr UINTN kRecordAttributesOffset = 4;

const RecordFormat& FormatOf(bool authenticated) { return authenticated ? kAuthenticated : kPlain; }

UINTN RoundUp4(UINTN address) { return (address + 3) & ~static_cast<UINTN>(3); }

// The data length of a GUID extension HOB; 0 when its length cannot even
// hold the GUID header.
UINTN HobDataLength(const UINT8* hob) {
  const UINTN length = ReadU16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
  return length > sizeof(EFI_HOB_GUID_TYPE) ? length - sizeof(EFI_HOB_GUID_TYPE) : 0;
}

// Whether the gathered block already holds a record of this name and GUID.
// Names are compared only within each record's own L bytes.
bool AlreadyGathered(const UINT8* block, UINTN total, const UINT8* record) {
  const UINTN length = ReadU16(record);
  const UINTN chars = length / sizeof(CHAR16);
  const auto* name = reinterpret_cast<const CHAR16*>(record + kRecordFixedSize);
  const UINTN nameChars = Ucs2LengthBounded(name, chars);
  for (UINTN at = sizeof(UINT16); at < total;) {
    const UINT8* other = block + at;
    const UINTN otherLength = ReadU16(other);
    if (GuidBytesEqual(other + kRecordGuidOffset, record + kRecordGuidOffset)) {
      const auto* otherName = reinterpret_cast<const CHAR16*>(other + kRecordFixedSize);
      const UINTN otherChars = Ucs2LengthBounded(otherName, otherLength / sizeof(CHAR16));
      if (otherChars == nameChars &&
          std::memcmp(otherName, name, nameChars * sizeof(CHAR16)) == 0)
        return true;
    }
    at += kRecordFixedSize + otherLength;
  }
  return false;
}

// Gathers the records of every record HOB into "QelPeiVarStr".
//
// The variable is rewritten from this boot's records whenever there are any:
// each boot's records replace the last boot's, and a boot without records
// leaves the variable as it is. A probe for an existing variable that would
// delete it and gather nothing would lose the records of every second boot,
// so there is none.
void GatherBootPhaseRecords() {
  VOID* hob = FindHobList();
  if (hob == nullptr || EFI_ERROR(FindGuidHob(BootPhaseRecordHobGuid, &hob))) return;
  EFI_BOOT_SERVICES* bs = gSmmEnv.BootServices;
  if (bs == nullptr) return;
  VOID* allocated = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, BootPhaseGatherLimit, &allocated)) || allocated == nullptr)
    return;
  UINT8* block = static_cast<UINT8*>(allocated);
  UINTN total = sizeof(UINT16);
  UINT16 count = 0;
  do {
    const UINT8* hobBytes = static_cast<const UINT8*>(hob);
    const UINT8* record = hobBytes + sizeof(EFI_HOB_GUID_TYPE);
    const UINTN available = HobDataLength(hobBytes);
    // A record that does not lie within its HOB is not taken.
    if (available < kRecordFixedSize) continue;
    const UINTN recordSize = kRecordFixedSize + ReadU16(record);
    if (recordSize > available) continue;
    if (total + recordSize > BootPhaseGatherLimit) {
      bs->FreePool(block);
      return;
    }
    if (AlreadyGathered(block, total, record)) continue;
    std::memcpy(block + total, record, recordSize);
    total += recordSize;
    ++count;
  } while (!EFI_ERROR(FindGuidHob(BootPhaseRecordHobGuid, &hob)));

  WriteU16(block, count);
  CHAR16 name[sizeof BootPhaseVariableName / sizeof(CHAR16)];
  std::memcpy(name, BootPhaseVariableName, sizeof name);
  EFI_GUID guid = BootPhaseVariableGuid;
  GuardedSetVariable(name, &guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, total, block);
  bs->FreePool(block);
}

// Whether the record at [record, end) lies wholly within the store: its
// header, a name of an even size of at least one character that ends in its
// terminator, and its data.
bool RecordWithinStore(const UINT8* record, const UINT8* end, const RecordFormat& f) {
  const UINTN left = static_cast<UINTN>(end - record);
  if (left < f.HeaderSize) return false;
  const UINTN nameSize = ReadU32(record + f.NameSizeOffset);
  const UINTN dataSize = ReadU32(record + f.DataSizeOffset);
  if (nameSize < sizeof(CHAR16) || nameSize % sizeof(CHAR16) != 0) return false;
  if (nameSize > left - f.HeaderSize || dataSize > left - f.HeaderSize - nameSize) return false;
  return ReadU16(record + f.HeaderSize + nameSize - sizeof(CHAR16)) == 0;
}

// Whether two records of the store name the same variable: equal GUIDs and
// equal names (both lie within the store, RecordWithinStore).
bool SameVariableRecord(const UINT8* a, const UINT8* b, const RecordFormat& f) {
  const UINTN nameSize = ReadU32(a + f.NameSizeOffset);
  return GuidBytesEqual(a + f.GuidOffset, b + f.GuidOffset) && ReadU32(b + f.NameSizeOffset) == nameSize &&
         std::memcmp(a + f.HeaderSize, b + f.HeaderSize, nameSize) == 0;
}

// Whether the store holds an added record of the variable of record.
bool AddedCopyExists(const UINT8* first, const UINT8* end, const UINT8* record, bool authenticated) {
  const RecordFormat& f = FormatOf(authenticated);
  for (const UINT8* r = first; r < end && RecordWithinStore(r, end, f) && ReadU16(r) == BootPhaseRecordStartMark;
       r = NextVariableHeader(r, authenticated))
    if (r[kRecordStateOffset] == BootPhaseRecordAdded && SameVariableRecord(r, record, f)) return true;
  return false;
}

// Whether the record holds the variable's value: it is added, or an update
// marked it in transition to deletion and was cut before it added the new
// copy (no added record of the variable exists).
bool RecordToReplay(const UINT8* first, const UINT8* end, const UINT8* record, bool authenticated) {
  const UINT8 state = record[kRecordStateOffset];
  if (state == BootPhaseRecordAdded) return true;
  return state == BootPhaseRecordInDeletion && !AddedCopyExists(first, end, record, authenticated);
}

// Replays every record of the store that holds a variable's value; the last
// refusal is the status.
EFI_STATUS ReplayStore(const UINT8* hob, bool authenticated) {
  const UINT8* store = hob + sizeof(EFI_HOB_GUID_TYPE);
  const UINTN available = HobDataLength(hob);
  if (available < BootPhaseStoreHeaderSize) return EFI_INVALID_PARAMETER;
  if (CheckStoreHeader(store) != BootPhaseStoreValid) return EFI_INVALID_PARAMETER;
  // The store's end, as its header gives it, must lie within the HOB.
  const UINTN storeSize = ReadU32(store + BootPhaseStoreSizeOffset);
  if (storeSize < BootPhaseStoreHeaderSize || storeSize > available) return EFI_INVALID_PARAMETER;
  const UINT8* end = store + storeSize;

  const RecordFormat& f = FormatOf(authenticated);
  EFI_STATUS result = EFI_SUCCESS;
  const UINT8* first = PointerAt<const UINT8>(RoundUp4(AddressOf(store + BootPhaseStoreHeaderSize)));
  const UINT8* record = first;
  while (record < end && RecordWithinStore(record, end, f) && ReadU16(record) == BootPhaseRecordStartMark) {
    if (RecordToReplay(first, end, record, authenticated)) {
      // The name is handed on where it lies: start-up runs alone, nothing
      // can change the HOB between this check and the write.
      auto* name = reinterpret_cast<CHAR16*>(const_cast<UINT8*>(record + f.HeaderSize));
      EFI_GUID guid;
      std::memcpy(&guid, record + f.GuidOffset, sizeof guid);
      const EFI_STATUS written =
          GuardedSetVariable(name, &guid, ReadU32(record + kRecordAttributesOffset),
                             ReadU32(record + f.DataSizeOffset), const_cast<UINT8*>(VariableData(record, authenticated)));
      if (EFI_ERROR(written)) result = written;
    }
    record = NextVariableHeader(record, authenticated);
  }
  return result;
}

bool FieldsErased(const UINT8* record, const RecordFormat& f) {
  return record[kRecordStateOffset] == 0xFF || ReadU32(record + f.DataSizeOffset) == 0xFFFFFFFF ||
         ReadU32(record + f.NameSizeOffset) == 0xFFFFFFFF || ReadU32(record + kRecordAttributesOffset) == 0xFFFFFFFF;
}

}  // namespace

void FindBootPhaseStore() {
  gBootPhaseImport = BootPhaseImportState{};
  VOID* list = FindHobList();
  if (list == nullptr) return;
  VOID* hob = list;
  if (!EFI_ERROR(FindGuidHob(BootPhaseAuthStoreGuid, &hob))) {
    gBootPhaseImport.StoreHob = static_cast<const UINT8*>(hob);
    gBootPhaseImport.Authenticated = true;
    return;
  }
  hob = list;
  if (!EFI_ERROR(FindGuidHob(BootPhasePlainStoreGuid, &hob))) gBootPhaseImport.StoreHob = static_cast<const UINT8*>(hob);
}

EFI_STATUS ImportBootPhaseData() {
  GatherBootPhaseRecords();
  if (gBootPhaseImport.StoreHob == nullptr) FindBootPhaseStore();
  if (gBootPhaseImport.StoreHob == nullptr) return EFI_NOT_FOUND;
  const EFI_STATUS status = ReplayStore(gBootPhaseImport.StoreHob, gBootPhaseImport.Authenticated);
  gBootPhaseImport = BootPhaseImportState{};
  return status;
}

UINT8 CheckStoreHeader(const UINT8* header) {
  const bool known = GuidBytesEqual(header, &BootPhaseAuthStoreGuid) || GuidBytesEqual(header, &BootPhasePlainStoreGuid);
  if (known && header[BootPhaseStoreFormatOffset] == BootPhaseStoreFormatted &&
      header[BootPhaseStoreStateOffset] == BootPhaseStoreHealthy)
    return BootPhaseStoreValid;
  for (UINTN i = 0; i <= BootPhaseStoreStateOffset; ++i)
    if (header[i] != 0xFF) return BootPhaseStoreDamaged;
  return BootPhaseStoreErased;
}

const UINT8* VariableData(const UINT8* record, bool authenticated) {
  const RecordFormat& f = FormatOf(authenticated);
  const UINT8* name = record + f.HeaderSize;
  if (FieldsErased(record, f)) return name;
  return name + ReadU32(record + f.NameSizeOffset);
}

const UINT8* NextVariableHeader(const UINT8* record, bool authenticated) {
  const RecordFormat& f = FormatOf(authenticated);
  const UINTN dataSize = FieldsErased(record, f) ? 0 : ReadU32(record + f.DataSizeOffset);
  return PointerAt<const UINT8>(RoundUp4(AddressOf(VariableData(record, authenticated)) + dataSize));
}
