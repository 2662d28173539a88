// The "VCPC" policy buffer: the SMI handler through which callers outside SMM
// query and feed the policy engine. The whole request is copied into SMRAM
// before any field is read, so the caller cannot change it between a check and
// its use; only the outputs are written into the caller's buffer.
//
// Layout (little-endian, no alignment assumed):
//   0  u32 Signature "VCPC"      4  u32 Revision (1)      8  u32 Command
//   12 u64 Result (out)
//   command 2: 20 u8 enabled (out)
//   command 3: 20 the VariablePolicy record (in)
//   command 4: 20 u32 PageRequested (in), 24 u32 TotalSize, 28 u32 PageSize,
//              32 u8 HasMore, 33 page data (out, at most PolicyDumpPageSize bytes)
#pragma once

#include "policy/variable_policy.h"
#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr UINT32 PolicyCommSignature = 0x43504356;  // "VCPC"
inline constexpr UINT32 PolicyCommRevision = 1;

// Command values.
inline constexpr UINT32 PolicyCmdDisable = 1;
inline constexpr UINT32 PolicyCmdIsEnabled = 2;
inline constexpr UINT32 PolicyCmdRegister = 3;
inline constexpr UINT32 PolicyCmdDump = 4;
inline constexpr UINT32 PolicyCmdLock = 5;

// PolicyCommHeader and the payload fields, as offsets into the request.
inline constexpr UINTN PolicyCommSignatureAt = 0;
inline constexpr UINTN PolicyCommRevisionAt = 4;
inline constexpr UINTN PolicyCommCommandAt = 8;
inline constexpr UINTN PolicyCommResultAt = 12;
inline constexpr UINTN PolicyCommHeaderSize = 20;
inline constexpr UINTN PolicyCommEnabledAt = 20;
inline constexpr UINTN PolicyCommRecordAt = 20;
inline constexpr UINTN PolicyDumpPageRequestedAt = 20;
inline constexpr UINTN PolicyDumpTotalSizeAt = 24;
inline constexpr UINTN PolicyDumpPageSizeAt = 28;
inline constexpr UINTN PolicyDumpHasMoreAt = 32;
inline constexpr UINTN PolicyDumpDataAt = 33;

inline constexpr UINTN PolicyCommMaxSize = 16384;
inline constexpr UINT32 PolicyDumpPageSize = 16327;
// The smallest request of each command that carries a payload.
inline constexpr UINTN PolicyCommIsEnabledMinSize = 21;
inline constexpr UINTN PolicyCommRegisterMinSize = 64;
inline constexpr UINTN PolicyCommDumpMinSize = PolicyDumpDataAt + PolicyDumpPageSize;  // 16360
static_assert(PolicyCommDumpMinSize == 16360);

// The root SMI handler for PolicySmiGuid.
// Returned to the dispatcher, with nothing written into the buffer:
//   EFI_INVALID_PARAMETER  no buffer or no size, a size above 16384 or below 20,
//                          no buffer-validation service, or one that refuses
//                          (CommBuffer, size)
//   EFI_OUT_OF_RESOURCES   the engine holds no SMRAM request copy
//   EFI_SUCCESS            the request was answered in Result
// Result written:
//   EFI_INVALID_PARAMETER  Signature not "VCPC" or Revision not 1; a command's size
//                          rule broken (command 2 below 21 bytes, command 3 below 64
//                          or a record that is not version 0x10000, is under 44 bytes
//                          or passes the request's end, command 4 below 16360); a
//                          dump page beyond the snapshot's last; or RegisterPolicy's
//   EFI_UNSUPPORTED        an unknown command
//   EFI_TIMEOUT            a dump page asked for without a dump in progress
//   EFI_OUT_OF_RESOURCES   no pool block for the dump snapshot
//   other                  the answer of DisablePolicy, RegisterPolicy, DumpPolicies
//                          or LockPolicyInterface
// A request with a good header and a command other than 4 ends a dump in progress.
EFI_STATUS EFIAPI PolicySmiHandler(EFI_HANDLE dispatchHandle, const VOID* context, VOID* commBuffer,
                                   UINTN* commBufferSize);
