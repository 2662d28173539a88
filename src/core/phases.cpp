#include "core/phases.h"

namespace {

struct SwitchList {
  PhaseSwitch Switches[PhaseSwitchCapacity] = {};
  UINT8 Count = 0;
};

struct PhaseState {
  PhaseFlags Flags;
  SwitchList Lists[PhaseCount];
};
PhaseState gPhases;

bool Entered(Phase phase) {
  switch (phase) {
    case Phase::ReadyToLock:
      return gPhases.Flags.ReadyToLock != 0;
    case Phase::EndOfPreBoot:
      return gPhases.Flags.PreBootPhase == 0;
    case Phase::Runtime:
      return gPhases.Flags.AtRuntime != 0;
  }
  return false;
}

void RunSwitches(Phase phase) {
  const SwitchList& list = gPhases.Lists[static_cast<UINTN>(phase)];
  for (UINT8 i = 0; i < list.Count; ++i) list.Switches[i]();
}

}  // namespace

bool AtRuntime() { return gPhases.Flags.AtRuntime != 0; }
bool ReadyToLock() { return gPhases.Flags.ReadyToLock != 0; }
bool PreBootPhase() { return gPhases.Flags.PreBootPhase != 0; }
bool UntrustedCaller() { return gPhases.Flags.UntrustedCaller != 0; }
bool NvLockEnabled() { return gPhases.Flags.NvLockEnabled != 0; }
bool EnforceRuntimeAccess() { return gPhases.Flags.EnforceRuntimeAccess != 0; }
bool BufferRequest() { return gPhases.Flags.BufferRequest != 0; }

EFI_STATUS AddPhaseSwitch(Phase phase, PhaseSwitch fn) {
  const auto index = static_cast<UINTN>(phase);
  if (fn == nullptr || index >= PhaseCount) return EFI_INVALID_PARAMETER;
  if (Entered(phase)) return EFI_ACCESS_DENIED;
  SwitchList& list = gPhases.Lists[index];
  if (list.Count >= PhaseSwitchCapacity) return EFI_OUT_OF_RESOURCES;
  list.Switches[list.Count++] = fn;
  return EFI_SUCCESS;
}

void EnterReadyToLock() {
  if (Entered(Phase::ReadyToLock)) return;
  gPhases.Flags.ReadyToLock = 1;
  RunSwitches(Phase::ReadyToLock);
}

void LeavePreBootPhase() {
  if (Entered(Phase::EndOfPreBoot)) return;
  gPhases.Flags.PreBootPhase = 0;
  RunSwitches(Phase::EndOfPreBoot);
}

void EnterRuntime() {
  // The OS runs from here, whenever (or whether) the board signals the end
  // of its pre-boot phase: it ends with the boot services at the latest.
  LeavePreBootPhase();
  if (Entered(Phase::Runtime)) return;
  gPhases.Flags.AtRuntime = 1;
  RunSwitches(Phase::Runtime);
}

EFI_STATUS EnableNvLock() {
  if (gPhases.Flags.NvLockEnabled != 0) return EFI_ALREADY_STARTED;
  gPhases.Flags.NvLockEnabled = 1;
  return EFI_SUCCESS;
}

void SetEnforceRuntimeAccessFlag(bool enforce) { gPhases.Flags.EnforceRuntimeAccess = enforce ? 1 : 0; }

TrustedCallerScope::TrustedCallerScope() : Saved(gPhases.Flags.UntrustedCaller) { gPhases.Flags.UntrustedCaller = 0; }
TrustedCallerScope::~TrustedCallerScope() { gPhases.Flags.UntrustedCaller = Saved; }

BufferRequestScope::BufferRequestScope() : Saved(gPhases.Flags.BufferRequest) { gPhases.Flags.BufferRequest = 1; }
BufferRequestScope::~BufferRequestScope() { gPhases.Flags.BufferRequest = Saved; }

PhaseFlags CurrentPhaseFlags() { return gPhases.Flags; }
void OverridePhaseFlags(const PhaseFlags& flags) { gPhases.Flags = flags; }

void ResetPhases() { gPhases = PhaseState{}; }
ModuleStateRecord PhasesStateRecord() { return StateRecordOf(gPhases); }
