#include "entries/get_variable_entries.h"

#include "core/phases.h"
#include "services/get_variable.h"

GetVariableState gGetVariable;

void ResetGetVariableState() { gGetVariable = GetVariableState{}; }

namespace {

// The hooks in order, then the stores, with the runtime filter or past it.
EFI_STATUS ReadThroughHooks(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data,
                            bool runtimeFilter) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr || (data == nullptr && *dataSize != 0))
    return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < GetVariableHookSlots && gGetVariable.GetVariableHooks[i] != nullptr; ++i) {
    const HookVerdict verdict = gGetVariable.GetVariableHooks[i](name, guid, attributes, dataSize, data);
    if (!verdict.PassesOn()) return verdict.Status();
  }
  return ReadStoredVariable(name, guid, attributes, dataSize, data, runtimeFilter);
}

}  // namespace

EFI_STATUS EFIAPI GetVariableService(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  return ReadThroughHooks(name, guid, attributes, dataSize, data, true);
}

EFI_STATUS EFIAPI GetVariableUnfiltered(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                        VOID* data) {
  return ReadThroughHooks(name, guid, attributes, dataSize, data, false);
}

EFI_STATUS EFIAPI SetEnforceRuntimeAccess(UINT8 flag) {
  SetEnforceRuntimeAccessFlag(flag == 0);
  return EFI_SUCCESS;
}
