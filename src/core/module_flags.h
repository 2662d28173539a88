// The module flags that many parts of the driver read. Each is set or changed
// only in the one place its comment names.
#pragma once

#include "uefi/base.h"

struct ModuleFlags {
  UINT8 AtRuntime = 0;             // set by the runtime notice of the communication buffer
  UINT8 ReadyToLock = 0;           // set by the SMM ready-to-lock notification
  UINT8 NvLockEnabled = 0;         // set once by the NV-lock notice of the communication buffer
  UINT8 EnforceRuntimeAccess = 1;  // SetEnforceRuntimeAccess
  UINT8 PreBootPhase = 1;          // cleared by the end-of-pre-boot notification, or at the runtime notice
  UINT8 UntrustedCaller = 1;       // cleared during a call through the SMM variable protocol
  // Set while the variable communication handler serves a request from
  // outside SMM: what such a caller writes is never the firmware's own.
  UINT8 BufferRequest = 0;
};

extern ModuleFlags gFlags;

// While set, variables without runtime access are hidden and the runtime
// attribute rules apply.
inline bool RuntimeOnly() { return gFlags.EnforceRuntimeAccess != 0 && gFlags.AtRuntime != 0; }
