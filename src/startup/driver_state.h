// Every module's state: restored to its load values, so that a simulated
// machine can be reset and the driver started again in the same process, or
// saved and put back whole (a machine snapshot). A module with state adds its
// record and reset to the list in driver_state.cpp.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

void ResetDriverState();

// Bytes that SaveDriverState writes: every module's record, in list order.
UINTN DriverStateSize();
// Copies every module's record into buffer.
//   EFI_SUCCESS            saved
//   EFI_INVALID_PARAMETER  no buffer
//   EFI_BUFFER_TOO_SMALL   size is below DriverStateSize()
EFI_STATUS SaveDriverState(VOID* buffer, UINTN size);
// Puts back records saved by SaveDriverState of this same driver build.
//   EFI_SUCCESS            restored
//   EFI_INVALID_PARAMETER  no buffer
//   EFI_BAD_BUFFER_SIZE    size is not DriverStateSize(); nothing changed
EFI_STATUS RestoreDriverState(const VOID* buffer, UINTN size);
