// The gate every SetVariable passes before a record is written: it tells an
// authenticated write from a plain one, keeps an existing variable's
// authentication kind from being dropped or changed, and refuses what cannot
// be verified. Signatures are checked by the platform's signature service;
// until that service is located every write that needs it is refused, while
// plain writes of plain variables pass untouched.
#pragma once

#include "auth/signature_service.h"
#include "services/record_writer.h"
#include "uefi/guid.h"
#include "uefi/status.h"

struct AuthenticatedWriteState {
  SignatureServiceTable* SignatureService = nullptr;  // none until located
};
extern AuthenticatedWriteState gAuthWrite;
void ResetAuthenticatedWriteState();

// Decides one write. attributes are the caller's (read only); *data and
// *dataSize describe what the caller passed and, on success, the payload to
// store; existingData/existingDataSize are the variable's current data (none
// and 0 when it has none); *state is the existing variable's authentication
// state (AuthState, bits 0x30 of Flags = its authentication kind).
//   EFI_SUCCESS             the write may proceed; a write that carries no
//                           authentication bit on a variable without one
//                           leaves data, size and state unchanged
//   EFI_UNSUPPORTED         the attributes carry AUTHENTICATED_WRITE_ACCESS
//                           (0x10, no longer created), or the write needs the
//                           signature service and none is located (or the
//                           verification it needs is not available)
//   EFI_SECURITY_VIOLATION  the write drops or changes the authentication kind
//                           of an existing variable, or an authenticated write
//                           (or the deletion of an authenticated variable)
//                           comes without data
//   EFI_INVALID_PARAMETER   an argument is missing
EFI_STATUS VerifyAuthenticatedWrite(CHAR16* name, EFI_GUID* guid, const UINT32* attributes, VOID** data,
                                    UINTN* dataSize, VOID* existingData, UINTN existingDataSize, AuthState* state);
