#include "services/get_variable.h"

#include "core/phases.h"
#include "store/nvar_record.h"
#include "store/locate_variable.h"
#include "store/store_table.h"

namespace {

// The lookup behind every reader; runtimeFilter hides variables without
// runtime access while the runtime rules are in force.
EFI_STATUS Lookup(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data, bool runtimeFilter) {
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

}  // namespace

EFI_STATUS GetVariableCore(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  return Lookup(name, guid, attributes, dataSize, data, true);
}

EFI_STATUS GetStoredVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  return Lookup(name, guid, attributes, dataSize, data, false);
}
