// The SMM ready-to-lock transition and the TCG memory-overwrite-request rules.
//
// OnSmmReadyToLock enters the ready-to-lock phase (core/phases.h); one of
// that phase's switches is ArmMemoryOverwriteRules, which makes sure both
// memory-overwrite variables exist and arms the memory-overwrite rules.
//
// MemoryOverwriteHook runs in front of every SetVariable entry. Once armed it
// guards "MemoryOverwriteRequestControl" and "MemoryOverwriteRequestControlLock":
// the lock variable is set without a key (locked until reset) or with an
// 8-byte key that alone unlocks it; a wrong key destroys the held key. The
// key is kept in the driver's SMRAM state only, never in a variable, a store
// image or any buffer outside SMRAM.
#pragma once

#include "core/module_state.h"
#include "services/set_variable_request.h"
#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID SmmReadyToLockProtocolGuid = MakeGuid("47B7FA8C-F4BD-4AF6-8200-333086F0D2C8");
inline constexpr EFI_GUID MemoryOverwriteControlGuid = MakeGuid("E20939BE-32D4-41BE-A150-897F85D49829");
inline constexpr EFI_GUID MemoryOverwriteLockGuid = MakeGuid("BB983CCF-151D-40E1-A07B-4A17BE168292");

// Stored values of the lock variable.
inline constexpr UINT8 MorLockUnlocked = 0;
inline constexpr UINT8 MorLockWithoutKey = 1;
inline constexpr UINT8 MorLockWithKey = 2;
inline constexpr UINTN MorKeySize = 8;

// The module's state (the held key among it) stays inside this module.
void ResetMemoryOverwriteState();
// Its record, for the driver-state list only (a snapshot saves it whole).
ModuleStateRecord MemoryOverwriteStateRecord();

// Clears the held key (start-up).
void ClearMorKey();

// How the rules read and write their own variables: the entries above this
// module (GetVariableService, SetVariableAndSync), handed in by start-up, so
// that each of these writes is copied back to the boot-time half like any
// other. Until they are handed in, the rules' own writes answer
// EFI_NOT_READY and the control variable counts as present.
using MOR_VARIABLE_READER = EFI_STATUS(EFIAPI*)(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                                VOID* data);
using MOR_VARIABLE_WRITER = EFI_STATUS (*)(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                           VOID* data);
void SetMorVariableAccess(MOR_VARIABLE_READER reader, MOR_VARIABLE_WRITER writer);

// The SMM notification on the ready-to-lock protocol: EnterReadyToLock. A
// later notification changes nothing.
//   EFI_SUCCESS  always (the answers of the phase's switches are not used)
EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID* protocol, VOID* interface, EFI_HANDLE handle);

// The ready-to-lock switch of these rules, once: the lock variable written
// unlocked, the control variable created when it is missing (0), the rules
// armed. The answers of the two writes are not used.
void ArmMemoryOverwriteRules();

// Registers OnSmmReadyToLock on the ready-to-lock protocol.
//   EFI_SUCCESS   registered
//   EFI_NOT_READY no SMM system table
//   other         SmmRegisterProtocolNotify's failure
EFI_STATUS RegisterSmmReadyToLockNotify();
// Removes that registration again; nothing to do without one.
void UnregisterSmmReadyToLockNotify();

// The memory-overwrite rules, asked before anything else by every SetVariable
// entry. Writes it makes itself go through the writer start-up handed in
// (SetVariableAndSync), so each is copied back to the boot-time half like any
// other write. Sees the request before any check.
//   passed on              the rules do not decide: not armed yet, another
//                          variable, or a write the ordinary path performs
//                          (lock variable 0 or 1 while unlocked, a valid
//                          control value while unlocked)
// Done with:
//   EFI_INVALID_PARAMETER  lock variable: a non-zero size without data,
//                          attributes other than 7, a size other than 1 and
//                          8, or a 1-byte value other than 0 and 1 while
//                          unlocked; control variable: attributes other than
//                          7, a size other than 1 (deletions included), or a
//                          value other than 0x00, 0x01, 0x11
//   EFI_WRITE_PROTECTED    a deletion of the lock variable (attributes 0 or
//                          size 0), in every state
//   EFI_ACCESS_DENIED      locked: any write of the lock variable but the
//                          right key while one is held (a wrong key destroys
//                          it), and any valid write of the control variable
//   other                  the status of the lock variable's own write (the
//                          value 2 for a new key, 0 for the right key)
HookVerdict MemoryOverwriteHook(const SetVariableRequest& request);
