// The variable communication buffer: the SMI handler through which callers
// outside SMM (the boot-time and runtime half of the variable service) reach
// the variable services. Each request is one buffer whose first 8 bytes hold
// a command code, followed by a fixed part and, for most commands, a name and
// data. Everything the handler reads is first copied into SMRAM, so the caller
// cannot change a size or a name between its check and its use; only outputs
// are written back, and the command code is replaced by the status.
#pragma once

#include "core/module_state.h"
#include "services/var_check.h"
#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID VariableCommGuid = MakeGuid("45AC8863-E3FA-4A38-A23C-00BCD10CBD50");

// Command codes (the u64 at offset 0 of a request).
inline constexpr UINT64 VarCmdGetVariable = 0xC000000000000000ULL;
inline constexpr UINT64 VarCmdGetNextVariableName = 0xC000000000000001ULL;
inline constexpr UINT64 VarCmdSetVariable = 0xC000000000000002ULL;
inline constexpr UINT64 VarCmdQueryVariableInfo = 0xC000000000000003ULL;
inline constexpr UINT64 VarCmdLockVariable = 0xC000000000000004ULL;
inline constexpr UINT64 VarCmdExitBootServices = 0xC000000000000005ULL;
inline constexpr UINT64 VarCmdEnableNvLock = 0xC000000000000006ULL;
inline constexpr UINT64 VarCmdSetProperty = 0xC000000000000007ULL;
inline constexpr UINT64 VarCmdGetProperty = 0xC000000000000008ULL;

// The fixed parts. Their natural layout is the wire layout (pinned below); a
// fixed part is only ever used as the SMRAM copy of the caller's bytes.

// Commands 0 and 2; Name (NameSize bytes) and Data (DataSize bytes) follow.
struct VarCommAccess {
  UINT64 Command;  // status on return
  EFI_GUID VendorGuid;
  UINT32 Attributes;  // command 0: out; command 2: in
  UINT32 Reserved;
  UINT64 NameSize;  // bytes, terminating null included
  UINT64 DataSize;  // command 0: in/out; command 2: in
};
static_assert(sizeof(VarCommAccess) == 48);
static_assert(offsetof(VarCommAccess, VendorGuid) == 8);
static_assert(offsetof(VarCommAccess, Attributes) == 24);
static_assert(offsetof(VarCommAccess, Reserved) == 28);
static_assert(offsetof(VarCommAccess, NameSize) == 32);
static_assert(offsetof(VarCommAccess, DataSize) == 40);

// Command 1; the name area (NameSize bytes) follows.
struct VarCommNextName {
  UINT64 Command;
  UINT64 NameSize;      // in: size of the name area; out: size of the name returned or needed
  EFI_GUID VendorGuid;  // in: previous variable; out: next one
};
static_assert(sizeof(VarCommNextName) == 32);
static_assert(offsetof(VarCommNextName, NameSize) == 8);
static_assert(offsetof(VarCommNextName, VendorGuid) == 16);

// Command 3, the whole request.
struct VarCommQueryInfo {
  UINT64 Command;
  UINT32 Attributes;
  UINT32 Reserved;
  UINT64 MaximumVariableStorageSize;
  UINT64 RemainingVariableStorageSize;
  UINT64 MaximumVariableSize;
};
static_assert(sizeof(VarCommQueryInfo) == 40);
static_assert(offsetof(VarCommQueryInfo, Attributes) == 8);
static_assert(offsetof(VarCommQueryInfo, MaximumVariableStorageSize) == 16);
static_assert(offsetof(VarCommQueryInfo, RemainingVariableStorageSize) == 24);
static_assert(offsetof(VarCommQueryInfo, MaximumVariableSize) == 32);

// Command 4; the name (NameSize bytes) follows.
struct VarCommLock {
  UINT64 Command;
  UINT64 NameSize;
  EFI_GUID VendorGuid;
};
static_assert(sizeof(VarCommLock) == 32);
static_assert(offsetof(VarCommLock, NameSize) == 8);
static_assert(offsetof(VarCommLock, VendorGuid) == 16);

// Commands 7 and 8; the name (NameSize bytes) follows.
struct VarCommProperty {
  UINT64 Command;
  EFI_GUID VendorGuid;
  UINT64 NameSize;
  VariableProperty Property;  // command 7: in; command 8: out
};
static_assert(sizeof(VarCommProperty) == 56);
static_assert(offsetof(VarCommProperty, VendorGuid) == 8);
static_assert(offsetof(VarCommProperty, NameSize) == 24);
static_assert(offsetof(VarCommProperty, Property) == 32);

// Commands 5 and 6 are the command code alone.
inline constexpr UINTN VarCommNoticeSize = 8;

// The module's state stays inside it; its record is for the driver-state list.
void ResetVariableSmiState();
ModuleStateRecord VariableSmiStateRecord();

// The SMI handler for VariableCommGuid. Returns EFI_SUCCESS to the dispatcher
// in every case; the outcome of a request is the status written over its
// command code at the 8-byte aligned start (the buffer start advanced by 0 to
// 7 bytes, the size reduced by as much), or nothing at all when the request
// is ignored: no validation service, a buffer it refuses, no size, or fewer
// than 8 bytes before or after the alignment. Statuses written:
//   EFI_SUCCESS            the command succeeded
//   EFI_INVALID_PARAMETER  an unknown command code; a length, size or name rule
//                          broken (NameSize below 2, odd, beyond the request, or
//                          without a null as its last character; DataSize not
//                          what is left behind the name)
//   EFI_OUT_OF_RESOURCES   no SMRAM pool block for a copy of the request
//   EFI_ACCESS_DENIED      a lock request (after its name checks) or a property
//                          set (before any check) after the ready-to-lock notification
//   EFI_ALREADY_STARTED    the NV-lock notice was already given
//   other                  what the variable or property service answered, unchanged
// Outputs written besides the status: command 0 DataSize after every call,
// Attributes and Data as GetVariable fills them; command 1 NameSize after
// every call, name and GUID on success; command 3 the three sizes as the
// service fills them; command 8 the property on success.
EFI_STATUS EFIAPI VariableSmiHandler(EFI_HANDLE dispatchHandle, const VOID* context, VOID* commBuffer,
                                     UINTN* commBufferSize);

// Registers VariableSmiHandler with the SMM system table for VariableCommGuid.
//   EFI_SUCCESS    registered; gVariableSmi.DispatchHandle is its handle
//   EFI_NOT_READY  no SMM system table
//   other          the failure of SmiHandlerRegister
EFI_STATUS RegisterVariableSmiHandler();

// Takes the registration back (a failed start-up leaves nothing that would
// call into the driver); nothing to do when it was never made.
void UnregisterVariableSmiHandler();
