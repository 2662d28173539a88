// The answer of a hook in the entries' hook chains (SetVariable, its
// after-hooks, GetVariable).
#pragma once

#include "uefi/status.h"

// A hook's answer: pass the request on to the next hook (and after the last
// one to the service's own work), or done with this status, which is the
// request's result. Every status, EFI_UNSUPPORTED included, is an answer of
// its own.
class HookVerdict {
 public:
  static constexpr HookVerdict PassOn() { return HookVerdict(true, EFI_SUCCESS); }
  static constexpr HookVerdict Done(EFI_STATUS status) { return HookVerdict(false, status); }
  constexpr bool PassesOn() const { return passOn_; }
  // The result, when done.
  constexpr EFI_STATUS Status() const { return status_; }

 private:
  constexpr HookVerdict(bool passOn, EFI_STATUS status) : passOn_(passOn), status_(status) {}
  bool passOn_;
  EFI_STATUS status_;
};
