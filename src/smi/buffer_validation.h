// The buffer-validation service: the SMM interface that says whether a buffer
// handed in from outside SMM may be used (at least, that it lies wholly
// outside SMRAM). Start-up locates it once; every handler of an outside
// buffer asks it before touching a byte.
#pragma once

#include "core/module_state.h"
#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID SmmBufferValidationGuid = MakeGuid("DA473D7F-4B31-4D63-92B7-3D905EF84B84");

// A negative status means the buffer may not be used.
using SMM_VALIDATE_BUFFER = EFI_STATUS(EFIAPI*)(const VOID* buffer, UINTN size);

struct SmmBufferValidationInterface {
  SMM_VALIDATE_BUFFER ValidateBuffer;
};
static_assert(sizeof(SmmBufferValidationInterface) == 8);
static_assert(offsetof(SmmBufferValidationInterface, ValidateBuffer) == 0);

// The module's state stays inside it; its record is for the driver-state list.
void ResetBufferValidationState();
ModuleStateRecord BufferValidationStateRecord();

// Looks the service up in the SMM protocol database and records it (or
// records none).
//   EFI_SUCCESS      recorded
//   EFI_NOT_READY    no SMM system table yet
//   EFI_NOT_FOUND    the lookup gave no interface
//   other            the failure of SmmLocateProtocol
EFI_STATUS LocateBufferValidation();

// Records an interface found by other means (none forgets it).
void SetBufferValidation(SmmBufferValidationInterface* service);
// Whether an interface is recorded.
bool BufferValidationLocated();

// True when the service is recorded and does not refuse [buffer, buffer + size).
bool OutsideBufferUsable(const VOID* buffer, UINTN size);
