// The setup-variable write lock: six variables the board's firmware fills
// during boot are frozen once the boot services have ended. The lock is a
// SetVariable check handler, so it takes effect only after the check
// registration has ended and only for writes checked in strict mode; SMM
// drivers writing through the SMM variable protocol are not held by it.
#pragma once

#include "core/module_state.h"
#include "uefi/guid.h"
#include "uefi/status.h"
#include "uefi/system_table.h"

// The SMM protocol whose installation marks the end of the boot services.
inline constexpr EFI_GUID SetupLockProtocolGuid = MakeGuid("296EB418-C4C8-4E05-AB59-39E8AF56F00A");
// The boot-services event group signalled at ExitBootServices.
inline constexpr EFI_GUID ExitBootServicesEventGroupGuid = MakeGuid("27ABF055-B1B8-4C26-8048-748F37BAA2DF");

// The module's state stays inside it; its record is for the driver-state list.
void ResetSetupVarLockState();
ModuleStateRecord SetupVarLockStateRecord();

// The check handler. Attributes, size and data are not looked at, so
// deletions are refused as well.
//   EFI_SUCCESS          the lock is not armed, or the variable is not one of the six
//   EFI_WRITE_PROTECTED  armed, and (name, GUID) is exactly one of the six rows
EFI_STATUS EFIAPI SetupVarLockHandler(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);

// Arms the lock: the SMM protocol-notification form.
//   EFI_SUCCESS  always
EFI_STATUS EFIAPI ArmSetupVarLock(const EFI_GUID* protocol, VOID* interface, EFI_HANDLE handle);
// Arms the lock: the boot-services event-notification form.
VOID EFIAPI ArmSetupVarLock(EFI_EVENT event, VOID* context);
// Arms the lock: the end of boot services as the communication buffer
// reports it, whether or not the board's signal came.
void ArmSetupVarLockNow();

// Appends SetupVarLockHandler to the check-handler chain (start-up, while
// registration is open).
//   statuses as AddSetCheckHandler
EFI_STATUS RegisterSetupVarLockHandler();

// Arranges for ArmSetupVarLock to run when the boot services end: in SMM, a
// notification on the installation of SetupLockProtocolGuid through the SMM
// system table SMM Base2 gives; when SMM Base2 is missing, InSmm fails or
// answers FALSE, or GetSmstLocation fails, an EVT_NOTIFY_SIGNAL event at
// TPL_NOTIFY in the exit-boot-services group.
//   EFI_SUCCESS            the SMM route was taken (the registration's answer is
//                          not used), or the event was created
//   EFI_NOT_READY          no boot services were recorded
//   other                  the failure of CreateEventEx (then nothing arms the lock)
EFI_STATUS ArmSetupVarLockTrigger();

// Undoes ArmSetupVarLockTrigger: removes the SMM notification or closes the
// event, whichever was arranged.
void DisarmSetupVarLockTrigger();
