// The variable policy engine: a table of VariablePolicy records, each binding
// a variable name, a name pattern ('#' stands for one hexadecimal digit) or a
// whole vendor GUID to size and attribute limits and to a lock rule. Policies
// are collected during boot and enforced by CheckPolicyOnSet, a SetVariable
// check handler, once the check registration has ended; the interface is
// locked at the same moment, after which no policy can be added.
//
// SMM drivers reach the engine through PolicyProtocol, callers outside SMM
// through the "VCPC" SMI handler (policy_smi_handler.h), and the variable
// services through RequestVariableLock.
#pragma once

#include "uefi/guid.h"
#include "uefi/smm_system_table.h"
#include "uefi/status.h"

// --- The VariablePolicy record ------------------------------------------------------
// A variable-length, packed little-endian record. It travels unchanged
// through the protocol, the "VCPC" buffer and the dump, and is stored back to
// back in PolicyTable, so it is only ever read through byte copies: the
// struct below is the 44-byte fixed part as an aligned local copy.
struct VariablePolicy {
  UINT32 Version;     // VariablePolicyVersion
  UINT16 Size;        // whole record, at least VariablePolicyFixedSize
  UINT16 NameOffset;  // from the record start; equal to Size when there is no name
  EFI_GUID Namespace;
  UINT32 MinSize;  // 0: no lower limit
  UINT32 MaxSize;  // never 0
  UINT32 AttributesRequired;
  UINT32 AttributesForbidden;
  UINT8 LockKind;
  UINT8 Reserved[3];
};
static_assert(sizeof(VariablePolicy) == 44);
static_assert(offsetof(VariablePolicy, Size) == 4);
static_assert(offsetof(VariablePolicy, NameOffset) == 6);
static_assert(offsetof(VariablePolicy, Namespace) == 8);
static_assert(offsetof(VariablePolicy, MinSize) == 24);
static_assert(offsetof(VariablePolicy, MaxSize) == 28);
static_assert(offsetof(VariablePolicy, AttributesRequired) == 32);
static_assert(offsetof(VariablePolicy, AttributesForbidden) == 36);
static_assert(offsetof(VariablePolicy, LockKind) == 40);

inline constexpr UINT32 VariablePolicyVersion = 0x10000;
inline constexpr UINT16 VariablePolicyFixedSize = 44;

// LockKind values.
inline constexpr UINT8 LockNone = 0;
inline constexpr UINT8 LockNow = 1;
inline constexpr UINT8 LockOnCreate = 2;
inline constexpr UINT8 LockOnVarState = 3;

// LockOnVarState only: the state variable's GUID, the value that locks, and
// its NUL-terminated name, behind the fixed part.
inline constexpr UINTN PolicyStateNamespaceOffset = 44;
inline constexpr UINTN PolicyStateValueOffset = 60;
inline constexpr UINTN PolicyStateNameOffset = 62;

// At most this many '#' characters in one name (the match score is a byte).
inline constexpr UINTN PolicyMaxWildcards = 255;
// The score of a policy without a name: it matches every name of its GUID.
inline constexpr UINT8 PolicyNamelessScore = 255;
// PolicyTable grows in steps of this many bytes.
inline constexpr UINT32 PolicyTableGranule = 4096;

// --- PolicyProtocol ----------------------------------------------------------------------
inline constexpr EFI_GUID PolicyProtocolGuid = MakeGuid("5640E7E6-C937-4952-BA87-956B514231ED");
// The SMI handler of the "VCPC" buffer (smi/policy_smi_handler.h) answers under this GUID.
inline constexpr EFI_GUID PolicySmiGuid = MakeGuid("DA1B0D11-D1A7-46C4-9DC9-F3714875C6EB");
inline constexpr UINT64 PolicyProtocolRevision = 0x10000;

using DISABLE_POLICY = EFI_STATUS(EFIAPI*)();
using IS_POLICY_ENABLED = EFI_STATUS(EFIAPI*)(BOOLEAN* state);
using REGISTER_POLICY = EFI_STATUS(EFIAPI*)(const VariablePolicy* policy);
using DUMP_POLICIES = EFI_STATUS(EFIAPI*)(UINT8* buffer, UINT32* size);
using LOCK_POLICY_INTERFACE = EFI_STATUS(EFIAPI*)();

