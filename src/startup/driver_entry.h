// The driver's image entry point and its start-up stages.
#pragma once

#include "core/module_state.h"
#include "uefi/system_table.h"

// The image entry point: environment set-up, then the variable service.
// Returns the status of VariableServiceInit. On an error nothing that leads
// into the driver stays behind (the platform unloads the image): the SMI
// handlers, the protocol notifications and the boot-services event are
// withdrawn, the protocols uninstalled, the configuration-table entry
// removed and the runtime-services slots restored; then the SMRAM range list
// is released. Memory taken stays taken.
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// Environment set-up of the driver's modules (tables, SMRAM ranges, HOB
// list, buffer validation, DXE services, check registry, hook chains, what
// each phase change switches).
void RunLibraryConstructors(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// Takes the stores over from the boot-time half and installs the services:
// the start-up steps in their order (the table in driver_entry.cpp), each
// handing the next what it found; the first error ends start-up with its
// status.
//   EFI_SUCCESS            the services are installed and the images copied back
//   EFI_INVALID_PARAMETER  an image size differs from the boot-time half's
//   EFI_OUT_OF_RESOURCES   SMRAM for the stores or the scratch pool could not be had
//   EFI_UNSUPPORTED        the image does not run in SMM
//   EFI_NOT_FOUND, other   the SMRAM ranges are unknown (no SMM Access2, its
//                          answer, or no pool for the list)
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
ModuleStateRecord StartupStateRecord();
