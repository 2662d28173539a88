// What the NV lock refuses while it is on and armed.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"

// Decides one write under the lock:
//   - a time-based authenticated write passes only for the Secure Boot keys
//     (PK, KEK, db, dbx: their own signature rules decide) or as an update of
//     a variable already stored as time-based authenticated (its signer
//     decides); creating one under the lock could pick its own signer;
//   - "MonotonicCounter" may only count up by one;
//   - the variables a reclaim keeps, the password store, "Setup" (its
//     protection byte) and the defaults' variables are refused, except the
//     memory-overwrite-request pair;
//   - everything else passes.
//   EFI_SUCCESS          the write passes the lock
//   EFI_WRITE_PROTECTED  refused
//   EFI_DEVICE_ERROR     the counter's current value cannot be read as 4 bytes
EFI_STATUS NvLockFilter(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, const VOID* data);
