#include "startup/phase_switches.h"

#include "core/phases.h"
#include "policy/memory_overwrite.h"
#include "policy/setup_var_lock.h"
#include "policy/variable_policy.h"
#include "secureboot/secure_boot_mode.h"
#include "services/var_check.h"
#include "store/name_index.h"

void InstallPhaseSwitches() {
  // Ready-to-lock: the memory-overwrite variables exist and their rules hold,
  // then nothing more is registered. The answers of the two locks are not
  // used: each can only say that it was locked already.
  AddPhaseSwitch(Phase::ReadyToLock, ArmMemoryOverwriteRules);
  AddPhaseSwitch(Phase::ReadyToLock, [] { LockPolicyInterface(); });
  AddPhaseSwitch(Phase::ReadyToLock, [] { EndCheckRegistration(); });
  // The end of the pre-boot phase is recorded in a variable the board reads.
  AddPhaseSwitch(Phase::EndOfPreBoot, RecordPreBootPhaseEnd);
  // Runtime: the setup-variable lock arms whether or not the board's signal
  // came. The index's nodes cannot follow the stores once the OS runs;
  // lookups walk them.
  AddPhaseSwitch(Phase::Runtime, ArmSetupVarLockNow);
  AddPhaseSwitch(Phase::Runtime, SwitchOffNameIndex);
}
