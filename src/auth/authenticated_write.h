// The gate every SetVariable passes before a record is written: it tells an
// authenticated write from a plain one, keeps an existing variable's
// authentication kind from being dropped or changed, checks the descriptor in
// front of the data, has the signature verified by the platform's signature
// service against the key hierarchy (PK, KEK, the image-security databases),
// enforces the time-stamp and monotonic-count rules, and hands back the
// payload without its descriptor with the authentication state to store.
// Until the service is located every write that needs it is refused, while
// plain writes of plain variables pass untouched.
#pragma once

#include "core/module_state.h"
#include "auth/secure_boot_variables.h"
#include "auth/signature_service.h"
#include "store/record_writer.h"
#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr UINTN TimeBasedDescriptorMinimum = 40;  // EFI_TIME + WIN_CERTIFICATE_UEFI_GUID header
inline constexpr UINTN CountBasedDescriptorSize = 560;   // EFI_VARIABLE_AUTHENTICATION with its RSA block
inline constexpr UINTN MaxDigestSize = 64;

// The module's state stays inside it; its record is for the driver-state list.
void ResetAuthenticatedWriteState();
ModuleStateRecord AuthenticatedWriteStateRecord();
// The signature service as located (none until it is).
SignatureServiceTable* LocatedSignatureService();
// Takes service as the located one, in place of the lookup: for the fixtures
// that stand in for start-up (none forgets it).
void UseSignatureService(SignatureServiceTable* service);

// Start-up: locates the signature service; when it is not installed yet, a
// notification repeats the lookup once it is.
//   EFI_SUCCESS  located, or the notification is registered
//   other        the registration failed; authenticated writes stay refused
EFI_STATUS LocateSignatureService();

// The variable's attributes (optional), where its data lies in the store and
// its size, without hooks and without the runtime filter.
//   EFI_SUCCESS            found
//   EFI_NOT_FOUND          no store holds it
//   EFI_INVALID_PARAMETER  data or dataSize missing
EFI_STATUS FindVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINT8** data,
                        UINTN* dataSize);

// Whether "PK" exists with an authentication attribute.
bool IsPlatformKeyEnrolled();

// What a write that passed verification leaves to store.
enum class AuthOutcome : UINT8 {
  Store,          // the payload (*data, *dataSize) and the state
  NothingNew,     // an append that adds no signature and no newer time stamp
  TimeStampOnly,  // an append that adds no signature but a newer time stamp:
                  // the variable's data stay, the state must be stored
};

// Decides one write. attributes are the caller's (read only); *data and
// *dataSize describe what the caller passed and, on success, the payload to
// store (an append's payload may have been edited in place to drop what the
// variable holds already); existingData/existingDataSize are the variable's
// current data (none and 0 when it has none); *state is the existing
// variable's authentication state (bits 0x30 of Flags = its authentication
// kind) and receives the time stamp or count and the key hash to store.
// *outcome says, on success, whether anything is left to store.
//   EFI_SUCCESS             the write may proceed (AuthOutcome::Store); a
//                           write that carries no authentication bit on a
//                           variable without one leaves data, size and state
//                           unchanged; or an append that adds no signature
//                           and no newer time stamp (AuthOutcome::NothingNew):
//                           nothing to write; or one that adds no signature
//                           but a newer time stamp (AuthOutcome::TimeStampOnly,
//                           *dataSize 0): only the state is new
//   EFI_UNSUPPORTED         the attributes carry AUTHENTICATED_WRITE_ACCESS
//                           (0x10, no longer created), or the write needs the
//                           signature service and none is located
//   EFI_SECURITY_VIOLATION  the write drops or changes the authentication kind
//                           of an existing variable; an OS-recovery entry
//                           written without TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
//                           an authenticated write
//                           (or deletion) without data; a malformed
//                           descriptor; a time stamp or count that does not
//                           advance; non-zero reserved time fields; a
//                           signature, signer or key hash that does not verify
//                           or match; a missing or unusable PK or database
//   EFI_INVALID_PARAMETER   an argument (outcome among them) is missing; a key, database or
//                           OS-recovery variable without NON_VOLATILE; a PK of
//                           more than one list; an append to the PK; a
//                           count-based delete of such a variable; signature
//                           lists that do not validate
EFI_STATUS VerifyAuthenticatedWrite(CHAR16* name, EFI_GUID* guid, const UINT32* attributes, VOID** data,
                                    UINTN* dataSize, VOID* existingData, UINTN existingDataSize, AuthState* state,
                                    AuthOutcome* outcome);

// The pieces of a time-based descriptor, once its header checked out.
struct TimeBasedDescriptor {
  const UINT8* Data;     // the descriptor's first byte (its EFI_TIME)
  UINTN DataSize;        // descriptor and payload
  UINTN DescriptorSize;  // dwLength + 16
  const UINT8* P7;
  UINTN P7Size;
};

// The digest of name (without terminator), guid, attributes (u32), the
// descriptor's EFI_TIME as sent and the payload, in the algorithm the PKCS#7
// names, into the module's digest buffer; *digestSize receives its length.
//   EFI_SUCCESS      computed
//   EFI_UNSUPPORTED  the PKCS#7 names a digest other than SHA-256/384/512
//   other            the service's failure
EFI_STATUS ComputeTimeBasedDigest(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                  const TimeBasedDescriptor& d, UINTN* digestSize);

// Verifies the descriptor's signature over the digest with the key of the
// first list of "PK" (an X.509 certificate, or an RSA-2048 key).
//   EFI_SUCCESS             verified
//   EFI_SECURITY_VIOLATION  no usable PK, another key type, or the key the
//                           service verified against is not the PK's
//   other                   the service's failure
EFI_STATUS VerifyWithPlatformKey(const TimeBasedDescriptor& d, UINTN digestSize);

// Verifies the signature against every X.509 certificate of the database
// (dbName, dbGuid) in turn, each attempt starting from the digest.
//   EFI_SUCCESS             one certificate verified it
//   EFI_SECURITY_VIOLATION  the database is absent or empty, or none did
EFI_STATUS VerifyWithSignatureDatabase(const CHAR16* dbName, const EFI_GUID* dbGuid, const TimeBasedDescriptor& d,
                                       UINTN digestSize);
