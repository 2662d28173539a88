// Restores every module's state to its load values, so that a simulated
// machine can be reset and the driver started again in the same process.
// Every module with state adds its reset to ResetDriverState.
#pragma once

void ResetDriverState();
