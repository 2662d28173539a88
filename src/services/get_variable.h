// The GetVariable core: a variable read from the stores through
// LocateVariable, with or without the runtime filter that hides variables
// without runtime access once the OS runs. The service entry, which asks the
// platform's read hooks first, is entries/get_variable_entries.h.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"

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
