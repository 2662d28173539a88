// The three SetVariable hooks of Secure Boot, asked after the setup
// passwords and before the board's named-variable rules. Each answers
// EFI_UNSUPPORTED to pass a write on, or a final status.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"

// "SecureBootSetup" may only be rewritten by the platform's setup: during
// the pre-boot phase, with a setup-access predicate true, with exactly its 7
// bytes. CMOS register 0x78 bit 2, which the OS can set through ports
// 0x70/0x71, opens nothing beyond that.
//   EFI_UNSUPPORTED      another variable, or the permitted case (the write goes on)
//   EFI_WRITE_PROTECTED  any other write of "SecureBootSetup"
EFI_STATUS EFIAPI SecureBootSetupHook(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);

// Writes the key variables (PK, KEK, the image-security databases, the
// OS-recovery variables) through the core, which verifies them, and moves
// the mode after a PK change; an authorised setup user changing keys in User
// or Deployed mode clears "VendorKeys" once.
//   EFI_UNSUPPORTED       not a key variable (the write goes on)
//   CoreAnsweredUnsupported  the core answered EFI_UNSUPPORTED (the entry
//                         reports EFI_UNSUPPORTED without running the core again)
//   other                 the core's status, or that of a following state write
EFI_STATUS EFIAPI SecureBootKeyHook(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);

// The mode and default-key variables are the firmware's: each may be created
// once, during the pre-boot phase and before ready-to-lock (by the
// platform's own code), and is read-only otherwise. "DeploymentModeNv" and
// "VendorKeysNv" must be created as the firmware writes them: NV, BS, RT and
// one byte 0 to 3; NV, BS and one byte 0 or 1.
//   EFI_UNSUPPORTED        not protected, or created in time (the write goes on)
//   EFI_WRITE_PROTECTED    protected
//   EFI_INVALID_PARAMETER  a non-volatile copy created in another shape
EFI_STATUS EFIAPI ReadOnlyVariableHook(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                      VOID* data);