struct PolicyInterface {
  UINT64 Revision;
  DISABLE_POLICY DisablePolicy;
  IS_POLICY_ENABLED IsPolicyEnabled;
  REGISTER_POLICY RegisterPolicy;
  DUMP_POLICIES DumpPolicies;
  LOCK_POLICY_INTERFACE LockPolicyInterface;
};
static_assert(sizeof(PolicyInterface) == 48);
static_assert(offsetof(PolicyInterface, DisablePolicy) == 8);
static_assert(offsetof(PolicyInterface, IsPolicyEnabled) == 16);
static_assert(offsetof(PolicyInterface, RegisterPolicy) == 24);
static_assert(offsetof(PolicyInterface, DumpPolicies) == 32);
static_assert(offsetof(PolicyInterface, LockPolicyInterface) == 40);

// Start-up installs this table under PolicyProtocolGuid.
extern PolicyInterface PolicyProtocol;

// --- Engine state ----------------------------------------------------------------------
using POLICY_VARIABLE_READER = EFI_STATUS(EFIAPI*)(CHAR16* name, EFI_GUID* guid, UINT32* attributes,
                                                   UINTN* dataSize, VOID* data);

inline constexpr UINTN PolicyCommCopySize = 16384;

struct PolicyEngineState {
  // The service variables are read through; set means initialised.
  POLICY_VARIABLE_READER GetVariable = nullptr;
  // The registered records back to back, in registration order; one SMRAM
  // pool block of AllocatedSize bytes (a multiple of PolicyTableGranule).
  UINT8* PolicyTable = nullptr;
  UINT32 UsedSize = 0;
  UINT32 AllocatedSize = 0;
  UINT32 RecordCount = 0;
  UINT8 InterfaceLocked = 0;
  // The "VCPC" dump: a copy of the table taken at its start, served in pages.
  UINT8* DumpSnapshot = nullptr;
  UINT32 DumpSnapshotSize = 0;
  UINT8 DumpInProgress = 0;
  // Every "VCPC" request is copied here (SMRAM) before a field is read.
  UINT8* PolicyCommCopy = nullptr;
  EFI_HANDLE DispatchHandle = nullptr;
};
extern PolicyEngineState gPolicy;
void ResetVariablePolicyState();

// --- Operations -------------------------------------------------------------------------

// Initialises the engine once: records reader (start-up hands in the GetVariable
// entry without the runtime filter, GetVariableUnfiltered: a boot-only lock state
// must keep its lock once the OS runs), starts an empty table, takes the SMRAM
// request copy, registers CheckPolicyOnSet with the check registry and smiHandler
// under PolicySmiGuid. The reader and the "VCPC" buffer's handler live in layers
// above the engine; start-up hands them in. A failed step does not stop the
// later ones.
//   EFI_SUCCESS            initialised, both registrations made
//   EFI_ALREADY_STARTED    already initialised; nothing done
//   EFI_NOT_READY          no SMM system table yet, or no reader; nothing done
//   EFI_OUT_OF_RESOURCES   no SMRAM for the request copy (the SMI handler is then
//                          not registered; the engine and its check work)
//   EFI_INVALID_PARAMETER  no smiHandler (nothing is registered under PolicySmiGuid;
//                          the engine and its check work)
//   other                  the failure of AddSetCheckHandler or SmiHandlerRegister
EFI_STATUS InitPolicyEngine(EFI_SMM_HANDLER_ENTRY_POINT2 smiHandler, POLICY_VARIABLE_READER reader);

// Takes the "VCPC" handler's registration back (a failed start-up leaves
// nothing that would call into the driver); nothing to do without one.
void UnregisterPolicySmiHandler();

// True when P passes every rule of a well-formed record. Reads no byte at or
// beyond P's Size (a Size below the fixed part is refused after Version and
// Size alone are read).
bool ValidatePolicy(const VOID* policy);

