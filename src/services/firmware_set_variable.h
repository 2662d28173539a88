// The firmware's own writes: the variables through which the driver reports
// its state, and the board's variables its protection rules keep. They are
// not requests of a caller, so they do not take the entry chain: no
// memory-overwrite rules (never these variables), no board sequences (the
// request they serve already runs inside them), no hooks (the write is a
// hook's own, or the state a hook moved), no copy-back of their own (the
// request they serve copies back every image it changed; a write outside
// any request copies back itself). Which request checks each kind keeps,
// and why, is listed with the kind.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"

enum class FirmwareWrite : UINT8 {
  // The board's own variables ("NvLockMailbox", "QELKIVSetup", a
  // "$SETUPPASSWD" left stored by older firmware): every request check a
  // caller's write meets, and the core's rules for callers. Skips nothing
  // beyond the entry chain: a lock, policy or runtime rule that keeps
  // callers off them binds the board's own write of them too.
  BoardVariable,
  // The variables that report the firmware's state ("SetupMode",
  // "VendorKeys", "VendorKeysNv", "DeploymentModeNv", "AuthVarPreBootPhase"):
  // a caller's PK change that was stored must be followed by the mode it
  // causes, in every phase, or the mode variables lie. Skipped, and why:
  //   - the request checks beyond the arguments and the write's shape: the
  //     runtime rule that a caller writes only non-volatile variables with
  //     runtime access (the mode bytes are volatile and must move at runtime
  //     too), the attribute tables, and the check layer (properties,
  //     handlers, policies), which keep callers off these variables, not the
  //     firmware;
  //   - the core's runtime-access rules for stored variables ("VendorKeysNv"
  //     has no runtime access) and for deleting volatile variables.
  // Everything else stands: the store a variable lives in, the
  // authenticated-write rules, compaction, flash failures.
  StateReport,
};

// Writes (name, guid, attributes, data) as the firmware's own write of the
// given kind.
//   statuses as CheckSetVariableRequest (BoardVariable) or as the argument
//   and shape checks (StateReport), then as SetVariableCore
EFI_STATUS FirmwareSetVariable(FirmwareWrite kind, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                               VOID* data);
