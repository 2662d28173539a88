// The words of the write path: a SetVariable request as its caller made it,
// the same request once the checks passed it, and the writer through which a
// hook that takes a request over has it written (a hook answers a
// HookVerdict, services/hook_verdict.h).
//
// A request is checked once, where it enters (CheckSetVariableRequest), and
// the core (SetVariableCore) takes only a CheckedRequest, which nothing but
// a check can make: a write that skipped the checks does not compile.
#pragma once

#include "services/hook_verdict.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// Largest data a single request may carry.
inline constexpr UINTN SetVariableMaxDataSize = 0xFFFF;

// The five arguments of SetVariable.
struct SetVariableRequest {
  CHAR16* Name;
  EFI_GUID* Guid;
  UINT32 Attributes;
  UINTN DataSize;
  VOID* Data;
};

class RequestCheck;

// A request the checks passed. A copy is as checked as its original; the
// caller's buffers it points at are not copied.
class CheckedRequest {
 public:
  const SetVariableRequest& Request() const { return request_; }
  CHAR16* Name() const { return request_.Name; }
  EFI_GUID* Guid() const { return request_.Guid; }
  UINT32 Attributes() const { return request_.Attributes; }
  UINTN DataSize() const { return request_.DataSize; }
  VOID* Data() const { return request_.Data; }
  // Whether the core holds the request to the rules that bind callers
  // (runtime access of the stored variable, volatile deletions at runtime):
  // cleared only for the firmware's reports of its own state
  // (FirmwareSetVariable).
  bool CallerRules() const { return callerRules_; }

 private:
  friend class RequestCheck;
  CheckedRequest(const SetVariableRequest& request, bool callerRules) : request_(request), callerRules_(callerRules) {}

  SetVariableRequest request_;
  bool callerRules_;
};

// What a check answered: a refusal, or the request, now checked.
class RequestCheck {
 public:
  EFI_STATUS Status() const { return status_; }
  // The checked request; none when the checks refused it.
  const CheckedRequest* Checked() const { return EFI_ERROR(status_) ? nullptr : &checked_; }

 private:
  // The two checks, and nothing else, make one.
  friend RequestCheck CheckSetVariableRequest(const SetVariableRequest& request);
  friend RequestCheck CheckFirmwareStateWrite(const SetVariableRequest& request);
  RequestCheck(EFI_STATUS status, const SetVariableRequest& request, bool callerRules)
      : status_(status), checked_(request, callerRules) {}

  EFI_STATUS status_;
  CheckedRequest checked_;
};

// How a hook has the request it was given written: the entry hands it the
// core, so the rules above the core never call it themselves and never
// write a request other than the one that was checked.
struct RequestWriter {
  EFI_STATUS (*Write)(const CheckedRequest& request);
};
