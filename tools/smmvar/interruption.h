// Termination requests during a run (SIGINT, SIGTERM, SIGHUP): noted, not
// obeyed at once. The run stops between two requests, keeps what the
// machine acknowledged (as a failing batch line does), says so and exits
// with 128 + the signal's number; a file being written is finished or
// removed, never left half written beside the image.
#pragma once

namespace smmvar {

void CatchTerminationSignals();
// The first termination signal that came, or 0.
int TerminationSignal();
const char* TerminationSignalName(int signal);

}  // namespace smmvar
