#include "services/get_next_variable_name.h"

#include <cstring>

#include "core/phases.h"
#include "services/hidden_records.h"
#include "store/nvar_record.h"
#include "store/store_table.h"
#include "uefi/unaligned.h"

namespace {

struct NextNameState {
  // Called in order up to the first empty slot; the last slot always stays
  // empty so the list is ended. This system installs no hooks.
  NEXT_NAME_HOOK NextNameHooks[NextNameHookSlots] = {};
};
NextNameState gNextName;

}  // namespace

void ResetNextNameState() { gNextName = NextNameState{}; }
ModuleStateRecord NextNameStateRecord() { return StateRecordOf(gNextName); }

EFI_STATUS SetNextNameHook(UINTN slot, NEXT_NAME_HOOK hook) {
  if (slot + 1 >= NextNameHookSlots) return EFI_INVALID_PARAMETER;
  gNextName.NextNameHooks[slot] = hook;
  return EFI_SUCCESS;
}

namespace {

// Caller names may sit at any alignment.
UINT16 NameChar(const CHAR16* name, UINTN index) { return ReadU16(BytePtr(name) + index * sizeof(CHAR16)); }
void SetNameChar(CHAR16* name, UINTN index, UINT16 value) {
  WriteU16(BytePtr(name) + index * sizeof(CHAR16), value);
}

// Runs NextNameHooks. A hook without further names empties the name so that
// the next hook, and then the stores, start from their first name.
EFI_STATUS RunNextNameHooks(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  const UINT16 first = NameChar(name, 0);
  for (UINTN i = 0; i < NextNameHookSlots && gNextName.NextNameHooks[i] != nullptr; ++i) {
    EFI_STATUS status = gNextName.NextNameHooks[i](nameSize, name, guid);
    if (status == EFI_NOT_FOUND) {
      SetNameChar(name, 0, 0);
      continue;
    }
    if (status == EFI_UNSUPPORTED) continue;
    if (EFI_ERROR(status)) SetNameChar(name, 0, first);
    return status;
  }
  return EFI_UNSUPPORTED;
}


}  // namespace

EFI_STATUS EFIAPI GetNextVariableNameService(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The terminator must lie within the buffer the caller described; nothing
  // past it is read, here or later (every comparison stops at it).
  bool terminated = false;
  for (UINTN i = 0; (i + 1) * sizeof(CHAR16) <= *nameSize; ++i) {
    if (NameChar(name, i) == 0) {
      terminated = true;
      break;
    }
  }
  if (!terminated) return EFI_INVALID_PARAMETER;

  EFI_STATUS status = RunNextNameHooks(nameSize, name, guid);
  if (status != EFI_UNSUPPORTED) return status;
  return NextNameAcrossStores(nameSize, name, guid, gStores.StoreCount, gStores.StoreTable,
                              &gStores.EnumStoreIndex, RuntimeOnly());
}

EFI_STATUS NextNameAcrossStores(UINTN* nameSize, CHAR16* name, EFI_GUID* guid, UINT32 storeCount,
                                VariableStore* stores, UINT32* position, bool runtimeOnly) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (storeCount != 0 && stores == nullptr) return EFI_INVALID_PARAMETER;
  const UINT16 first = NameChar(name, 0);

  EFI_STATUS status = EFI_INVALID_PARAMETER;
  UINT32 start = 0;
  if (position != nullptr) {
    if (first == 0) *position = 0;
    // A position left over from a larger table cannot be the answering store.
    if (*position >= storeCount) *position = 0;
    start = *position;
  }

  UINT32 i = start;
  while (i < storeCount) {
    VariableStore* store = &stores[i];
    if (position != nullptr && i == start && i != 0 && first != 0 && EarlierStoresMayHide(stores, storeCount, i)) {
      // Another caller may have left the position here. A name an earlier
      // store also holds was handed out from there, and its successor lies
      // there: continuing here would skip the rest of that store.
      UINT8* current = FindInStore(name, guid, nullptr, store);
      if (current != nullptr && HiddenByEarlier(current, stores, storeCount, i)) {
        *position = 0;
        start = 0;
        i = 0;
        continue;
      }
    }
    UINT8* record = nullptr;
    status = FindSuccessor(name, guid, store, runtimeOnly, &record);

    if (status == EFI_SUCCESS) {
      // Only the record a lookup of its name finds is handed out: a name an
      // earlier store holds was handed out there (defaults images repeat the
      // main store), and a second live record of a name in one store
      // (damage, or an image adopted from outside) is never read. Records
      // whose name cannot be read are passed over here too, so that every
      // record ReturnRecordName may reach has been tested.
      while (record != nullptr &&
             (!NameReadable(record, store) || HiddenByEarlier(record, stores, storeCount, i)))
        record = NextVisibleRecord(record, store, runtimeOnly);
      if (record == nullptr) {
        store->EnumCursor = nullptr;
        status = EFI_NOT_FOUND;
      }
    }

    if (status == EFI_SUCCESS) {
      // The record's name was found readable above.
      status = HandOutRecordName(record, name, nameSize, guid, store);
      if (status != EFI_NOT_FOUND) {
        if (EFI_ERROR(status)) SetNameChar(name, 0, first);
        if (position != nullptr) *position = i;
        return status;
      }
      store->EnumCursor = nullptr;
    }

    if (status == EFI_NOT_FOUND) {
      // Store i has no further names: the next store starts at its first.
      SetNameChar(name, 0, 0);
    } else if (position != nullptr && i != 0 && i == *position) {
      // The shortcut did not fit: the name may come from an earlier store.
      *position = 0;
      i = 0;
      continue;
    }
    ++i;
  }

  if (position != nullptr) *position = 0;
  return status;
}
