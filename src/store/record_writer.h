// Turning a decided write into the plan of one record: its flags, GUID and
// name forms, data and trailer, checked against the space rule, then handed
// to CommitRecord (store/record_commit.h), which alone knows the program
// order.
//
// The writer keeps no state of its own: everything it knows lives in the
// store's descriptor.
#pragma once

#include "store/record_commit.h"
#include "store/store_interface.h"
#include "store/variable_store.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// The authentication state of one write: read from the existing variable by
// ReadAuthState, updated by the authenticated-write verification, stored in
// the trailer of the record written.
struct AuthState {
  UINT8 Flags = 0;  // bit 0: the variable lives in a non-volatile store; bits 4, 5: its auth attribute
  UINT64 TimeStamp = 0;
  UINT8 KeyHash[32] = {};
};

// AuthState.Flags bit set for a variable of a StoreNonVolatile store.
inline constexpr UINT8 AuthStateNonVolatile = 0x01;

// Appends a full record of the variable (name, guid) at UsedEnd of store:
// header, GUID (16 bytes, or a 1-byte GuidTable index, adding the GUID to the
// table when it is new), name (one byte per character when every character
// is below 256, else UCS-2), prefix (when given and attributes carry
// APPEND_WRITE; otherwise it is ignored), data and, for an authenticated
// variable, a 43-byte trailer holding auth's TimeStamp and KeyHash (zeros
// when auth is null). A template record (an existing head record of the same
// variable, or null) with InlineGuid makes the new record store its GUID in
// full too. On success UsedEnd moves behind the record and LastWriteSize is
// its size.
//   EFI_SUCCESS            the record is written and signed
//   EFI_INVALID_PARAMETER  name, guid or store is missing, or data is missing
//                          while dataSize is not 0; nothing written
//   EFI_UNSUPPORTED        the store has no Interface; nothing written
//   EFI_OUT_OF_RESOURCES   the record does not fit the space rule, the space it
//                          would take is not erased (left by a torn write), its size
//                          exceeds 0xFFFE or the size sum overflows (a name
//                          without a terminator in reach counts as too long);
//                          nothing written
//   EFI_DEVICE_ERROR       BeginWrite or a write failed; UsedEnd and
//                          LastWriteSize are set by RecoverFailedWrite (a
//                          failed GuidTable write leaves GuidCount one higher)
EFI_STATUS WriteNewRecord(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                          const VOID* data, VariableStore* store, const UINT8* templateRecord,
                          const AuthState* auth, const VOID* prefix, UINTN prefixSize);

// The size of the full record WriteNewRecord would write for the variable
// into store now (no prefix), or 0 when no record can hold it (a name
// without a terminator in reach, or more than 0xFFFE bytes).
UINTN FullRecordSize(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                     const VariableStore* store, const UINT8* templateRecord);

// Whether a write with these attributes agrees with the variable whose head
// record is head in store: RuntimeAccess, the store's NON_VOLATILE,
// HardwareErrorRecord and Authenticated each match the attributes. False for
// a null head or store.
bool UpdateAttributesAgree(const UINT8* head, const VariableStore* store, UINT32 attributes);

// Appends a data-only Continuation record to the chain of head (whose stored
// name size is nameSize) and links it from the chain's last link (lastLink,
// or the link found behind it). With APPEND_WRITE the record repeats the
// current data before the new data; authenticated variables get an 11-byte
// trailer with auth's TimeStamp (0 when auth is null). The link is the last
// program of the record. On success UsedEnd moves behind the record and
// LastWriteSize is its size.
//   EFI_SUCCESS            the record is written and linked, or the data equal
//                          the current data without APPEND_WRITE (nothing written)
//   EFI_INVALID_PARAMETER  head, lastLink or store is missing, head is a
//                          Continuation record, data is missing while
//                          dataSize is not 0, or the attributes disagree
//                          with the variable (RUNTIME_ACCESS, NON_VOLATILE against
//                          the store, HARDWARE_ERROR_RECORD, the auth bits);
//                          nothing written
//   EFI_UNSUPPORTED        the store has no Interface; nothing written
//   EFI_ABORTED            the current data cannot be located; nothing written
//   EFI_OUT_OF_RESOURCES   the record does not fit the space rule, the space it
//                          would take is not erased (left by a torn write), its size
//                          exceeds 0xFFFE or the size sum overflows, or the
//                          chain's last link cannot take a link (its Next is no
//                          longer erased, or the distance needs more than 24
//                          bits): only a compaction can extend it; nothing written
//   EFI_DEVICE_ERROR       BeginWrite or a write failed; UsedEnd and
//                          LastWriteSize are set by RecoverFailedWrite
EFI_STATUS WriteUpdateRecord(UINT8* head, UINTN nameSize, UINT32 attributes, UINTN dataSize, const VOID* data,
                             UINT8* lastLink, const AuthState* auth, VariableStore* store);

// Whether the next record can be written at UsedEnd as it is: the record the
// last write ended with (when LastWriteSize is not 0) is valid, the Signature
// and Size at UsedEnd are erased, and so is the start of the next free
// GuidTable slot (not tested once the table holds 256 GUIDs). False for a
// null store.
bool StoreTailIsClean(const VariableStore* store);

// Adds the authentication state of the variable whose head record is record
// to state: bit 0 of Flags for a non-volatile store; for a record with
// Authenticated or HasTrailer, the trailer's auth bits into Flags, TimeStamp
// from the last link of the chain and KeyHash from the head's trailer (a field
// the records do not hold keeps its value). Does nothing when store or state
// is null; a null record adds only the store bit.
void ReadAuthState(UINT8* record, const VariableStore* store, AuthState* state);
