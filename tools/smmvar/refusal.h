// Why the driver refused a write: the rule, in words, found by asking the
// driver what it can tell (the variable's current attributes, its property
// through command 8, the registered policies through the policy dump,
// QueryVariableInfo), and where it cannot tell, by naming the rule of the
// UEFI and board definitions the request meets (the global namespace's
// table, the runtime rules, the memory-overwrite rules, the setup-variable
// lock, the read-only Secure Boot variables) without judging the request by
// them again.
#pragma once

#include <string>

#include "tools/smmvar/command_line.h"
#include "tools/smmvar/machine.h"

namespace smmvar {

struct Refusal {
  std::string Rule;    // a short name: "global-namespace", "attributes", "policy", "store-full", ...
  std::string Reason;  // one line for people
};

// The write (set, or delete when request.Kind is Delete) was answered with
// this error status.
Refusal ExplainRefusal(Machine& machine, const Request& request, EFI_STATUS status, bool atRuntime);

}  // namespace smmvar
