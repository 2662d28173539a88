// Puts the driver's phase flags as a test needs them, and back as they were
// when the scope ends. Only the flags change: no phase switch runs, so a
// module can be tried in a phase without the rest of the machine entering it.
// Keep the scope inside one boot: at its end it puts back the flags it found,
// over whatever a reboot in between would have set.
//   ScopedPhase runtime(&PhaseFlags::AtRuntime, 1);
//   ScopedPhase phase;  phase.Set(&PhaseFlags::ReadyToLock, 1).Set(&PhaseFlags::UntrustedCaller, 0);
#pragma once

#include "core/phases.h"

class ScopedPhase {
 public:
  ScopedPhase() : saved_(CurrentPhaseFlags()) {}
  ScopedPhase(UINT8 PhaseFlags::*flag, bool on) : ScopedPhase() { Set(flag, on); }
  ~ScopedPhase() { OverridePhaseFlags(saved_); }
  ScopedPhase(const ScopedPhase&) = delete;
  ScopedPhase& operator=(const ScopedPhase&) = delete;

  ScopedPhase& Set(UINT8 PhaseFlags::*flag, bool on) {
    PhaseFlags flags = CurrentPhaseFlags();
    flags.*flag = on ? 1 : 0;
    OverridePhaseFlags(flags);
    return *this;
  }

 private:
  PhaseFlags saved_;
};
