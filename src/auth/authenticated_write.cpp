#include "auth/authenticated_write.h"

#include "uefi/attributes.h"

AuthenticatedWriteState gAuthWrite;

void ResetAuthenticatedWriteState() { gAuthWrite = AuthenticatedWriteState{}; }

namespace {

constexpr UINT32 AuthKindMask =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

}  // namespace

EFI_STATUS VerifyAuthenticatedWrite(CHAR16*, EFI_GUID*, const UINT32* attributes, VOID** data, UINTN* dataSize,
                                    VOID*, UINTN, AuthState* state) {
  if (attributes == nullptr || data == nullptr || dataSize == nullptr || state == nullptr)
    return EFI_INVALID_PARAMETER;
  const UINT32 requested = *attributes;
  // Count-based variables are no longer created or rewritten this way.
  if ((requested & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;

  const UINT32 existing = state->Flags & AuthKindMask;
  if ((requested & AuthKindMask) == 0 && existing == 0) return EFI_SUCCESS;

  // A variable keeps its authentication kind; a deletion (attributes 0) is
  // judged by its signature below.
  if (existing != 0 && requested != 0 && (requested & existing) == 0) return EFI_SECURITY_VIOLATION;
  // Every authenticated write, deletions included, must carry a descriptor.
  if (*dataSize == 0 || *data == nullptr) return EFI_SECURITY_VIOLATION;
  if (gAuthWrite.SignatureService == nullptr) return EFI_UNSUPPORTED;

  // Signature and time-stamp verification through the service belongs to the
  // key hierarchy; until it is in place such a write is refused rather than
  // stored unverified.
  return EFI_UNSUPPORTED;
}
