// The entry chain every SetVariable request passes before the core may change
// a store, outermost first:
//   SmmSetVariable / ProtocolSetVariable: the memory-overwrite rules first;
//   SetVariableAndSync: after a successful request, the changed image goes
//     back to the boot-time half;
//   GuardedSetVariable: the board's sequences around the request checks
//     (run once, here), the platform hooks that may take the checked request
//     over, the core and the after-hooks. Start-up writes through this layer
//     directly.
#pragma once

#include "entries/set_variable_hooks.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// The SetVariable of the SMM runtime-services table, of the private protocol
// instance and of the communication buffer.
//   EFI_SUCCESS  the request was served (see SetVariableCore)
//   other        the memory-overwrite rules' answer, or that of
//                SetVariableAndSync
EFI_STATUS EFIAPI SmmSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);

// The SetVariable of the SMM variable protocol: SmmSetVariable with the
// caller trusted (relaxed check mode) for the duration of the call.
//   statuses as SmmSetVariable
EFI_STATUS EFIAPI ProtocolSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);

// GuardedSetVariable, then, after a success, CopyBackImages: for a write
// with BOOTSERVICE_ACCESS the image NON_VOLATILE names, otherwise
// (deletions) both; in every case, failures included, also each image the
// request changed. Copies stop for good once CopyBackOff is set or the
// boot-time half set CopyBackStop.
//   statuses as GuardedSetVariable
EFI_STATUS SetVariableAndSync(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);

// The board's pre-write sequences, the request checks, the hooks or the
// core, the after-hooks (also for refused requests) and the post-write
// sequences.
//   EFI_SUCCESS  the request was served
//   other        the request checks' refusal, the status of the first hook
//                done with the request, or SetVariableCore's result
EFI_STATUS GuardedSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);

// MemoryOverwriteHook, asked before anything else: policy/memory_overwrite.h.
