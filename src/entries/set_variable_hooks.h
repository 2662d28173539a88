// The hook lists of the SetVariable entry chain: the board's sequences
// around every guarded request, the platform hooks that may take a checked
// request over before the core runs, and the after-hooks that see every
// request's result. Start-up fills the slots.
#pragma once

#include "services/set_variable_request.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// A platform hook: passes the checked request on, or is done with it. One
// that takes the request over and must have it stored writes it through the
// writer it is handed (the core); a hook never writes another request
// through it.
using SET_VARIABLE_HOOK = HookVerdict (*)(const CheckedRequest& request, const RequestWriter& writer);
// An after-hook sees every request that passed the entry, refused ones
// included (so unchecked), with its result; being done only ends the later
// after-hooks, never changes the result.
using SET_VARIABLE_AFTER_HOOK = HookVerdict (*)(const SetVariableRequest& request, EFI_STATUS result);
// A board sequence run before, or after, every guarded request. It reports
// nothing and cannot fail.
using BOARD_WRITE_SEQUENCE = void (*)();

inline constexpr UINTN SetVariableHookSlots = 8;

struct SetVariableHookState {
  // Called in order up to the first empty slot; the last slot always stays
  // empty so each list is ended.
  BOARD_WRITE_SEQUENCE PreWriteSequences[SetVariableHookSlots] = {};
  SET_VARIABLE_HOOK SetVariableHooks[SetVariableHookSlots] = {};
  SET_VARIABLE_AFTER_HOOK SetVariableAfterHooks[SetVariableHookSlots] = {};
  BOARD_WRITE_SEQUENCE PostWriteSequences[SetVariableHookSlots] = {};
};
extern SetVariableHookState gSetVariableHooks;
void ResetSetVariableHookState();