// The best policy for (name, GUID): a name-less policy scores 255, a named one
// matches when every character is equal or a '#' of the record stands for a
// hexadecimal digit of the name (each adding 1 to the score); the lowest score
// wins, the earlier record on a tie, and an exact name (score 0) ends the walk.
// Returns the record inside PolicyTable, or none; *score when given.
const UINT8* FindBestPolicy(const CHAR16* name, const EFI_GUID* guid, UINT8* score);

// Refuses every attempt to switch enforcement off.
//   EFI_NOT_READY        the engine is not initialised
//   EFI_WRITE_PROTECTED  otherwise
EFI_STATUS EFIAPI DisablePolicy();

// Stores 1 in *state once the engine is initialised, 0 before.
//   EFI_SUCCESS            stored
//   EFI_INVALID_PARAMETER  no output
EFI_STATUS EFIAPI IsPolicyEnabled(BOOLEAN* state);

// Appends a copy of the record (Size bytes) to PolicyTable.
//   EFI_SUCCESS            registered
//   EFI_INVALID_PARAMETER  no record, or the record fails ValidatePolicy
//   EFI_NOT_READY          the engine is not initialised
//   EFI_WRITE_PROTECTED    the interface is locked
//   EFI_ALREADY_STARTED    a policy of the same Namespace and exactly the same name
//                          exists (a name-less record counts as the empty name;
//                          a pattern never duplicates an equal pattern)
//   EFI_ABORTED            the table would pass 4 GiB
//   EFI_OUT_OF_RESOURCES   the table could not grow; it is kept as it was
EFI_STATUS EFIAPI RegisterPolicy(const VariablePolicy* policy);

// Copies PolicyTable as stored, the records back to back.
//   EFI_SUCCESS            copied; *size = the table's size (0 for an empty table)
//   EFI_BUFFER_TOO_SMALL   *size was below the table's size; *size = that size
//   EFI_NOT_READY          the engine is not initialised
//   EFI_INVALID_PARAMETER  no size, or a non-zero size without a buffer
EFI_STATUS EFIAPI DumpPolicies(UINT8* buffer, UINT32* size);

// Locks the interface for good (the ready-to-lock notification calls it).
//   EFI_SUCCESS          locked now
//   EFI_NOT_READY        the engine is not initialised
//   EFI_WRITE_PROTECTED  it was already locked
EFI_STATUS EFIAPI LockPolicyInterface();

// The SetVariable check handler: the write against its best policy.
//   EFI_SUCCESS            no policy applies, or the write keeps its policy
//   EFI_NOT_READY          the engine is not initialised (the check layer takes
//                          it as no objection)
//   EFI_INVALID_PARAMETER  no name or GUID; or a write that is not a deletion
//                          (data size 0 without APPEND_WRITE) breaks MinSize,
//                          MaxSize, AttributesRequired or AttributesForbidden
//   EFI_WRITE_PROTECTED    LockNow; LockOnCreate while the variable exists (an
//                          empty one too);
//                          LockOnVarState while the state variable is 1 byte
//                          equal to StateValue, or exists with any other size
//   EFI_ABORTED            the state variable could not be read (a failure other
//                          than not found or too small)
EFI_STATUS EFIAPI CheckPolicyOnSet(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);

// Turns a plain lock request into a LockNow policy for exactly this name.
//   EFI_SUCCESS            registered, or the variable already carries an exact
//                          policy that refuses its deletion as write protected
//   EFI_INVALID_PARAMETER  name missing or empty, or no GUID
//   EFI_BUFFER_TOO_SMALL   the name is too long for a record (over 32744 characters)
//   EFI_OUT_OF_RESOURCES   no pool block for the record, or the table could not grow
//   EFI_ACCESS_DENIED      an exact policy exists that does not lock the variable
//   other                  RegisterPolicy's refusal (EFI_NOT_READY,
//                          EFI_WRITE_PROTECTED, EFI_ABORTED)
EFI_STATUS RequestVariableLock(CHAR16* name, EFI_GUID* guid);
