#include "services/get_variable.h"

EFI_STATUS GetVariableCore(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  return ReadStoredVariable(name, guid, attributes, dataSize, data, true);
}

EFI_STATUS GetStoredVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  return ReadStoredVariable(name, guid, attributes, dataSize, data, false);
}
