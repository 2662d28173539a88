/*
 * Holds the single shared pair of hook lists; a reset empties every slot, so requests then go
 * straight to the core.
 */
#include "entries/set_variable_hooks.h"

SetVariableHookState gSetVariableHooks;

void ResetSetVariableHookState() { gSetVariableHooks = SetVariableHookState{}; }
