// The Secure Boot mode and the variables that report it: the mode and the
// vendor-keys flag of this module, their non-volatile copies
// "DeploymentModeNv" and "VendorKeysNv" read once at start-up, the mode
// transitions a PK change causes, and the end of the pre-boot phase. The
// module's own writes go through FirmwareSetVariable: they never meet the
// hooks nor the rules that bind callers, so the mode moves in every phase.
#pragma once

#include "auth/secure_boot_variables.h"
#include "store/image_changes.h"
#include "uefi/attributes.h"
#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID EndOfPreBootProtocolGuid = MakeGuid("6E057ECF-FA99-4F39-95BC-59F9921D17E4");

// The attributes the firmware writes the non-volatile copies with.
inline constexpr UINT32 DeploymentModeAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 VendorKeysNvAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

enum SecureBootModeValue : UINT8 {
  SecureBootModeUser = 0,
  SecureBootModeSetup = 1,
  SecureBootModeAudit = 2,
  SecureBootModeDeployed = 3,
};

struct SecureBootState {
  UINT8 Mode = SecureBootModeUser;
  UINT8 VendorKeysState = 0;  // 1 while the keys are the platform vendor's
  VOID* EndOfPreBootRegistration = nullptr;
  // What the notifications changed goes back to the boot-time half through
  // this (none: nothing is copied).
  CopyBackChangesFn CopyBack = nullptr;
};
extern SecureBootState gSecureBoot;
void ResetSecureBootState();

// The mode a PK change leads to from mode, with a PK now enrolled or not (the
// mode itself when the change moves nothing).
UINT8 ModeAfterPlatformKeyChange(bool enrolled, UINT8 mode);

// Start-up: the mode from "DeploymentModeNv" (without it: Setup when no PK is
// enrolled, User when one is), the vendor-keys flag from "VendorKeysNv"
// (default 1), and the setup's "SecureBootSetup" into its cache. A stored
// mode that does not match the PK served is the PK change a power cut
// struck between its two writes: the mode is moved as the change would have
// moved it, and stored.
//   the status of reading "SecureBootSetup" (see RefreshSecureBootSetupCache)
EFI_STATUS InitSecureBootState();

// Start-up after InitSecureBootState, whatever it answered: the signature
// service is located (or a notification waits for it) and the end of the
// pre-boot phase is registered, so that a damaged "SecureBootSetup" cannot
// switch authenticated writes off for good. copyBack takes what the
// notification writes to the boot-time half.
//   EFI_SUCCESS  both registered
//   other        a registration failed (the rest still ran)
EFI_STATUS StartSecureBoot(CopyBackChangesFn copyBack);

// The end-of-pre-boot notification: LeavePreBootPhase (core/phases.h), which
// also runs at the end of boot services, so that a board that signals late or
// never does not leave the phase open to the OS. Always EFI_SUCCESS.
EFI_STATUS EFIAPI EndPreBootPhase(const EFI_GUID* protocol, VOID* interface, EFI_HANDLE handle);
// The end-of-pre-boot switch: "AuthVarPreBootPhase" records the end and the
// change is copied back.
void RecordPreBootPhaseEnd();

// Sets a one-byte volatile variable of the global namespace, a firmware
// write with BS and RT (an equal value writes nothing).
//   EFI_SUCCESS  set
//   other        FirmwareSetVariable's status
EFI_STATUS SetVolatileByteVariable(const CHAR16* name, UINT8 value);

// Writes "DeploymentModeNv" (NV, BS, RT) with mode; the module's mode follows
// only when that succeeded (a firmware write).
//   EFI_SUCCESS  stored
//   other        FirmwareSetVariable's status; nothing changed
EFI_STATUS StoreDeploymentMode(UINT8 mode);

// Moves to target and sets "SetupMode" when its value changes (1 in Setup
// and Audit, 0 in User and Deployed). User and Setup may go anywhere; Audit
// only to Deployed (a PK enrolled in Audit mode deploys it); Deployed only to
// Setup (with its PK gone nothing is left to enforce).
//   EFI_SUCCESS            moved
//   EFI_INVALID_PARAMETER  a move the current mode does not allow; nothing stored
//   other                  the status of the failed write (the mode moves
//                          only with a stored "DeploymentModeNv")
EFI_STATUS ChangeSecureBootMode(UINT8 target);
