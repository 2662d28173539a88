// The GetVariable core: a variable read from the stores through
// LocateVariable, with or without the runtime filter that hides variables
// without runtime access once the OS runs. The service entry, which asks the
// platform's read hooks first, is entries/get_variable_entries.h.
#pragma once

#include "core/phases.h"
#include "store/locate_variable.h"
#include "store/nvar_record.h"
#include "store/store_table.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// The lookup behind every reader; runtimeFilter hides variables without
// runtime access while the runtime rules are in force. Statuses as
// GetVariableCore. Inline, so that the GetVariable entry, which checks the
// same arguments before its hooks, costs no second call on every read.
inline EFI_STATUS ReadStoredVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data,
                                     bool runtimeFilter) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr || (data == nullptr && *dataSize != 0))
    return EFI_INVALID_PARAMETER;
  UINTN nameSize = 0;
  UINT8* head = nullptr;
  UINT8* chainEnd = nullptr;
  VariableStore* store = nullptr;
  if (!LocateVariable(name, guid, &nameSize, &head, &chainEnd, &store, nullptr, nullptr, nullptr))
    return EFI_NOT_FOUND;
  if (runtimeFilter && RuntimeOnly() && (RecordFlags(head) & RuntimeAccess) == 0) return EFI_NOT_FOUND;

  // From the cached chain end, links appended since are followed.
  EFI_STATUS status = ReadRecordData(chainEnd, nameSize, nullptr, dataSize, data, store);
  if (attributes != nullptr && (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL)) {
    EFI_STATUS attributeStatus = RecordAttributes(head, store, attributes);
    if (EFI_ERROR(attributeStatus)) return attributeStatus;
  }
  return status;
}

// The lookup without the read hooks, for modules that must see the stored
// value whatever the hooks answer.
//   EFI_SUCCESS            data copied; *dataSize = data size; *attributes when asked
//   EFI_BUFFER_TOO_SMALL   *dataSize was smaller than the data; *dataSize = data size;
//                          *attributes when asked; data untouched
//   EFI_NOT_FOUND          no store holds a live record of (name, guid), or the
//                          runtime filter hides it
//   EFI_INVALID_PARAMETER  name, guid or dataSize missing, or data missing while
//                          *dataSize is not 0
//   EFI_ABORTED            the variable's data cannot be located in its chain
// *dataSize receives the data size in every case but EFI_NOT_FOUND,
// EFI_ABORTED and EFI_INVALID_PARAMETER.
EFI_STATUS GetVariableCore(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data);

// The lookup without the read hooks and without the runtime filter, for the
// board's protection rules: a password store or a controlling variable that
// the OS cannot see is still there for them. Statuses as GetVariableCore,
// without the runtime filter's EFI_NOT_FOUND.
EFI_STATUS GetStoredVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data);
