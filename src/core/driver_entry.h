// The driver's image entry point and its start-up stages.
#pragma once

#include "uefi/system_table.h"

// The image entry point: environment set-up, then the variable service.
// Returns the status of VariableServiceInit; on an error the SMRAM range
// list is released (nothing else is undone).
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// Environment set-up of the driver's modules (tables, SMRAM ranges, HOB
// list, buffer validation, DXE services, check registry).
void RunLibraryConstructors(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// Takes the stores over from the boot-time half and installs the services.
//   EFI_SUCCESS            the services are installed and the images copied back
//   EFI_INVALID_PARAMETER  an image size differs from the boot-time half's
//   EFI_OUT_OF_RESOURCES   SMRAM for the stores or the scratch pool could not be had
//   other                  "NvramMailBox" unreadable, the main store could not be
//                          opened, the SMI handler not registered, the ready
//                          callback failed, or the configuration table not installed
EFI_STATUS VariableServiceInit(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// Opens the main and volatile stores, sizes the scratch pool, builds the index.
//   EFI_SUCCESS            the stores are open
//   EFI_OUT_OF_RESOURCES   the scratch pool or the volatile image could not be had
//   other                  the main store could not be opened
EFI_STATUS SetUpStores();

// Installs the SMM services, protocols and SMI handler.
//   EFI_SUCCESS  installed
//   other        the SMI handler registration failed, or the last protocol install
EFI_STATUS InstallSmmServices();
// Start-up keeps the handles and the table it installed.
void ResetStartupState();
