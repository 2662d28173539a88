// The three SetVariable hooks of Secure Boot, asked after the setup
// passwords and before the board's named-variable rules. Each passes a
// checked write on, or is done with it.
#pragma once

#include "services/set_variable_request.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// "SecureBootSetup" may only be rewritten by the platform's setup: during
// the pre-boot phase, with a setup-access predicate true, with exactly its 7
// bytes. CMOS register 0x78 bit 2, which the OS can set through ports
// 0x70/0x71, opens nothing beyond that.
//   passed on            another variable, or the permitted case (the write goes on)
//   EFI_WRITE_PROTECTED  done: any other write of "SecureBootSetup"
HookVerdict SecureBootSetupHook(const CheckedRequest& request, const RequestWriter& writer);

// Writes the key variables (PK, KEK, the image-security databases, the
// OS-recovery variables) through the writer it is handed (the core, which
// verifies them), and moves the mode after a PK change; an authorised setup
// user changing keys in User or Deployed mode clears "VendorKeys" once.
//   passed on  not a key variable (the write goes on)
//   done       with the writer's status (EFI_UNSUPPORTED included), or that
//              of a following state write
HookVerdict SecureBootKeyHook(const CheckedRequest& request, const RequestWriter& writer);

// The mode and default-key variables are the firmware's: each may be created
// once, during the pre-boot phase and before ready-to-lock (by the
// platform's own code), and is read-only otherwise. "DeploymentModeNv" and
// "VendorKeysNv" must be created as the firmware writes them: NV, BS, RT and
// one byte 0 to 3; NV, BS and one byte 0 or 1.
//   passed on              not protected, or created in time (the write goes on)
//   EFI_WRITE_PROTECTED    done: protected
//   EFI_INVALID_PARAMETER  done: a non-volatile copy created in another shape
HookVerdict ReadOnlyVariableHook(const CheckedRequest& request, const RequestWriter& writer);
