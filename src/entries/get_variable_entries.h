// The GetVariable entry served inside SMM: the platform's read hooks first,
// then the stores through the GetVariable core, with the runtime filter that
// hides variables without runtime access once the OS runs, and the switch
// other SMM drivers turn that filter with.
#pragma once

#include "services/hook_verdict.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// A read hook takes the GetVariable arguments and passes the request on, or
// is done with it: its status, and the outputs it filled, are the answer.
using GET_VARIABLE_HOOK = HookVerdict (*)(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                          VOID* data);
// The SMM configuration-table entry that publishes SetEnforceRuntimeAccess.
using SET_ENFORCE_RUNTIME_ACCESS = EFI_STATUS(EFIAPI*)(UINT8 flag);
inline constexpr EFI_GUID EnforceRuntimeAccessTableGuid = MakeGuid("F7CA7568-5A09-4D2C-8A9B-758468592AE2");

inline constexpr UINTN GetVariableHookSlots = 8;

struct GetVariableState {
  // Called in order up to the first empty slot; the last slot always stays
  // empty so the list is ended.
  GET_VARIABLE_HOOK GetVariableHooks[GetVariableHookSlots] = {};
};
extern GetVariableState gGetVariable;
void ResetGetVariableState();

// The GetVariable service entry.
//   EFI_SUCCESS            data copied; *dataSize = data size; *attributes when asked
//   EFI_BUFFER_TOO_SMALL   *dataSize was smaller than the data; *dataSize = data size;
//                          *attributes when asked; data untouched
//   EFI_NOT_FOUND          no store holds a live record of (name, guid), or the
//                          runtime filter hides it
//   EFI_INVALID_PARAMETER  name, guid or dataSize missing, or data missing while
//                          *dataSize is not 0 (the hooks are not called)
//   EFI_ABORTED            the variable's data cannot be located in its chain
//   other                  the answer of a read hook
EFI_STATUS EFIAPI GetVariableService(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data);

// GetVariableService without the runtime filter: the read hooks, then the
// stores, whatever phase the platform is in. For rules that must keep seeing
// boot-only variables once the OS runs (the policy engine's lock states).
// Statuses as GetVariableService, without the runtime filter's EFI_NOT_FOUND.
EFI_STATUS EFIAPI GetVariableUnfiltered(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                        VOID* data);

// Switches the runtime filter: flag 0 enforces it, any other value lifts it.
//   EFI_SUCCESS  always
EFI_STATUS EFIAPI SetEnforceRuntimeAccess(UINT8 flag);
