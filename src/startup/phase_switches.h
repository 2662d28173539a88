// What each phase change switches, handed to the phase owner (core/phases.h)
// at start-up, in the order the switches run.
#pragma once

// Fills the lists of the ready-to-lock, end-of-pre-boot and runtime phases.
// Start-up calls it once among the library constructors; the fixtures that
// stand in for start-up call it too.
void InstallPhaseSwitches();
