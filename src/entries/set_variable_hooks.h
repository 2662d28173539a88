// The platform hook lists of the SetVariable entry chain: hooks that may take
// a request over before the core runs, and after-hooks that see every
// request's result. Other modules fill the slots at start-up.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"

// A platform hook: answers EFI_UNSUPPORTED to leave the request to the next
// one; its first other answer is the request's result.
using SET_VARIABLE_HOOK = EFI_STATUS(EFIAPI*)(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                              VOID* data);
// An after-hook sees every request that passed the entry, with its result;
// its answer only decides whether the later after-hooks run.
using SET_VARIABLE_AFTER_HOOK = EFI_STATUS(EFIAPI*)(CHAR16* name, EFI_GUID* guid, UINT32 attributes,
                                                    UINTN dataSize, VOID* data, EFI_STATUS result);

inline constexpr UINTN SetVariableHookSlots = 8;

struct SetVariableHookState {
  // Called in order up to the first empty slot; the last slot always stays
  // empty so each list is ended.
  SET_VARIABLE_HOOK SetVariableHooks[SetVariableHookSlots] = {};
  SET_VARIABLE_AFTER_HOOK SetVariableAfterHooks[SetVariableHookSlots] = {};
};
extern SetVariableHookState gSetVariableHooks;
void ResetSetVariableHookState();
