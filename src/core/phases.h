// The driver's phases and the flags many modules read. Each phase is entered
// once and never left:
//   boot          properties, check handlers and policies are registered;
//   ready-to-lock the SMM ready-to-lock notification: ReadyToLock is set and
//                 what start-up put on the ready-to-lock list is switched
//                 (the memory-overwrite variables, the policy interface
//                 locked, check registration ended);
//   end of pre-boot  the board's setup may no longer manage the Secure Boot
//                 keys without signatures (PreBootPhase cleared);
//   runtime       the runtime notice of the communication buffer: the
//                 pre-boot phase ends first, then AtRuntime is set and the
//                 runtime list is switched (the setup-variable lock armed,
//                 the name index off).
// This module is the one writer of every flag here; the others only read.
// What a phase change switches lies in higher layers, so start-up hands each
// switch over (AddPhaseSwitch) and this module runs them in order.
#pragma once

#include "core/module_state.h"
#include "uefi/base.h"
#include "uefi/status.h"

// The flags, one byte each, with their load values.
struct PhaseFlags {
  UINT8 AtRuntime = 0;             // set by EnterRuntime
  UINT8 ReadyToLock = 0;           // set by EnterReadyToLock
  UINT8 NvLockEnabled = 0;         // set once by EnableNvLock
  UINT8 EnforceRuntimeAccess = 1;  // SetEnforceRuntimeAccessFlag
  UINT8 PreBootPhase = 1;          // cleared by LeavePreBootPhase (also at EnterRuntime)
  UINT8 UntrustedCaller = 1;       // cleared within a TrustedCallerScope
  // Set within a BufferRequestScope, while the variable communication handler
  // serves a request from outside SMM: what such a caller writes is never the
  // firmware's own.
  UINT8 BufferRequest = 0;
};

bool AtRuntime();
bool ReadyToLock();
bool PreBootPhase();
bool UntrustedCaller();
bool NvLockEnabled();
bool EnforceRuntimeAccess();
bool BufferRequest();
// While true, variables without runtime access are hidden and the runtime
// attribute rules apply.
inline bool RuntimeOnly() { return EnforceRuntimeAccess() && AtRuntime(); }

// The phases whose entry switches something.
enum class Phase : UINT8 { ReadyToLock = 0, EndOfPreBoot = 1, Runtime = 2 };
inline constexpr UINTN PhaseCount = 3;
inline constexpr UINTN PhaseSwitchCapacity = 4;
using PhaseSwitch = void (*)();

// Puts fn at the end of what entering phase switches; the switches run in the
// order added, after the phase's flag is set.
//   EFI_SUCCESS            added
//   EFI_INVALID_PARAMETER  no fn, or no such phase
//   EFI_OUT_OF_RESOURCES   the phase's list is full
//   EFI_ACCESS_DENIED      the phase was already entered (the switch would never run)
EFI_STATUS AddPhaseSwitch(Phase phase, PhaseSwitch fn);

// The phase changes. Each runs once: a second call finds its phase entered
// and does nothing.
void EnterReadyToLock();
void LeavePreBootPhase();
// Ends the pre-boot phase first (its switches run under the boot-time
// rules), then sets AtRuntime and runs the runtime switches.
void EnterRuntime();

// Sets NvLockEnabled.
//   EFI_SUCCESS          enabled now
//   EFI_ALREADY_STARTED  it was already
EFI_STATUS EnableNvLock();
// The runtime filter other SMM drivers switch through SetEnforceRuntimeAccess.
void SetEnforceRuntimeAccessFlag(bool enforce);

// A call through the SMM variable protocol: its writes come from SMM code and
// are checked in relaxed mode. UntrustedCaller is clear for the scope's life.
class TrustedCallerScope {
 public:
  TrustedCallerScope();
  ~TrustedCallerScope();
  TrustedCallerScope(const TrustedCallerScope&) = delete;
  TrustedCallerScope& operator=(const TrustedCallerScope&) = delete;

 private:
  UINT8 Saved;
};

// A request of the communication buffer: BufferRequest is set for the scope's life.
class BufferRequestScope {
 public:
  BufferRequestScope();
  ~BufferRequestScope();
  BufferRequestScope(const BufferRequestScope&) = delete;
  BufferRequestScope& operator=(const BufferRequestScope&) = delete;

 private:
  UINT8 Saved;
};

// Every flag as one value, for comparing machines field by field.
PhaseFlags CurrentPhaseFlags();
// Puts the flags as given without running any switch. Only for tests that put
// one module in a phase on its own (tests/support/scoped_phase.h restores them
// at scope exit); the driver never calls it.
void OverridePhaseFlags(const PhaseFlags& flags);

void ResetPhases();
ModuleStateRecord PhasesStateRecord();
